// Scheduler test support: a board on the virtual clock whose processors have run queues,
// and kernel threads made the way process creation makes them (sched_fork, then
// wake_up_new_task), each on a kernel stack of its own.
#pragma once
#include <cstdint>
#include <functional>
#include <new>

#include "host_clocks_off.h"
#include "host_errno_off.h"
#include "krevo_test.h"
#include "user_task.h"
// The host's scheduling-policy macros would hide the kernel's names.
#undef SCHED_OTHER
#undef SCHED_FIFO
#undef SCHED_RR
#undef SCHED_BATCH
#undef SCHED_IDLE
#undef SCHED_DEADLINE
#undef SCHED_RESET_ON_FORK
#include "../../kernel/sched/sched.h"
#include <krevo/interrupt.h>
#include <krevo/sched_clock.h>
#include <krevo/signal.h>
#include <krevo/slab.h>
#include "asm/smp.h"
#include "asm/traps.h"
#include <krevo/tick.h>
#include <krevo/timekeeping.h>
#include "asm/cpu-info.h"
#include "asm/time.h"
#include "asm/idle.h"
#include "asm/smp.h"

namespace sched_test {

inline sim::Settings virtual_board() { return krevo_test::UserTask::board(); }

// Status interrupt-mask bits: the two software lines and Compare's line.
constexpr std::uint32_t kImSoft = 0x0300, kImTimer = 0x8000;

// The wait routine the idle loop uses here, as the processor's wait routine does: wait
// with interrupts disabled (a pending interrupt ends it at once), then take it.
inline void test_wait() {
  hw_wait();
  local_irq_enable();
}

// The scheduler's start-up on CPU 0 (the test task becomes its idle task), with one or
// both processors online, and the exception vectors with the interrupt entry.
inline void boot_scheduler(krevo_test::KernelEnv& env, unsigned cpus) {
  krevo_test::UserTask(env).install_shared();
  // The software lines carry the platform's inter-processor interrupts in place of the
  // plain acknowledgement: the reschedule request among them.
  for (unsigned line = 0; line < 2; line++) krevo::free_irq(krevo::MIPS_CPU_IRQ_BASE + line, nullptr);
  krevo::mp_ops = nullptr;
  krevo::register_smp_ops(&krevo::bmips43xx_smp_ops);
  auto* ebase_setup = krevo::board_ebase_setup;
  krevo::mp_ops->smp_setup();
  krevo::board_ebase_setup = ebase_setup;
  krevo::mp_ops->prepare_cpus(2);
  krevo::set_cpu_online(1, cpus > 1);
  krevo::set_cpu_active(1, cpus > 1);
  // The high-resolution timer bases of both processors: the real-time period timer and
  // the deadline timers read their clocks and queue on them.
  krevo::hrtimers_init();
  BUG_ON(krevo::hrtimers_prepare_cpu(1) != 0);
  krevo::sched_init();
  krevo::sched_clock_init();
  krevo::cpu_wait = test_wait;
  krevo_test::bring_up_tasks();
}

// Starts this processor's tick as start-up does: the high-resolution timer bases, the
// timekeeper on the jiffies clock, the processor's Count/Compare clock-event device (which
// becomes the tick device), and the scheduler clock on jiffies. The device's set-up
// result (0).
inline int start_tick() {
  krevo::cpu_probe();
  krevo::cp0_compare_irq = 7;  // as the per-CPU trap set-up leaves it
  krevo::hrtimers_init();
  krevo::timekeeping_init();
  krevo::mips_hpt_frequency = 405000000;
  int ret = krevo::r4k_clockevent_init();
  krevo::sched_clock_postinit();
  return ret;
}

// Puts the scheduler clock on the processor's Count (405 MHz), so that time moves
// without a tick, as the platform would register a faster counter.
inline std::uint64_t count_clock_read() { return krevo::read_c0_count(); }
inline void use_count_clock() {
  unsigned long flags;
  local_irq_save(flags);
  krevo::sched_clock_register(count_clock_read, 32, 405000000);
  local_irq_restore(flags);
}

// CPU 1's part of the start-up: its test task becomes its idle task.
inline void boot_secondary() { krevo::init_idle(current, 1); }

// Sets Status' interrupt mask and enables interrupts.
inline void enable_irqs(std::uint32_t im) {
  krevo::write_c0_status((krevo::read_c0_status() & ~0xFF00u) | im);
  local_irq_enable();
}

// A spawned thread's own thread-group records.
struct SignalRecords {
  krevo::signal_struct signal;
  krevo::sighand_struct sighand;
};

struct Thread {
  krevo::task_struct* task;
  unsigned long stack;
  SignalRecords* records;
};

constexpr unsigned kStackOrder = krevo::THREAD_SHIFT - krevo::PAGE_SHIFT;

// A kernel thread running fn(arg), which must end in do_task_dead. Made runnable on
// `cpu` (or where placement puts it, for cpu -1) with the given nice value.
inline Thread spawn(int (*fn)(void*), void* arg, int nice = 0, int cpu = -1) {
  static int next_pid = 100;
  unsigned long stack = krevo::__get_free_pages(krevo::GFP_KERNEL, kStackOrder);
  void* mem = krevo::kmalloc(sizeof(krevo::task_struct), krevo::GFP_KERNEL);
  auto* p = new (mem) krevo::task_struct{};
  auto* ti = reinterpret_cast<krevo::thread_info*>(stack);
  *ti = *krevo::current_thread_info();
  ti->task = p;
  ti->flags = 0;
  p->stack = ti;
  p->pid = next_pid++;
  p->flags = krevo::PF_KTHREAD;
  // A thread group of its own, so that signals can be sent to it.
  auto* records = static_cast<SignalRecords*>(krevo::kmalloc(sizeof(SignalRecords), krevo::GFP_KERNEL));
  krevo_test::give_signal_records(p, &records->signal, &records->sighand);
  std::snprintf(p->comm, sizeof p->comm, "kt%d", p->pid);
  p->thread.reg16 = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(fn));
  p->thread.reg17 = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(arg));
  p->thread.cp0_status = krevo::read_c0_status();
  p->thread.reg29 = krevo::krevo_init_stack(reinterpret_cast<std::uintptr_t>(krevo::stack_pt_regs(ti)) - 16,
                                            krevo::ret_from_kernel_thread, nullptr);
  krevo::set_load_weight(p);
  if (cpu >= 0) krevo::set_cpus_allowed_common(p, krevo::cpumask_of(static_cast<unsigned>(cpu)));
  BUG_ON(krevo::sched_fork(0, p) != 0);
  krevo::set_user_nice(p, nice);
  krevo::wake_up_new_task(p);
  return {p, stack, records};
}

