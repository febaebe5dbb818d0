// The kernel log: one ring of variable-length records, the continuation line, the message
// entry points, the rendering of records as text, the rate limits and the boot-time move
// of the ring to a larger buffer.
#include <krevo/bitops.h>
#include <krevo/bootmem.h>
#include <krevo/cpumask.h>
#include <krevo/debug_locks.h>
#include <krevo/dump_stack.h>
#include <krevo/errno.h>
#include <krevo/irq_work.h>
#include <krevo/jiffies.h>
#include <krevo/ktime.h>
#include <krevo/kernel.h>
#include <krevo/math64.h>
#include <krevo/ratelimit.h>
#include <krevo/sched.h>
#include <krevo/sched_clock.h>
#include <krevo/semaphore.h>
#include <krevo/smp.h>
#include <krevo/string.h>
#include <krevo/wait.h>
#include <krevo/workqueue.h>
#include "asm/delay.h"
#include "asm/irqflags.h"
#include "printk_internal.h"

namespace krevo {

// Console level, default message level, lowest console level, default console level.
int console_printk[4] = {7, 4, 1, 7};
bool printk_time = true;
int printk_delay_msec;

DEFINE_SPINLOCK(logbuf_lock);

namespace {

alignas(LOG_ALIGN) char __log_buf[__LOG_BUF_LEN];

}  // namespace

char* log_buf = __log_buf;
u32 log_buf_len = __LOG_BUF_LEN;
u64 log_first_seq;
u32 log_first_idx;
u64 log_next_seq;
u32 log_next_idx;
u64 clear_seq;
u32 clear_idx;
u64 syslog_seq;
u32 syslog_idx;
size_t syslog_partial;
cont_buffer cont;
int nmi_message_lost;
DECLARE_WAIT_QUEUE_HEAD(log_wait);

namespace {

constexpr u32 NO_CPU = ~0u;
// The processor inside the store, all ones when none.
u32 logbuf_cpu = NO_CPU;
bool recursion_bug;
unsigned long oops_timestamp;
// Formatting buffer, used only under logbuf_lock.
char textbuf[LOG_LINE_MAX];

constexpr char recursion_msg[] = "BUG: recent printk recursion!";
constexpr char trunc_msg[] = "<truncated>";
// A record's length field holds at most this (a multiple of 8).
constexpr u32 MAX_RECORD = 0xFFF8;

DEFINE_RATELIMIT_STATE(printk_ratelimit_state, 5 * HZ, 10);

constexpr int PRINTK_PENDING_WAKEUP = 1;
constexpr int PRINTK_PENDING_OUTPUT = 2;
DEFINE_PER_CPU(int, printk_pending);

void wake_up_klogd_work_func(irq_work*);
DEFINE_PER_CPU(irq_work, wake_up_klogd_work) = {{IRQ_WORK_LAZY, {}, wake_up_klogd_work_func}};

using printk_func_t = int (*)(const char* fmt, va_list args);
// The message hook of each processor.
DEFINE_PER_CPU(printk_func_t, printk_func) = {vprintk_default};

u32 new_log_buf_len;

u32 msg_used_size(u32 text_len, u32 dict_len, u32* pad_len) {
  u32 size = static_cast<u32>(sizeof(log_record)) + text_len + dict_len;
  *pad_len = (-size) & (LOG_ALIGN - 1);
  return size + *pad_len;
}

// The text is cut to a quarter of the ring (and to what a record can hold), marked
// "<truncated>", and the dictionary is dropped; the new record size.
u32 truncate_msg(u16* text_len, u16* trunc_len, u16* dict_len, u32* pad_len) {
  constexpr u32 trunc = sizeof(trunc_msg) - 1;
  u32 max_text_len = min(log_buf_len / 4, MAX_RECORD - static_cast<u32>(sizeof(log_record)) - trunc);
  if (*text_len > max_text_len) *text_len = static_cast<u16>(max_text_len);
  *trunc_len = trunc;
  *dict_len = 0;
  return msg_used_size(*text_len + trunc, 0, pad_len);
}

bool logbuf_has_space(u32 msg_size, bool empty) {
  u32 free;
  if (log_next_idx > log_first_idx || empty)
    free = max(log_buf_len - log_next_idx, log_first_idx);
  else
    free = log_first_idx - log_next_idx;
  // Room for a wrap marker as well.
  return free >= msg_size + sizeof(log_record);
}

// After an oops started on this processor while it held the log: unlock what the oops
// interrupted, at most once every 30 seconds.
void zap_locks() {
  if (time_after_eq(jiffies, oops_timestamp) && !time_after(jiffies, oops_timestamp + 30 * HZ))
    return;
  oops_timestamp = jiffies;
  debug_locks_off();
  raw_spin_lock_init(&logbuf_lock);
  sema_init(&console_sem, 1);
}

void printk_delay() {
  for (int m = printk_delay_msec; m > 0; m--) udelay(1000);
}

size_t print_time(u64 ts, char* buf) {
  if (!printk_time) return 0;
  u32 rem_nsec = do_div(ts, 1000000000);
  if (!buf) return static_cast<size_t>(snprintf(nullptr, 0, "[%5lu.000000] ", static_cast<unsigned long>(ts)));
  return static_cast<size_t>(sprintf(buf, "[%5lu.%06lu] ", static_cast<unsigned long>(ts),
                                     static_cast<unsigned long>(rem_nsec / 1000)));
}

void cont_flush() {
  if (!cont.len) return;
  (void)log_store(cont.facility, cont.level, cont.flags, cont.ts_nsec, nullptr, 0, cont.buf,
                  static_cast<u16>(cont.len));
  cont.len = 0;
}

bool cont_add(int facility, int level, u8 flags, const char* text, size_t len) {
  // Extended consoles want every fragment as a record of its own.
  if (nr_ext_console_drivers || cont.len + len > sizeof(cont.buf)) {
    cont_flush();
    return false;
  }
  if (!cont.len) {
    cont.facility = static_cast<u8>(facility);
    cont.level = static_cast<u8>(level);
    cont.owner = current;
    cont.ts_nsec = log_clock();
    cont.flags = flags;
  }
  memcpy(cont.buf + cont.len, text, len);
  cont.len += len;
  if (flags & LOG_NEWLINE) {
    cont.flags |= LOG_NEWLINE;
    cont_flush();
  }
  if (cont.len > (sizeof(cont.buf) * 80) / 100) cont_flush();
  return true;
}

size_t log_output(int facility, int level, u8 lflags, const char* dict, size_t dictlen,
                  const char* text, size_t text_len) {
  if (cont.len) {
    if (cont.owner == current && (lflags & LOG_CONT)) {
      if (cont_add(facility, level, lflags, text, text_len)) return text_len;
    }
    cont_flush();
  }
  if (!text_len && (lflags & LOG_CONT)) return 0;
  if (!(lflags & LOG_NEWLINE)) {
    if (cont_add(facility, level, lflags, text, text_len)) return text_len;
  }
  return log_store(facility, level, lflags, 0, dict, static_cast<u16>(min<size_t>(dictlen, 0xFFFF)),
                   text, static_cast<u16>(text_len));
}

void wake_up_klogd_work_func(irq_work*) {
  int pending = __atomic_exchange_n(&this_cpu_read(printk_pending), 0, __ATOMIC_SEQ_CST);
  if (pending & PRINTK_PENDING_OUTPUT) {
    if (console_trylock()) console_unlock();
  }
  if (pending & PRINTK_PENDING_WAKEUP) wake_up_interruptible(&log_wait);
}

}  // namespace

u64 log_clock() { return local_clock(); }

log_record* log_from_idx(u32 idx) {
  auto* msg = reinterpret_cast<log_record*>(log_buf + idx);
  // A zero length is the wrap marker: the record is at the start of the ring.
  if (!msg->len) return reinterpret_cast<log_record*>(log_buf);
  return msg;
}

u32 log_next(u32 idx) {
  auto* msg = reinterpret_cast<log_record*>(log_buf + idx);
  if (!msg->len) return reinterpret_cast<log_record*>(log_buf)->len;
  return idx + msg->len;
}

int log_make_free_space(u32 msg_size) {
  while (log_first_seq < log_next_seq && !logbuf_has_space(msg_size, false)) {
    log_first_idx = log_next(log_first_idx);
    log_first_seq++;
  }
  if (clear_seq < log_first_seq) {
    clear_seq = log_first_seq;
    clear_idx = log_first_idx;
  }
  if (logbuf_has_space(msg_size, log_first_seq == log_next_seq)) return 0;
  return -ENOMEM;
}

u32 log_store(int facility, int level, u8 flags, u64 ts_nsec, const char* dict, u16 dict_len,
              const char* text, u16 text_len) {
  u32 pad_len;
  u16 trunc_len = 0;
  u32 size = msg_used_size(text_len, dict_len, &pad_len);
  if (size > MAX_RECORD || log_make_free_space(size)) {
    size = truncate_msg(&text_len, &trunc_len, &dict_len, &pad_len);
    if (log_make_free_space(size)) return 0;
  }
  if (log_next_idx + size + sizeof(log_record) > log_buf_len) {
    // Fewer than a header's bytes would stay behind the record: it goes to the start,
    // after a wrap marker here.
    memset(log_buf + log_next_idx, 0, sizeof(log_record));
    log_next_idx = 0;
  }
  auto* msg = reinterpret_cast<log_record*>(log_buf + log_next_idx);
  char* body = log_buf + log_next_idx + sizeof(log_record);
  memcpy(body, text, text_len);
  if (trunc_len) memcpy(body + text_len, trunc_msg, trunc_len);
  msg->text_len = static_cast<u16>(text_len + trunc_len);
  memcpy(body + msg->text_len, dict, dict_len);
  msg->dict_len = dict_len;
  msg->facility = static_cast<u8>(facility);
  msg->flags_level = static_cast<u8>(((level & 7) << 5) | (flags & 0x1f));
  msg->ts_nsec = ts_nsec ? ts_nsec : log_clock();
  memset(body + msg->text_len + dict_len, 0, pad_len);
  msg->len = static_cast<u16>(size);
  log_next_idx += size;
  log_next_seq++;
  return msg->text_len;
}

size_t print_prefix(const log_record* msg, bool syslog, char* buf) {
  size_t len = 0;
  unsigned prefix = msg->facility * 8u + msg->level();
  if (syslog) {
    if (buf) {
      len += static_cast<size_t>(sprintf(buf, "<%u>", prefix));
    } else {
      len += 3;
      if (prefix > 999) len += 3;
      else if (prefix > 99) len += 2;
      else if (prefix > 9) len++;
    }
  }
  len += print_time(msg->ts_nsec, buf ? buf + len : nullptr);
  return len;
}

size_t msg_print_text(const log_record* msg, bool syslog, char* buf, size_t size) {
  const char* text = msg->text();
  size_t text_size = msg->text_len;
  size_t len = 0;
  do {
    const char* next = static_cast<const char*>(memchr(text, '\n', text_size));
    size_t line_len;
    if (next) {
      line_len = static_cast<size_t>(next - text);
      next++;
      text_size -= static_cast<size_t>(next - text);
    } else {
      line_len = text_size;
    }
    if (buf) {
      if (print_prefix(msg, syslog, nullptr) + line_len + 1 >= size - len) break;
      len += print_prefix(msg, syslog, buf + len);
      memcpy(buf + len, text, line_len);
      len += line_len;
      buf[len++] = '\n';
    } else {
      len += print_prefix(msg, syslog, nullptr) + line_len + 1;
    }
    text = next;
  } while (text);
  return len;
}

size_t msg_print_ext_header(char* buf, size_t size, const log_record* msg, u64 seq) {
  u64 ts_usec = msg->ts_nsec;
  (void)do_div(ts_usec, 1000);
  return static_cast<size_t>(scnprintf(buf, size, "%u,%llu,%llu,%c;", msg->facility * 8u + msg->level(),
                                       static_cast<unsigned long long>(seq),
                                       static_cast<unsigned long long>(ts_usec),
                                       (msg->flags() & LOG_CONT) ? 'c' : '-'));
}

size_t msg_print_ext_body(char* buf, size_t size, const char* dict, size_t dict_len,
                          const char* text, size_t text_len) {
  char* p = buf;
  char* e = buf + size;
  auto put = [&](const char* s, size_t n) {
    for (size_t i = 0; i < n; i++) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < ' ' || c >= 127 || c == '\\')
        p += scnprintf(p, static_cast<size_t>(e - p), "\\x%02x", c);
      else if (p < e)
        *p++ = static_cast<char>(c);
    }
  };
  put(text, text_len);
  if (p < e) *p++ = '\n';
  if (dict_len) {
    bool line = true;
    for (size_t i = 0; i < dict_len; i++) {
      if (line) {
        if (p < e) *p++ = ' ';
        line = false;
      }
      if (dict[i] == '\0') {
        if (p < e) *p++ = '\n';
        line = true;
        continue;
      }
      put(dict + i, 1);
    }
    if (!line && p < e) *p++ = '\n';
  }
  return static_cast<size_t>(p - buf);
}

