// CPU-time accounting: each tick is charged to the interrupted task and processor, and a
// task's tick-based user and system times are scaled so that their sum matches its
// precise run time, never going back.
#include <krevo/jiffies.h>
#include <krevo/preempt.h>
#include <krevo/rcupdate.h>

#include "asm/irqflags.h"
#include "sched.h"

namespace krevo {

namespace {

DEFINE_PER_CPU(kernel_cpustat, kernel_cpustats);

constexpr unsigned PF_VCPU = 0x10;

void group_timer_add(task_struct* p, atomic64_t thread_group_cputimer::*sum, s64 v) {
  signal_struct* sig = p->signal;
  if (sig && READ_ONCE(sig->cputimer.running) && p->sighand) atomic64_add(v, &(sig->cputimer.*sum));
}

u64& cpustat(unsigned idx) { return kcpustat_cpu(smp_processor_id()).cpustat[idx]; }

}  // namespace

kernel_cpustat& kcpustat_cpu(unsigned cpu) { return per_cpu(kernel_cpustats, cpu); }

void account_group_exec_runtime(task_struct* p, u64 ns) {
  group_timer_add(p, &thread_group_cputimer::sum_exec_runtime, static_cast<s64>(ns));
}

void account_user_time(task_struct* p, unsigned long t) {
  p->utime += t;
  group_timer_add(p, &thread_group_cputimer::utime, static_cast<s64>(t));
  cpustat(task_nice(p) > 0 ? CPUTIME_NICE : CPUTIME_USER) += t;
}

void account_system_time(task_struct* p, int hardirq_offset, unsigned long t) {
  s32 irq_bits = preempt_count() & (HARDIRQ_MASK | NMI_MASK);
  if ((p->flags & PF_VCPU) && irq_bits == hardirq_offset) {
    p->utime += t;
    group_timer_add(p, &thread_group_cputimer::utime, static_cast<s64>(t));
    p->gtime += t;
    bool nice = task_nice(p) > 0;
    cpustat(nice ? CPUTIME_NICE : CPUTIME_USER) += t;
    cpustat(nice ? CPUTIME_GUEST_NICE : CPUTIME_GUEST) += t;
    return;
  }
  unsigned idx = irq_bits != hardirq_offset ? CPUTIME_IRQ
                 : (preempt_count() & SOFTIRQ_OFFSET) ? CPUTIME_SOFTIRQ
                                                      : CPUTIME_SYSTEM;
  p->stime += t;
  group_timer_add(p, &thread_group_cputimer::stime, static_cast<s64>(t));
  cpustat(idx) += t;
}

void account_idle_time(unsigned long t) {
  cpustat(atomic_read(&this_rq()->nr_iowait) > 0 ? CPUTIME_IOWAIT : CPUTIME_IDLE) += t;
}

void account_steal_time(unsigned long t) { cpustat(CPUTIME_STEAL) += t; }

void account_idle_ticks(unsigned long ticks) {
  if (ticks) account_idle_time(ticks);
}

void account_process_tick(task_struct* p, int user_tick) {
  if (user_tick) account_user_time(p, 1);
  else if (p != this_rq()->idle || (preempt_count() & (HARDIRQ_MASK | NMI_MASK | SOFTIRQ_MASK)) != HARDIRQ_OFFSET)
    account_system_time(p, HARDIRQ_OFFSET, 1);
  else account_idle_time(1);
}

u64 task_sched_runtime(task_struct* p) {
  unsigned long flags;
  rq* rq = task_rq_lock(p, &flags);
  if (rq->curr == p && task_on_rq_queued(p)) {
    update_rq_clock(rq);
    p->sched_class->update_curr(rq);
  }
  u64 ns = p->se.sum_exec_runtime;
  task_rq_unlock(rq, p, flags);
  return ns;
}

namespace {

u64 read_sum_exec_runtime(task_struct* t) {
  unsigned long flags;
  rq* rq = task_rq_lock(t, &flags);
  u64 ns = t->se.sum_exec_runtime;
  task_rq_unlock(rq, t, flags);
  return ns;
}

void sum_group(signal_struct* sig, task_cputime* times) {
  times->utime = sig->utime;
  times->stime = sig->stime;
  times->sum_exec_runtime = sig->sum_sched_runtime;
  task_struct* t;
  __for_each_thread(sig, t) {
    times->utime += READ_ONCE(t->utime);
    times->stime += READ_ONCE(t->stime);
    times->sum_exec_runtime += read_sum_exec_runtime(t);
  }
}

}  // namespace

void thread_group_cputime(task_struct* tsk, task_cputime* times) {
  signal_struct* sig = tsk->signal;
  if (!sig) {
    *times = {tsk->utime, tsk->stime, task_sched_runtime(tsk)};
    return;
  }
  if (sig == current->signal) (void)task_sched_runtime(current);
  rcu_read_lock();
  unsigned seq = read_seqcount_begin(&sig->stats_seq);
  sum_group(sig, times);
  if (read_seqcount_retry(&sig->stats_seq, seq)) {
    unsigned long flags;
    spin_lock_irqsave(&sig->stats_lock, flags);
    sum_group(sig, times);
    spin_unlock_irqrestore(&sig->stats_lock, flags);
  }
  rcu_read_unlock();
}

void cputime_adjust(task_cputime* curr, prev_cputime* prev, unsigned long* ut, unsigned long* st) {
  unsigned long flags;
  spin_lock_irqsave(&prev->lock, flags);
  unsigned long rtime = static_cast<unsigned long>(curr->sum_exec_runtime / (1000000000ull / HZ));
  if (prev->stime + prev->utime < rtime) {
    unsigned long stime = curr->stime, utime = curr->utime;
    if (stime == 0) {
      utime = rtime;
    } else if (utime == 0) {
      stime = rtime;
    } else {
      stime = static_cast<unsigned long>(static_cast<u64>(stime) * rtime / (static_cast<u64>(stime) + utime));
      utime = rtime - stime;
    }
    if (stime < prev->stime) stime = prev->stime;
    utime = rtime - stime;
    if (utime < prev->utime) {
      utime = prev->utime;
      stime = rtime - utime;
    }
    prev->stime = stime;
    prev->utime = utime;
  }
  *ut = prev->utime;
  *st = prev->stime;
  spin_unlock_irqrestore(&prev->lock, flags);
}

void task_cputime_adjusted(task_struct* p, unsigned long* ut, unsigned long* st) {
  task_cputime cputime = {p->utime, p->stime, p->se.sum_exec_runtime};
  cputime_adjust(&cputime, &p->prev_cputime, ut, st);
}

void thread_group_cputime_adjusted(task_struct* p, unsigned long* ut, unsigned long* st) {
  task_cputime cputime;
  thread_group_cputime(p, &cputime);
  cputime_adjust(&cputime, p->signal ? &p->signal->prev_cputime : &p->prev_cputime, ut, st);
}

}  // namespace krevo
