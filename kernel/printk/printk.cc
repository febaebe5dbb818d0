// Kernel log (interim): messages are kept in a log buffer and written to every
// registered console whose level lets them through.
#include <krevo/dump_stack.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/sched.h>
#include <krevo/smp.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>

namespace krevo {

namespace {

constexpr size_t LOG_BUF_LEN = 1u << 17;
char log_buf[LOG_BUF_LEN];
size_t log_end;  // bytes ever written; the buffer holds the last LOG_BUF_LEN of them
DEFINE_SPINLOCK(logbuf_lock);
console* console_list;
constexpr int default_message_loglevel = 4;
bool line_open;  // the last message did not end in a newline

void log_store(const char* s, size_t n) {
  for (size_t i = 0; i < n; i++) log_buf[(log_end + i) % LOG_BUF_LEN] = s[i];
  log_end += n;
}

void emit(const char* s, size_t n, int level) {
  if (level >= console_loglevel) return;
  for (console* c = console_list; c; c = c->next)
    if (c->flags & CON_ENABLED) c->write(c, s, static_cast<unsigned>(n));
}

}  // namespace

// Console level, default message level, lowest console level, default console level.
int console_printk[4] = {7, 4, 1, 7};

int vprintk(const char* fmt, va_list args) {
  char text[1024];
  int len = vsnprintf(text, sizeof(text), fmt, args);
  if (len > static_cast<int>(sizeof(text)) - 1) len = sizeof(text) - 1;
  const char* p = text;
  int level = default_message_loglevel;
  bool cont = false;
  while (p[0] == KERN_SOH[0] && p[1]) {
    if (p[1] >= '0' && p[1] <= '7') level = p[1] - '0';
    else if (p[1] == 'c') cont = true;
    p += 2;
    len -= 2;
  }
  SpinLockIrqSave g(logbuf_lock);
  if (line_open && !cont) {
    log_store("\n", 1);
    emit("\n", 1, level);
  }
  log_store(p, static_cast<size_t>(len));
  emit(p, static_cast<size_t>(len), level);
  line_open = len > 0 && p[len - 1] != '\n';
  return len;
}

int printk(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vprintk(fmt, ap);
  va_end(ap);
  return n;
}

void register_console(console* con) {
  SpinLockIrqSave g(logbuf_lock);
  con->flags |= CON_ENABLED;
  con->next = console_list;
  console_list = con;
  if (con->flags & CON_PRINTBUFFER) {
    // Replay what the log holds (levels are not kept in this buffer).
    size_t start = log_end > LOG_BUF_LEN ? log_end - LOG_BUF_LEN : 0;
    for (size_t i = start; i < log_end;) {
      size_t off = i % LOG_BUF_LEN;
      size_t n = min(LOG_BUF_LEN - off, log_end - i);
      con->write(con, log_buf + off, static_cast<unsigned>(n));
      i += n;
    }
  }
}

console_cmdline console_cmdline_table[MAX_CMDLINECONSOLES];

// Records the console; one already named (same name and index) only gets the new
// options. Nothing chooses among the records yet.
int add_preferred_console(const char* name, int idx, char* options) {
  int i = 0;
  for (; i < MAX_CMDLINECONSOLES && console_cmdline_table[i].name[0]; i++) {
    console_cmdline& c = console_cmdline_table[i];
    if (!strcmp(c.name, name) && c.index == idx) {
      c.options = options;
      return 0;
    }
  }
  if (i == MAX_CMDLINECONSOLES) return -E2BIG;
  strlcpy(console_cmdline_table[i].name, name, sizeof(console_cmdline_table[i].name));
  console_cmdline_table[i].index = idx;
  console_cmdline_table[i].options = options;
  return 0;
}

void unregister_console(console* con) {
  {
    SpinLockIrqSave g(logbuf_lock);
    for (console** pp = &console_list; *pp; pp = &(*pp)->next)
      if (*pp == con) {
        *pp = con->next;
        break;
      }
    con->flags &= ~CON_ENABLED;
  }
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
}

}  // namespace krevo

namespace krevo {

// Interim: consoles have nothing to unblank, and no task reads the log yet.
void console_unblank() {}
void wake_up_klogd() {}

}  // namespace krevo