int vprintk_emit(int facility, int level, const char* dict, size_t dictlen, const char* fmt,
                 va_list args) {
  bool in_sched = false;
  if (level == LOGLEVEL_SCHED) {
    level = LOGLEVEL_DEFAULT;
    in_sched = true;
  }
  printk_delay();

  unsigned long flags;
  local_irq_save(flags);
  u32 this_cpu = smp_processor_id();
  if (logbuf_cpu == this_cpu) {
    // A message from inside the store on this processor: report it later, unless an oops
    // needs the log now.
    if (!oops_in_progress) {
      recursion_bug = true;
      local_irq_restore(flags);
      return 0;
    }
    zap_locks();
  }
  raw_spin_lock(&logbuf_lock);
  logbuf_cpu = this_cpu;

  int printed_len = 0;
  if (recursion_bug) {
    recursion_bug = false;
    printed_len += static_cast<int>(log_store(0, 2, LOG_PREFIX | LOG_NEWLINE, 0, nullptr, 0, recursion_msg,
                                              sizeof(recursion_msg) - 1));
  }
  int lost = __atomic_exchange_n(&nmi_message_lost, 0, __ATOMIC_SEQ_CST);
  if (lost) {
    int n = scnprintf(textbuf, sizeof(textbuf), "BAD LUCK: lost %d message(s) from NMI context!", lost);
    printed_len += static_cast<int>(log_store(0, 2, LOG_PREFIX | LOG_NEWLINE, 0, nullptr, 0, textbuf,
                                              static_cast<u16>(n)));
  }

  char* text = textbuf;
  size_t text_len = static_cast<size_t>(vscnprintf(text, sizeof(textbuf), fmt, args));
  u8 lflags = 0;
  if (text_len && text[text_len - 1] == '\n') {
    text_len--;
    lflags |= LOG_NEWLINE;
  }
  if (facility == 0) {
    while (text_len >= 2 && text[0] == KERN_SOH[0]) {
      char c = text[1];
      if (c >= '0' && c <= '7') {
        if (level == LOGLEVEL_DEFAULT) level = c - '0';
        lflags |= LOG_PREFIX;
      } else if (c == 'd') {
        lflags |= LOG_PREFIX;
      } else if (c == 'c') {
        lflags |= LOG_CONT;
      } else {
        break;
      }
      text += 2;
      text_len -= 2;
    }
  }
  if (level == LOGLEVEL_DEFAULT) level = default_message_loglevel;
  if (dict) lflags |= LOG_PREFIX | LOG_NEWLINE;

  printed_len += static_cast<int>(log_output(facility, level, lflags, dict, dictlen, text, text_len));

  logbuf_cpu = NO_CPU;
  raw_spin_unlock(&logbuf_lock);
  local_irq_restore(flags);

  if (!in_sched) {
    if (console_trylock()) console_unlock();
  }
  return printed_len;
}

