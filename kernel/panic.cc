// Stopping the system when it cannot go on, framing fault reports, warnings and the taint
// mask.
#include <krevo/console.h>
#include <krevo/debug_locks.h>
#include <krevo/delay.h>
#include <krevo/dump_stack.h>
#include <krevo/init.h>
#include <krevo/kmsg_dump.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/module.h>
#include <krevo/notifier.h>
#include <krevo/random.h>
#include <krevo/reboot.h>
#include <krevo/sched.h>
#include <krevo/smp.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>
#include <krevo/time64.h>
#include "asm/delay.h"
#include "asm/irqflags.h"
#include "asm/smp.h"
#include "asm/traps.h"

namespace krevo {

int system_state = SYSTEM_BOOTING;

int panic_timeout;
int panic_on_oops;
int panic_on_warn;
int pause_on_oops;
bool crash_kexec_post_notifiers;
atomic_t panic_cpu = ATOMIC_INIT(PANIC_CPU_INVALID);
atomic_notifier_head panic_notifier_list;

namespace {
long no_blink(int) { return 0; }
}  // namespace
long (*panic_blink)(int state) = no_blink;

// --- Taints -------------------------------------------------------------------------------

unsigned long tainted_mask;

namespace {

struct taint_flag {
  char c_true, c_false;
  bool module;
};

// Indexed by taint bit.
constexpr taint_flag taint_flags[TAINT_FLAGS_COUNT] = {
    {' ', ' ', false},  // bit 0: nothing raises it in this kernel
    {'F', ' ', true},  {'S', ' ', false}, {'R', ' ', false}, {'M', ' ', false},
    {'B', ' ', false}, {'U', ' ', false}, {'D', ' ', false}, {'A', ' ', false},
    {'W', ' ', false}, {'C', ' ', true},  {'I', ' ', false}, {'O', ' ', true},
    {'E', ' ', true},  {'L', ' ', false}, {'K', ' ', true},
};

}  // namespace

void add_taint(unsigned flag, bool lockdep_ok) {
  if (!lockdep_ok && debug_locks_off()) pr_warn("Disabling lock debugging due to kernel taint\n");
  __atomic_fetch_or(&tainted_mask, 1ul << flag, __ATOMIC_SEQ_CST);
}

int test_taint(unsigned flag) { return (__atomic_load_n(&tainted_mask, __ATOMIC_RELAXED) >> flag) & 1; }

unsigned long get_taint() { return __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED); }

const char* print_tainted() {
  static char buf[TAINT_STRING_LEN];
  unsigned long mask = get_taint();
  if (!mask) {
    (void)strscpy(buf, "Not tainted", sizeof(buf));
    return buf;
  }
  char* s = buf + sizeof("Tainted: ") - 1;
  memcpy(buf, "Tainted: ", sizeof("Tainted: ") - 1);
  // The letters follow the flags from bit 1; bit 0 has no letter here.
  for (unsigned i = 1; i < TAINT_FLAGS_COUNT; i++) *s++ = (mask >> i) & 1 ? taint_flags[i].c_true : taint_flags[i].c_false;
  *s = '\0';
  return buf;
}

// --- Panic --------------------------------------------------------------------------------

[[noreturn]] void panic_smp_self_stop() {
  for (;;) cpu_relax();
}

[[noreturn]] void nmi_panic_self_stop(pt_regs*) { panic_smp_self_stop(); }

namespace {
bool crash_cpus_stopped;
}  // namespace

void crash_smp_send_stop() {
  if (crash_cpus_stopped) return;
  smp_send_stop();
  crash_cpus_stopped = true;
}

namespace {

// Busy-waits ms milliseconds in 100 ms steps, blinking every 200 ms: the time the LED
// driver spends counts towards the wait.
void wait_and_blink(long ms, long* next_blink, int* state) {
  long i = 0;
  for (; ms < 0 || i < ms; i += 100) {
    if (i >= *next_blink) {
      *state ^= 1;
      i += panic_blink(*state);
      *next_blink = i + 200;
    }
    mdelay(100);
  }
}

}  // namespace

void panic(const char* fmt, ...) {
  static char buf[1024];
  local_irq_disable();
  int this_cpu = static_cast<int>(raw_smp_processor_id());
  int old_cpu = atomic_cmpxchg(&panic_cpu, PANIC_CPU_INVALID, this_cpu);
  if (old_cpu != PANIC_CPU_INVALID && old_cpu != this_cpu) panic_smp_self_stop();

  console_verbose();
  bust_spinlocks(1);
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  pr_emerg("Kernel panic - not syncing: %s\n", buf);

  // Messages from non-maskable context are never buffered here (the log counts the ones it
  // had to drop), so there is nothing to flush before or after the notifiers.
  if (!crash_kexec_post_notifiers) smp_send_stop();
  else crash_smp_send_stop();

  (void)atomic_notifier_call_chain(&panic_notifier_list, 0, buf);
  kmsg_dump(KMSG_DUMP_PANIC);

  bust_spinlocks(0);
  (void)debug_locks_off();
  console_flush_on_panic();

  long next_blink = 0;
  int state = 0;
  if (panic_timeout > 0) {
    pr_emerg("Rebooting in %d seconds..", panic_timeout);
    console_flush_on_panic();
    wait_and_blink(static_cast<long>(panic_timeout) * 1000, &next_blink, &state);
  }
  if (panic_timeout != 0) emergency_restart();

  pr_emerg("---[ end Kernel panic - not syncing: %s\n", buf);
  local_irq_enable();
  wait_and_blink(-1, &next_blink, &state);
  __builtin_unreachable();
}

