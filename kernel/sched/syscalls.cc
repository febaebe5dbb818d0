// Priorities and policies: the scheduling-parameter changes with their permission checks
// and deadline admission, priority-inheritance boosts, the affinity work, and the
// scheduling system calls.
//
// Every change is checked in full before anything is changed; the deadline bandwidth
// bookkeeping and the change itself happen together under the run-queue lock.
#include <krevo/cred.h>
#include <krevo/errno.h>
#include <krevo/jiffies.h>
#include <krevo/mutex.h>
#include <krevo/pid.h>
#include <krevo/preempt.h>
#include <krevo/rcupdate.h>
#include <krevo/rtmutex.h>
#include <krevo/sched_param.h>
#include <krevo/sysctl.h>

#include "asm/irqflags.h"
#include "asm/page.h"
#include "asm/uaccess.h"
#include "sched.h"

namespace krevo {

int sysctl_sched_rt_period = 1000000;  // µs
int sysctl_sched_rt_runtime = 950000;  // µs; -1: unlimited

u64 global_rt_period() { return static_cast<u64>(sysctl_sched_rt_period) * 1000; }

u64 global_rt_runtime() {
  if (sysctl_sched_rt_runtime < 0) return RUNTIME_INF;
  return static_cast<u64>(sysctl_sched_rt_runtime) * 1000;
}

u64 to_ratio(u64 period, u64 runtime) {
  if (runtime == RUNTIME_INF) return 1ull << 20;
  if (period == 0) return 0;
  return (runtime << 20) / period;
}

void init_dl_bw(dl_bw* b) {
  spin_lock_init(&b->lock);
  b->bw = global_rt_runtime() == RUNTIME_INF ? ~0ull : to_ratio(global_rt_period(), global_rt_runtime());
  b->total_bw = 0;
}

rt_bandwidth def_rt_bandwidth = {{}, 1000000000ull, 950000000ull, {}, 0};
dl_bandwidth def_dl_bandwidth = {{}, 1000000000ull, 950000000ull};

int task_prio(const task_struct* p) { return p->prio - MAX_RT_PRIO; }

int can_nice(const task_struct* p, int nice) {
  unsigned long nice_rlim = static_cast<unsigned long>(20 - nice);
  return (nice_rlim <= task_rlimit(p, RLIMIT_NICE) || capable(CAP_SYS_NICE)) ? 1 : 0;
}

dl_bw* dl_bw_of(unsigned cpu) { return &cpu_rq(cpu)->rd->dl_bw; }

unsigned dl_bw_cpus(unsigned cpu) {
  cpumask_t active;
  cpumask_and(&active, &cpu_rq(cpu)->rd->span, cpu_active_mask);
  return cpumask_weight(&active);
}

bool dl_bandwidth_enabled() { return sysctl_sched_rt_runtime >= 0; }

namespace {

bool task_has_dl_policy(const task_struct* p) { return dl_policy(p->policy); }

// The deadline parameters a request must have.
bool __checkparam_dl(const sched_attr* attr) {
  constexpr u64 kTopBit = 1ull << 63;
  if (attr->deadline == 0) return false;
  if (attr->runtime < (1ull << 10)) return false;
  if ((attr->deadline & kTopBit) || (attr->period & kTopBit)) return false;
  if (attr->period != 0 && attr->period < attr->deadline) return false;
  if (attr->deadline < attr->runtime) return false;
  return true;
}

bool dl_param_changed(const task_struct* p, const sched_attr* attr) {
  const sched_dl_entity* dl = &p->dl;
  return dl->dl_runtime != attr->runtime || dl->dl_deadline != attr->deadline ||
         dl->dl_period != attr->period || dl->flags != attr->flags;
}

// Deadline admission for a change of p to policy (0 admitted, -EBUSY refused); the root
// domain's total follows the change.
int dl_overflow(task_struct* p, unsigned policy, const sched_attr* attr) {
  u64 period = attr->period ? attr->period : attr->deadline;
  u64 new_bw = dl_policy(policy) ? to_ratio(period, attr->runtime) : 0;
  if (new_bw == p->dl.dl_bw && task_has_dl_policy(p)) return 0;
  dl_bw* b = dl_bw_of(task_cpu(p));
  SpinLockGuard guard(b->lock);
  unsigned cpus = dl_bw_cpus(task_cpu(p));
  if (dl_policy(policy) && !task_has_dl_policy(p) && !__dl_overflow(b, cpus, 0, new_bw)) {
    b->total_bw += new_bw;
    return 0;
  }
  if (dl_policy(policy) && task_has_dl_policy(p) && !__dl_overflow(b, cpus, p->dl.dl_bw, new_bw)) {
    b->total_bw = b->total_bw - p->dl.dl_bw + new_bw;
    return 0;
  }
  if (!dl_policy(policy) && task_has_dl_policy(p)) {
    b->total_bw -= p->dl.dl_bw;
    return 0;
  }
  return -EBUSY;
}

const sched_class* class_of_prio(int prio) {
  if (dl_prio(prio)) return &dl_sched_class;
  if (rt_prio(prio)) return &rt_sched_class;
  return &fair_sched_class;
}

void check_class_changed(rq* rq, task_struct* p, const sched_class* prev_class, int oldprio) {
  if (prev_class != p->sched_class) {
    if (prev_class && prev_class->switched_from) prev_class->switched_from(rq, p);
    p->sched_class->switched_to(rq, p);
  } else if (oldprio != p->prio || dl_task(p)) {
    p->sched_class->prio_changed(rq, p, oldprio);
  }
}

// Stores the request's parameters and the priorities and class that follow from them.
void __setscheduler(task_struct* p, const sched_attr* attr, bool keep_policy, bool pi) {
  if (!keep_policy) p->policy = attr->policy;
  if (dl_policy(p->policy)) {
    sched_dl_entity* dl = &p->dl;
    dl->dl_runtime = attr->runtime;
    dl->dl_deadline = attr->deadline;
    dl->dl_period = attr->period ? attr->period : attr->deadline;
    dl->flags = static_cast<unsigned>(attr->flags);
    dl->dl_bw = to_ratio(dl->dl_period, dl->dl_runtime);
  } else if (fair_policy(p->policy)) {
    p->static_prio = NICE_TO_PRIO(attr->nice);
  }
  p->rt_priority = attr->priority;
  p->normal_prio = normal_prio(p);
  set_load_weight(p);
  p->prio = pi ? rt_mutex_get_effective_prio(p, p->normal_prio) : p->normal_prio;
  p->sched_class = class_of_prio(p->prio);
}

bool check_same_owner(task_struct* p) {
  const cred* mine = current_cred();
  const cred* theirs = __task_cred(p);
  return uid_eq(mine->euid, theirs->euid) || uid_eq(mine->euid, theirs->uid);
}

// The permission checks of a change (step by step as the callers rely on).
int check_permission(task_struct* p, const sched_attr* attr, unsigned policy, bool reset_on_fork) {
  if (capable(CAP_SYS_NICE)) return 0;
  if (fair_policy(policy) && attr->nice < task_nice(p) && !can_nice(p, attr->nice)) return -EPERM;
  if (rt_policy(policy)) {
    unsigned long rlim_rtprio = task_rlimit(p, RLIMIT_RTPRIO);
    if (policy != p->policy && !rlim_rtprio) return -EPERM;
    if (attr->priority > p->rt_priority && attr->priority > rlim_rtprio) return -EPERM;
  }
  if (dl_policy(policy)) return -EPERM;
  if (idle_policy(p->policy) && !idle_policy(policy) && !can_nice(p, task_nice(p))) return -EPERM;
  if (!check_same_owner(p)) return -EPERM;
  if (p->sched_reset_on_fork && !reset_on_fork) return -EPERM;
  return 0;
}

int __sched_setscheduler(task_struct* p, const sched_attr* attr, bool user, bool pi) {
  BUG_ON(in_interrupt());
  int newprio = dl_policy(attr->policy) ? MAX_DL_PRIO - 1 : MAX_RT_PRIO - 1 - static_cast<int>(attr->priority);
  int oldpolicy = -1;
  int policy = static_cast<int>(attr->policy);
  bool keep_policy = policy < 0;
  for (;;) {
    bool reset_on_fork;
    if (policy < 0) {
      reset_on_fork = p->sched_reset_on_fork;
      policy = oldpolicy = static_cast<int>(p->policy);
    } else {
      reset_on_fork = attr->flags & SCHED_FLAG_RESET_ON_FORK;
      if (!valid_policy(static_cast<unsigned>(policy))) return -EINVAL;
    }
    unsigned pol = static_cast<unsigned>(policy);
    if (attr->flags & ~SCHED_FLAG_RESET_ON_FORK) return -EINVAL;
    // A priority is 0 to 99: a negative one read from the int of the legacy record is
    // refused too, not taken as priority 100 and above.
    if (static_cast<s32>(attr->priority) < 0 || attr->priority > MAX_RT_PRIO - 1) return -EINVAL;
    if (dl_policy(pol) && !__checkparam_dl(attr)) return -EINVAL;
    if (rt_policy(pol) != (attr->priority != 0)) return -EINVAL;
    if (user) {
      int err = check_permission(p, attr, pol, reset_on_fork);
      if (err) return err;
      err = cap_task_setscheduler(p);
      if (err) return err;
    }

    unsigned long flags;
    rq* rq = task_rq_lock(p, &flags);
    if (p == rq->stop) {
      task_rq_unlock(rq, p, flags);
      return -EINVAL;
    }
    if (pol == p->policy) {
      bool change = (fair_policy(pol) && attr->nice != task_nice(p)) ||
                    (rt_policy(pol) && attr->priority != p->rt_priority) ||
                    (dl_policy(pol) && dl_param_changed(p, attr));
      if (!change) {
        p->sched_reset_on_fork = reset_on_fork;
        task_rq_unlock(rq, p, flags);
        return 0;
      }
    }
    if (user && dl_bandwidth_enabled() && dl_policy(pol)) {
      if (!cpumask_subset(&rq->rd->span, &p->cpus_allowed) || rq->rd->dl_bw.bw == 0) {
        task_rq_unlock(rq, p, flags);
        return -EPERM;
      }
    }
    if (oldpolicy != -1 && oldpolicy != static_cast<int>(p->policy)) {
      policy = oldpolicy = -1;
      task_rq_unlock(rq, p, flags);
      continue;
    }
    if ((dl_policy(pol) || dl_task(p)) && dl_overflow(p, pol, attr)) {
      task_rq_unlock(rq, p, flags);
      return -EBUSY;
    }

    p->sched_reset_on_fork = reset_on_fork;
    int oldprio = p->prio;
    int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE;
    if (pi && rt_mutex_get_effective_prio(p, newprio) == oldprio) queue_flags &= ~DEQUEUE_MOVE;
    bool queued = task_on_rq_queued(p);
    bool running = rq->curr == p;
    if (queued) {
      update_rq_clock(rq);
      p->sched_class->dequeue_task(rq, p, queue_flags);
    }
    if (running) p->sched_class->put_prev_task(rq, p);
    const sched_class* prev_class = p->sched_class;
    __setscheduler(p, attr, keep_policy, pi);
    if (queued) {
      if (oldprio < p->prio) queue_flags |= ENQUEUE_HEAD;
      p->sched_class->enqueue_task(rq, p, queue_flags);
    }
    if (running) p->sched_class->set_curr_task(rq);
    check_class_changed(rq, p, prev_class, oldprio);
    task_rq_unlock(rq, p, flags);
    if (pi) rt_mutex_adjust_pi(p);
    run_balance_callbacks(rq);
    return 0;
  }
}

int _sched_setscheduler(task_struct* p, int policy, const sched_param* param, bool check) {
  sched_attr attr{};
  attr.policy = static_cast<u32>(policy);
  attr.priority = static_cast<u32>(param->priority);
  attr.nice = PRIO_TO_NICE(p->static_prio);
  if (policy != SETPARAM_POLICY && (policy & SCHED_RESET_ON_FORK)) {
    attr.flags |= SCHED_FLAG_RESET_ON_FORK;
    attr.policy = static_cast<u32>(policy & ~SCHED_RESET_ON_FORK);
  }
  return __sched_setscheduler(p, &attr, check, true);
}

}  // namespace

int sched_setscheduler(task_struct* p, int policy, const sched_param* param) {
  return _sched_setscheduler(p, policy, param, true);
}

int sched_setscheduler_nocheck(task_struct* p, int policy, const sched_param* param) {
  return _sched_setscheduler(p, policy, param, false);
}

int sched_setattr(task_struct* p, const sched_attr* attr) { return __sched_setscheduler(p, attr, true, true); }

void rt_mutex_setprio(task_struct* p, int prio) {
  BUG_ON(prio > MAX_PRIO);
  rq* rq = __task_rq_lock(p);
  if (unlikely(p == rq->idle)) {
    WARN_ON_ONCE(p != rq->curr);
    WARN_ON_ONCE(p->pi_blocked_on);
    __task_rq_unlock(rq);
    run_balance_callbacks(rq);
    return;
  }
  int oldprio = p->prio;
  int queue_flags = DEQUEUE_SAVE | (oldprio != prio ? DEQUEUE_MOVE : 0);
  const sched_class* prev_class = p->sched_class;
  bool queued = task_on_rq_queued(p);
  bool running = rq->curr == p;
  if (queued) {
    update_rq_clock(rq);
    p->sched_class->dequeue_task(rq, p, queue_flags);
  }
  if (running) p->sched_class->put_prev_task(rq, p);
  if (dl_prio(prio)) {
    task_struct* pi_task = rt_mutex_get_top_task(p);
    if (!dl_prio(p->normal_prio) || (pi_task && dl_time_before(pi_task->dl.deadline, p->dl.deadline))) {
      p->dl.dl_boosted = 1;
      queue_flags |= ENQUEUE_REPLENISH;
    } else {
      p->dl.dl_boosted = 0;
    }
    p->sched_class = &dl_sched_class;
  } else if (rt_prio(prio)) {
    if (dl_prio(oldprio)) p->dl.dl_boosted = 0;
    if (oldprio < prio) queue_flags |= ENQUEUE_HEAD;
    p->sched_class = &rt_sched_class;
  } else {
    if (dl_prio(oldprio)) p->dl.dl_boosted = 0;
    if (rt_prio(oldprio)) p->rt.timeout = 0;
    p->sched_class = &fair_sched_class;
  }
  p->prio = prio;
  if (queued) p->sched_class->enqueue_task(rq, p, queue_flags);
  if (running) p->sched_class->set_curr_task(rq);
  check_class_changed(rq, p, prev_class, oldprio);
  __task_rq_unlock(rq);
  run_balance_callbacks(rq);
}

// --- Affinity and the cpuset controller's checks -------------------------------------------

namespace {

// The processors the task's cpuset allows (no cpuset controller yet: every possible one).
void cpuset_cpus_allowed(task_struct*, cpumask* mask) { cpumask_copy(mask, cpu_possible_mask); }

task_struct* find_process_by_pid(int pid) { return pid ? find_task_by_vpid(pid) : current; }

}  // namespace

long sched_setaffinity(int pid, const cpumask* in_mask) {
  rcu_read_lock();
  task_struct* p = find_process_by_pid(pid);
  if (!p) {
    rcu_read_unlock();
    return -ESRCH;
  }
  get_task_struct(p);
  rcu_read_unlock();
  long ret = 0;
  cpumask_t allowed, new_mask;
  if (p->flags & PF_NO_SETAFFINITY) {
    ret = -EINVAL;
  } else if (!check_same_owner(p) && !capable(CAP_SYS_NICE)) {
    ret = -EPERM;
  } else if ((ret = cap_task_setscheduler(p)) == 0) {
    cpuset_cpus_allowed(p, &allowed);
    cpumask_and(&new_mask, in_mask, &allowed);
    if (task_has_dl_policy(p) && dl_bandwidth_enabled() && !cpumask_subset(&task_rq(p)->rd->span, &new_mask)) {
      ret = -EBUSY;
    } else {
      for (;;) {
        ret = __set_cpus_allowed_ptr(p, &new_mask, true) ? -EINVAL : 0;
        if (ret) break;
        cpuset_cpus_allowed(p, &allowed);
        if (cpumask_subset(&new_mask, &allowed)) break;
        cpumask_copy(&new_mask, &allowed);
      }
    }
  }
  put_task_struct(p);
  return ret;
}

long sched_getaffinity(int pid, cpumask* mask) {
  rcu_read_lock();
  task_struct* p = find_process_by_pid(pid);
  if (!p) {
    rcu_read_unlock();
    return -ESRCH;
  }
  unsigned long flags;
  spin_lock_irqsave(&p->pi_lock, flags);
  cpumask_and(mask, &p->cpus_allowed, cpu_active_mask);
  spin_unlock_irqrestore(&p->pi_lock, flags);
  rcu_read_unlock();
  return 0;
}

int cpuset_cpumask_can_shrink(const cpumask* cur, const cpumask* trial) {
  if (cpumask_empty(cur)) return 1;
  dl_bw* b = dl_bw_of(cpumask_first(cur));
  SpinLockIrqSave guard(b->lock);
  if (b->bw == ~0ull) return 1;
  return b->bw * cpumask_weight(trial) < b->total_bw ? 0 : 1;
}

int task_can_attach(task_struct* p, const cpumask* cs_cpus_allowed) {
  if (p->flags & PF_NO_SETAFFINITY) return -EINVAL;
  if (dl_task(p) && !cpumask_intersects(&task_rq(p)->rd->span, cs_cpus_allowed)) {
    cpumask_t active;
    cpumask_and(&active, cpu_active_mask, cs_cpus_allowed);
    unsigned dest = cpumask_first(&active);
    dl_bw* b = dl_bw_of(dest);
    SpinLockIrqSave guard(b->lock);
    if (__dl_overflow(b, dl_bw_cpus(dest), 0, p->dl.dl_bw)) return -EBUSY;
    b->total_bw += p->dl.dl_bw;
  }
  return 0;
}

// --- The real-time sysctls ---------------------------------------------------------------

namespace {

DEFINE_MUTEX(rt_sysctl_mutex);
DEFINE_MUTEX(rr_sysctl_mutex);

// The new limits, checked: a period must be positive (0 or a negative one would make
// every ratio meaningless), a limited run time no longer than the period, and no root
// domain may hold more admitted deadline bandwidth than the new ratio.
int sched_rt_global_validate() {
  if (sysctl_sched_rt_period <= 0) return -EINVAL;
  if (sysctl_sched_rt_runtime != -1 &&
      static_cast<unsigned>(sysctl_sched_rt_runtime) > static_cast<unsigned>(sysctl_sched_rt_period))
    return -EINVAL;
  u64 new_bw = sysctl_sched_rt_runtime == -1 ? 1ull << 20 : to_ratio(global_rt_period(), global_rt_runtime());
  unsigned cpu;
  for_each_possible_cpu(cpu) {
    dl_bw* b = dl_bw_of(cpu);
    SpinLockIrqSave guard(b->lock);
    if (new_bw < b->total_bw) return -EBUSY;
  }
  return 0;
}

void sched_rt_global_apply() {
  u64 period = global_rt_period(), runtime = global_rt_runtime();
  {
    SpinLockIrqSave guard(def_rt_bandwidth.rt_runtime_lock);
    unsigned cpu;
    for_each_possible_cpu(cpu) {
      rt_rq* rt = &cpu_rq(cpu)->rt;
      SpinLockGuard g(rt->rt_runtime_lock);
      rt->rt_runtime = runtime;
    }
    def_rt_bandwidth.rt_period = period;
    def_rt_bandwidth.rt_runtime = runtime;
  }
  {
    SpinLockIrqSave guard(def_dl_bandwidth.dl_runtime_lock);
    def_dl_bandwidth.dl_period = period;
    def_dl_bandwidth.dl_runtime = runtime;
  }
  u64 new_bw = runtime == RUNTIME_INF ? ~0ull : to_ratio(period, runtime);
  unsigned cpu;
  for_each_possible_cpu(cpu) {
    dl_bw* b = dl_bw_of(cpu);
    SpinLockIrqSave guard(b->lock);
    b->bw = new_bw;
  }
}

}  // namespace

int sched_rt_handler(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos) {
  MutexGuard guard(rt_sysctl_mutex);
  int old_period = sysctl_sched_rt_period, old_runtime = sysctl_sched_rt_runtime;
  int ret = proc_dointvec(table, write, buffer, lenp, ppos);
  if (ret || !write) return ret;
  ret = sched_rt_global_validate();
  if (ret) {
    sysctl_sched_rt_period = old_period;
    sysctl_sched_rt_runtime = old_runtime;
    return ret;
  }
  sched_rt_global_apply();
  return 0;
}

int sched_rr_handler(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos) {
  MutexGuard guard(rr_sysctl_mutex);
  int ret = proc_dointvec(table, write, buffer, lenp, ppos);
  if (!ret && write) {
    sched_rr_timeslice = sched_rr_timeslice <= 0 ? RR_TIMESLICE
                                                 : static_cast<int>(msecs_to_jiffies(static_cast<unsigned>(sched_rr_timeslice)));
  }
  return ret;
}

// --- The system calls ---------------------------------------------------------------------

long sys_nice(int increment) {
  if (increment < -40) increment = -40;
  if (increment > 40) increment = 40;
  int nice = task_nice(current) + increment;
  if (nice < -20) nice = -20;
  if (nice > 19) nice = 19;
  if (increment < 0 && !can_nice(current, nice)) return -EPERM;
  int err = cap_task_setnice(current, nice);
  if (err) return err;
  set_user_nice(current, nice);
  return 0;
}

namespace {

long do_sched_setscheduler(int pid, int policy, sched_param __user* param) {
  if (!param || pid < 0) return -EINVAL;
  sched_param lparam;
  if (copy_from_user(&lparam, param, sizeof lparam)) return -EFAULT;
  rcu_read_lock();
  task_struct* p = find_process_by_pid(pid);
  long ret = p ? sched_setscheduler(p, policy, &lparam) : -ESRCH;
  rcu_read_unlock();
  return ret;
}

// Tells the caller the size this kernel knows and refuses the call.
long attr_size_refused(sched_attr __user* uattr) {
  u32 size = SCHED_ATTR_SIZE_VER0;
  if (copy_to_user(&uattr->size, &size, sizeof size)) return -EFAULT;
  return -E2BIG;
}

long sched_copy_attr(sched_attr __user* uattr, sched_attr* attr) {
  if (!access_ok(VERIFY_WRITE, uattr, SCHED_ATTR_SIZE_VER0)) return -EFAULT;
  *attr = {};
  u32 size;
  if (copy_from_user(&size, &uattr->size, sizeof size)) return -EFAULT;
  if (size > PAGE_SIZE) return attr_size_refused(uattr);
  if (!size) size = SCHED_ATTR_SIZE_VER0;
  if (size < SCHED_ATTR_SIZE_VER0) return attr_size_refused(uattr);
  // A larger record is accepted only when what this kernel does not know of it is zero.
  const char __user* tail = reinterpret_cast<const char __user*>(uattr);
  for (u32 at = SCHED_ATTR_SIZE_VER0; at < size; at++) {
    char c;
    if (copy_from_user(&c, tail + at, 1)) return -EFAULT;
    if (c) return attr_size_refused(uattr);
  }
  if (copy_from_user(attr, uattr, SCHED_ATTR_SIZE_VER0)) return -EFAULT;
  if (attr->nice < -20) attr->nice = -20;
  if (attr->nice > 19) attr->nice = 19;
  return 0;
}

}  // namespace

long sys_sched_setscheduler(int pid, int policy, sched_param __user* param) {
  if (policy < 0) return -EINVAL;
  return do_sched_setscheduler(pid, policy, param);
}

long sys_sched_setparam(int pid, sched_param __user* param) {
  return do_sched_setscheduler(pid, SETPARAM_POLICY, param);
}

long sys_sched_setattr(int pid, sched_attr __user* uattr, unsigned flags) {
  if (!uattr || pid < 0 || flags) return -EINVAL;
  sched_attr attr;
  long ret = sched_copy_attr(uattr, &attr);
  if (ret) return ret;
  if (static_cast<s32>(attr.policy) < 0) return -EINVAL;
  rcu_read_lock();
  task_struct* p = find_process_by_pid(pid);
  ret = p ? sched_setattr(p, &attr) : -ESRCH;
  rcu_read_unlock();
  return ret;
}

long sys_sched_getscheduler(int pid) {
  if (pid < 0) return -EINVAL;
  rcu_read_lock();
  task_struct* p = find_process_by_pid(pid);
  long ret = p ? static_cast<long>(p->policy) | (p->sched_reset_on_fork ? SCHED_RESET_ON_FORK : 0) : -ESRCH;
  rcu_read_unlock();
  return ret;
}

long sys_sched_getparam(int pid, sched_param __user* param) {
  if (!param || pid < 0) return -EINVAL;
  rcu_read_lock();
  task_struct* p = find_process_by_pid(pid);
  if (!p) {
    rcu_read_unlock();
    return -ESRCH;
  }
  sched_param lp{rt_policy(p->policy) ? static_cast<int>(p->rt_priority) : 0};
  rcu_read_unlock();
  return copy_to_user(param, &lp, sizeof lp) ? -EFAULT : 0;
}

long sys_sched_getattr(int pid, sched_attr __user* uattr, unsigned size, unsigned flags) {
  if (!uattr || pid < 0 || size > PAGE_SIZE || size < SCHED_ATTR_SIZE_VER0 || flags) return -EINVAL;
  rcu_read_lock();
  task_struct* p = find_process_by_pid(pid);
  if (!p) {
    rcu_read_unlock();
    return -ESRCH;
  }
  sched_attr attr{};
  attr.policy = p->policy;
  if (p->sched_reset_on_fork) attr.flags |= SCHED_FLAG_RESET_ON_FORK;
  if (task_has_dl_policy(p)) {
    attr.priority = p->rt_priority;
    attr.runtime = p->dl.dl_runtime;
    attr.deadline = p->dl.dl_deadline;
    attr.period = p->dl.dl_period;
    attr.flags = p->dl.flags;
  } else if (rt_policy(p->policy)) {
    attr.priority = p->rt_priority;
  } else {
    attr.nice = task_nice(p);
  }
  rcu_read_unlock();
  attr.size = SCHED_ATTR_SIZE_VER0;
  if (!access_ok(VERIFY_WRITE, uattr, size)) return -EFAULT;
  return copy_to_user(uattr, &attr, sizeof attr) ? -EFAULT : 0;
}

long sys_sched_setaffinity(int pid, unsigned len, unsigned long __user* user_mask_ptr) {
  cpumask_t mask;
  cpumask_clear(&mask);
  unsigned n = len < sizeof mask ? len : sizeof mask;
  if (copy_from_user(&mask, user_mask_ptr, n)) return -EFAULT;
  return sched_setaffinity(pid, &mask);
}

long sys_sched_getaffinity(int pid, unsigned len, unsigned long __user* user_mask_ptr) {
  if (static_cast<u64>(len) * 8 < nr_cpu_ids || (len & (sizeof(unsigned long) - 1))) return -EINVAL;
  cpumask_t mask;
  long ret = sched_getaffinity(pid, &mask);
  if (ret) return ret;
  unsigned n = len < sizeof mask ? len : sizeof mask;
  return copy_to_user(user_mask_ptr, &mask, n) ? -EFAULT : static_cast<long>(n);
}

long sys_sched_yield() {
  if (unlikely(!current->sched_class)) {  // a task the scheduler never took on
    schedule();
    return 0;
  }
  local_irq_disable();
  rq* rq = this_rq();
  spin_lock(&rq->lock);
  current->sched_class->yield_task(rq);
  spin_unlock(&rq->lock);
  schedule();
  return 0;
}

long sys_sched_get_priority_max(int policy) {
  if (policy < 0) return -EINVAL;
  unsigned pol = static_cast<unsigned>(policy);
  if (rt_policy(pol)) return MAX_RT_PRIO - 1;
  if (fair_policy(pol) || idle_policy(pol) || dl_policy(pol)) return 0;
  return -EINVAL;
}

long sys_sched_get_priority_min(int policy) {
  if (policy < 0) return -EINVAL;
  unsigned pol = static_cast<unsigned>(policy);
  if (rt_policy(pol)) return 1;
  if (fair_policy(pol) || idle_policy(pol) || dl_policy(pol)) return 0;
  return -EINVAL;
}

long sys_sched_rr_get_interval(int pid, timespec32 __user* interval) {
  if (pid < 0) return -EINVAL;
  rcu_read_lock();
  task_struct* p = find_process_by_pid(pid);
  if (!p) {
    rcu_read_unlock();
    return -ESRCH;
  }
  unsigned slice = 0;
  unsigned long flags;
  rq* rq = task_rq_lock(p, &flags);
  if (p->sched_class && p->sched_class->get_rr_interval) slice = p->sched_class->get_rr_interval(rq, p);
  task_rq_unlock(rq, p, flags);
  rcu_read_unlock();
  timespec32 t{static_cast<s32>(slice / HZ), static_cast<s32>((slice % HZ) * (1000000000u / HZ))};
  return copy_to_user(interval, &t, sizeof t) ? -EFAULT : 0;
}

long sys_membarrier(int cmd, int flags) {
  constexpr int MEMBARRIER_CMD_QUERY = 0, MEMBARRIER_CMD_SHARED = 1;
  if (flags) return -EINVAL;
  switch (cmd) {
    case MEMBARRIER_CMD_QUERY:
      return MEMBARRIER_CMD_SHARED;
    case MEMBARRIER_CMD_SHARED:
      if (num_online_cpus() > 1) synchronize_sched();
      return 0;
    default:
      return -EINVAL;
  }
}

}  // namespace krevo