int printk_emit(int facility, int level, const char* dict, size_t dictlen, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vprintk_emit(facility, level, dict, dictlen, fmt, args);
  va_end(args);
  return r;
}

int vprintk_default(const char* fmt, va_list args) {
  return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, 0, fmt, args);
}

int vprintk(const char* fmt, va_list args) { return vprintk_default(fmt, args); }

int printk(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = this_cpu_read(printk_func)(fmt, args);
  va_end(args);
  return r;
}

int printk_deferred(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vprintk_emit(0, LOGLEVEL_SCHED, nullptr, 0, fmt, args);
  va_end(args);
  __atomic_fetch_or(&this_cpu_read(printk_pending), PRINTK_PENDING_OUTPUT, __ATOMIC_SEQ_CST);
  (void)irq_work_queue(this_cpu_ptr(wake_up_klogd_work));
  return r;
}

void wake_up_klogd() {
  unsigned long flags;
  local_irq_save(flags);
  if (waitqueue_active(&log_wait)) {
    __atomic_fetch_or(&this_cpu_read(printk_pending), PRINTK_PENDING_WAKEUP, __ATOMIC_SEQ_CST);
    (void)irq_work_queue(this_cpu_ptr(wake_up_klogd_work));
  }
  local_irq_restore(flags);
}