// Gives a thread a real-time policy at internal priority prio (0 most urgent), or the
// normal policy.
inline void set_policy(krevo::task_struct* p, int policy, int prio = 0) {
  krevo::sched_param sp{policy == krevo::SCHED_NORMAL ? 0 : krevo::MAX_RT_PRIO - 1 - prio};
  BUG_ON(krevo::sched_setscheduler_nocheck(p, policy, &sp) != 0);
}

// Frees a thread that has died (its last switch is done).
inline void reap(Thread& t) {
  while (__atomic_load_n(&t.task->on_cpu, __ATOMIC_ACQUIRE)) krevo::cpu_relax();
  krevo::hosted_stack_release(t.task->stack, krevo::THREAD_SIZE);
  krevo::free_pages(t.stack, kStackOrder);
  krevo::kfree(t.records);
  krevo::kfree(t.task);
}

// Sleeps in `state` until *flag is set.
inline void sleep_until(volatile int* flag, long state = krevo::TASK_INTERRUPTIBLE) {
  for (;;) {
    krevo::set_current_state(state);
    if (*flag) break;
    krevo::schedule();
  }
  krevo::__set_current_state(krevo::TASK_RUNNING);
}

// sched_init_smp as the init thread runs it (it changes the caller's allowed processors,
// which an idle task may not have changed); the processors the thread may then use.
inline unsigned long init_smp() {
  static volatile int done;
  static volatile unsigned long allowed;
  done = 0;
  Thread t = spawn(
      [](void*) -> int {
        krevo::sched_init_smp();
        allowed = current->cpus_allowed.bits[0];
        done = 1;
        krevo::do_task_dead();
      },
      nullptr, 0, 0);
  while (!done || t.task->state != krevo::TASK_DEAD) krevo::schedule();
  reap(t);
  return allowed;
}

}  // namespace sched_test