void nmi_panic(pt_regs* regs, const char* msg) {
  int this_cpu = static_cast<int>(raw_smp_processor_id());
  int old_cpu = atomic_cmpxchg(&panic_cpu, PANIC_CPU_INVALID, this_cpu);
  if (old_cpu == PANIC_CPU_INVALID) panic("%s", msg);
  if (old_cpu != this_cpu) nmi_panic_self_stop(regs);
}

void __bug(const char* file, int line) {
  printk(KERN_EMERG "Kernel bug detected at %s:%d\n", file, line);
  panic("Fatal exception");
}

// --- Oops framing --------------------------------------------------------------------------

namespace {

DEFINE_SPINLOCK(pause_on_oops_lock);
int pause_on_oops_flag;
int spin_counter;
u64 oops_id;

// The first processor to report passes; the second waits pause_on_oops seconds before it
// lets the others go on; later ones wait until that count is done.
void do_oops_enter_exit() {
  unsigned long flags;
  spin_lock_irqsave(&pause_on_oops_lock, flags);
  if (pause_on_oops_flag == 0) {
    pause_on_oops_flag = 1;
  } else if (!spin_counter) {
    spin_counter = pause_on_oops;
    do {
      spin_unlock(&pause_on_oops_lock);
      spin_msec(MSEC_PER_SEC);
      spin_lock(&pause_on_oops_lock);
    } while (--spin_counter);
    pause_on_oops_flag = 0;
  } else {
    while (spin_counter) {
      spin_unlock(&pause_on_oops_lock);
      spin_msec(1);
      spin_lock(&pause_on_oops_lock);
    }
  }
  spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

}  // namespace

void spin_msec(int msecs) {
  for (int i = 0; i < msecs; i++) mdelay(1);
}

bool oops_may_print() { return pause_on_oops_flag == 0; }

void oops_enter() {
  (void)debug_locks_off();
  if (pause_on_oops) do_oops_enter_exit();
}

// The end-marker identifier: random the first time, one more each later time.
int init_oops_id() {
  if (!oops_id) get_random_bytes(&oops_id, sizeof(oops_id));
  else oops_id++;
  return 0;
}
late_initcall(init_oops_id);

void print_oops_end_marker() {
  (void)init_oops_id();
  pr_warn("---[ end trace %016llx ]---\n", static_cast<unsigned long long>(oops_id));
}

void oops_exit() {
  if (pause_on_oops) do_oops_enter_exit();
  print_oops_end_marker();
  kmsg_dump(KMSG_DUMP_OOPS);
}

// --- Warnings ------------------------------------------------------------------------------

void __warn(const char* file, int line, void* caller, unsigned taint, pt_regs* regs,
            warn_args* args) {
  pr_warn("------------[ cut here ]------------\n");
  if (file)
    pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", static_cast<int>(raw_smp_processor_id()),
            current->pid, file, line, caller);
  else
    pr_warn("WARNING: CPU: %d PID: %d at %pS\n", static_cast<int>(raw_smp_processor_id()),
            current->pid, caller);
  if (args) vprintk(args->fmt, args->args);

  if (panic_on_warn) {
    // Cleared first, so a warning inside the panic path cannot panic again.
    panic_on_warn = 0;
    panic("panic_on_warn set ...\n");
  }

  print_modules();
  if (regs) show_regs(regs);
  else dump_stack();
  print_oops_end_marker();
  add_taint(taint, LOCKDEP_STILL_OK);
}

void warn_slowpath_fmt(const char* file, int line, const char* fmt, ...) {
  warn_args args;
  args.fmt = fmt;
  va_start(args.args, fmt);
  __warn(file, line, __builtin_return_address(0), TAINT_WARN, nullptr, &args);
  va_end(args.args);
}

void warn_slowpath_fmt_taint(const char* file, int line, unsigned taint, const char* fmt, ...) {
  warn_args args;
  args.fmt = fmt;
  va_start(args.args, fmt);
  __warn(file, line, __builtin_return_address(0), taint, nullptr, &args);
  va_end(args.args);
}

void warn_slowpath_null(const char* file, int line) {
  __warn(file, line, __builtin_return_address(0), TAINT_WARN, nullptr, nullptr);
}

// --- Boot options ----------------------------------------------------------------------------

int oops_setup(char* s) {
  if (!s) return -EINVAL;
  if (!strcmp(s, "panic")) panic_on_oops = 1;
  return 0;
}

}  // namespace krevo