int __printk_ratelimit(const char* func) { return ___ratelimit(&printk_ratelimit_state, func); }

bool printk_timed_ratelimit(unsigned long* caller_jiffies, unsigned int interval_msecs) {
  unsigned long elapsed = jiffies - *caller_jiffies;
  if (*caller_jiffies && elapsed <= msecs_to_jiffies(interval_msecs)) return false;
  *caller_jiffies = jiffies;
  return true;
}

char* log_buf_addr_get() { return log_buf; }
u32 log_buf_len_get() { return log_buf_len; }

void log_buf_len_update(unsigned size) {
  // A size whose power of two does not fit in 32 bits is no size.
  if (size > (1u << 31)) return;
  if (size) size = size == 1 ? 1 : 1u << fls(size - 1);
  if (size > log_buf_len) new_log_buf_len = size;
}

int log_buf_len_setup(char* str) {
  if (!str) return -EINVAL;
  unsigned long long size = memparse(str, &str);
  if (size > (1u << 31)) return 0;
  log_buf_len_update(static_cast<unsigned>(size));
  return 0;
}

void setup_log_buf(int early) {
  if (log_buf != __log_buf) return;
  if (!early && !new_log_buf_len) {
    // Room per possible processor beyond the first, when that is worth it.
    constexpr u32 per_cpu = 4096;
    u32 extra = (num_possible_cpus() - 1) * per_cpu;
    if (extra > __LOG_BUF_LEN / 2) {
      pr_info("log_buf_len individual max cpu contribution: %d bytes\n", per_cpu);
      pr_info("log_buf_len total cpu_extra contributions: %d bytes\n", extra);
      pr_info("log_buf_len min size: %d bytes\n", __LOG_BUF_LEN);
      log_buf_len_update(extra + __LOG_BUF_LEN);
    }
  }
  if (!new_log_buf_len) return;

  char* new_log_buf;
  if (early) {
    new_log_buf = static_cast<char*>(__alloc_bootmem(new_log_buf_len, LOG_ALIGN, 0));
  } else {
    new_log_buf = static_cast<char*>(__alloc_bootmem_nopanic(new_log_buf_len, LOG_ALIGN, 16ul << 20));
  }
  if (!new_log_buf) {
    pr_err("log_buf_len: %ld bytes not available\n", static_cast<long>(new_log_buf_len));
    return;
  }

  u32 free;
  {
    SpinLockIrqSave g(logbuf_lock);
    log_buf_len = new_log_buf_len;
    log_buf = new_log_buf;
    new_log_buf_len = 0;
    free = __LOG_BUF_LEN - log_next_idx;
    memcpy(log_buf, __log_buf, __LOG_BUF_LEN);
  }
  pr_info("log_buf_len: %d bytes\n", log_buf_len);
  pr_info("early log buf free: %d(%d%%)\n", free, (free * 100) / __LOG_BUF_LEN);
}

}  // namespace krevo

namespace krevo {

namespace {
char dump_stack_arch_desc_str[128];
}  // namespace

void dump_stack_set_arch_desc(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, ap);
  va_end(ap);
}

// Interim: the identification line without the work-queue worker information.
void dump_stack_print_info(const char* log_lvl) {
  extern const char krevo_release[], krevo_version[];
  int version_len = 0;
  while (krevo_version[version_len] && krevo_version[version_len] != ' ') version_len++;
  printk("%sCPU: %d PID: %d Comm: %.20s %s %s %.*s\n", log_lvl, static_cast<int>(raw_smp_processor_id()),
         current->pid, current->comm, print_tainted(), krevo_release, version_len, krevo_version);
  if (dump_stack_arch_desc_str[0]) printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
  print_worker_info(log_lvl, current);
}

}  // namespace krevo

namespace krevo {

void log_flush_cont() {
  unsigned long flags;
  raw_spin_lock_irqsave(&logbuf_lock, flags);
  cont_flush();
  raw_spin_unlock_irqrestore(&logbuf_lock, flags);
}

}  // namespace krevo

// Log dumpers (interim): none can register, so a dump reaches nobody.
#include <krevo/kmsg_dump.h>

namespace krevo {

void kmsg_dump(kmsg_dump_reason) {}

}  // namespace krevo
