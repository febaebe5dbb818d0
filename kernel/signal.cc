// Signals: the pending queues and the sending rules, the choice of the thread that takes
// a group signal, delivery with the default actions and group stops, parent notices, the
// alternate stack and the signal system calls.
#include <krevo/capability.h>
#include <krevo/cred.h>
#include <krevo/errno.h>
#include <krevo/gfp.h>
#include <krevo/hrtimer.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/pid.h>
#include <krevo/posix-timers.h>
#include <krevo/printk.h>
#include <krevo/ptrace.h>
#include <krevo/ratelimit.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>
#include <krevo/task.h>
#include <krevo/time.h>
#include <krevo/timekeeping.h>
#include <krevo/wait.h>
#include "asm/irqflags.h"
#include "asm/stackframe.h"
#include "asm/traps.h"
#include "asm/uaccess.h"

namespace krevo {

int print_fatal_signals;

namespace {

kmem_cache* sigqueue_cachep;

// Signal numbers are taken unsigned, so a negative one is out of range.
bool valid_signal(int sig) { return static_cast<unsigned>(sig) <= static_cast<unsigned>(_NSIG); }

u32 sig_handler(task_struct* t, int sig) { return t->sighand->action[sig - 1].sa_handler; }

bool sig_handler_ignored(u32 handler, int sig) {
  return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

bool sig_task_ignored(task_struct* t, int sig, bool force) {
  u32 handler = sig_handler(t, sig);
  if (unlikely(t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL && !force) return true;
  return sig_handler_ignored(handler, sig);
}

bool sig_ignored(task_struct* t, int sig, bool force) {
  if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig)) return false;
  if (!sig_task_ignored(t, sig, force)) return false;
  return !t->ptrace;
}

// Fatal by default: neither default-ignore nor stop, and the handler is the default.
bool sig_fatal(task_struct* t, int sig) {
  return !siginmask(sig, SIG_KERNEL_IGNORE_MASK | SIG_KERNEL_STOP_MASK) && sig_handler(t, sig) == SIG_DFL;
}

bool has_pending_signals(const sigset_t* signal, const sigset_t* blocked) {
  for (unsigned i = 0; i < SIGSET_WORDS; i++)
    if (signal->sig[i] & ~blocked->sig[i]) return true;
  return false;
}

bool task_is_stopped_or_traced(const task_struct* t) { return t->state & (__TASK_STOPPED | __TASK_TRACED); }
bool task_is_stopped(const task_struct* t) { return t->state & __TASK_STOPPED; }

bool signal_group_exit(const signal_struct* sig) {
  return (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task;
}

task_struct* next_thread(const task_struct* p) {
  return list_entry(READ_ONCE(p->thread_group.next), task_struct, thread_group);
}

void signal_set_stop_flags(signal_struct* sig, unsigned flags) {
  WARN_ON(sig->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP));
  sig->flags = (sig->flags & ~SIGNAL_STOP_MASK) | flags;
}

// --- Job-control bits ------------------------------------------------------------------

bool task_set_jobctl_pending(task_struct* task, unsigned long mask) {
  if (unlikely(fatal_signal_pending(task) || (task->flags & PF_EXITING))) return false;
  if (mask & JOBCTL_STOP_SIGMASK) task->jobctl &= ~JOBCTL_STOP_SIGMASK;
  task->jobctl |= mask;
  return true;
}

void task_clear_jobctl_trapping(task_struct* task) {
  if (unlikely(task->jobctl & JOBCTL_TRAPPING)) {
    task->jobctl &= ~JOBCTL_TRAPPING;
    smp_mb();
    wake_up_bit(&task->jobctl, 21);
  }
}

void task_clear_jobctl_pending(task_struct* task, unsigned long mask) {
  if (mask & JOBCTL_STOP_PENDING) mask |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
  task->jobctl &= ~mask;
  if (!(task->jobctl & JOBCTL_PENDING_MASK)) task_clear_jobctl_trapping(task);
}

// The task's part in a group stop; true when it was the last to stop.
bool task_participate_group_stop(task_struct* task) {
  signal_struct* sig = task->signal;
  bool consume = task->jobctl & JOBCTL_STOP_CONSUME;
  task_clear_jobctl_pending(task, JOBCTL_STOP_PENDING);
  if (!consume) return false;
  if (!WARN_ON(sig->group_stop_count == 0)) sig->group_stop_count--;
  if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
    signal_set_stop_flags(sig, SIGNAL_STOP_STOPPED);
    return true;
  }
  return false;
}

// --- Queue entries ---------------------------------------------------------------------

void print_dropped_signal(int sig) {
  static DEFINE_RATELIMIT_STATE(ratelimit_state, 5 * HZ, 10);
  if (!print_fatal_signals) return;
  if (!__ratelimit(&ratelimit_state)) return;
  pr_info("%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->comm, task_pid_nr(current), sig);
}

sigqueue* __sigqueue_alloc(int sig, task_struct* t, gfp_t flags, bool override_rlimit) {
  rcu_read_lock();
  user_struct* user = get_uid(__task_cred(t)->user);
  atomic_inc(&user->sigpending);
  rcu_read_unlock();
  sigqueue* q = nullptr;
  if (override_rlimit || static_cast<unsigned long>(atomic_read(&user->sigpending)) <= task_rlimit(t, RLIMIT_SIGPENDING))
    q = static_cast<sigqueue*>(kmem_cache_alloc(sigqueue_cachep, flags));
  else
    print_dropped_signal(sig);
  if (unlikely(!q)) {
    atomic_dec(&user->sigpending);
    free_uid(user);
    return nullptr;
  }
  INIT_LIST_HEAD(&q->list);
  q->flags = 0;
  q->user = user;
  return q;
}

void __sigqueue_free(sigqueue* q) {
  if (q->flags & SIGQUEUE_PREALLOC) return;
  atomic_dec(&q->user->sigpending);
  free_uid(q->user);
  kmem_cache_free(sigqueue_cachep, q);
}

// Copies information as the sender gave it: whole for a negative code, else the common
// words and the first five of the class.
void copy_siginfo(siginfo* to, const siginfo* from) {
  if (from->si_code < 0) {
    *to = *from;
  } else {
    memset(to, 0, sizeof *to);
    memcpy(to, from, 32);
  }
}

// Removes the signals of mask from the set and frees their entries.
void flush_sigqueue_mask(const sigset_t* mask, sigpending* s) {
  sigset_t m;
  sigandsets(&m, mask, &s->signal);
  if (sigisemptyset(&m)) return;
  sigandnsets(&s->signal, &s->signal, mask);
  sigqueue *q, *n;
  list_for_each_entry_safe(q, n, &s->list, list) {
    if (sigismember(mask, q->info.si_signo)) {
      list_del_init(&q->list);
      __sigqueue_free(q);
    }
  }
}

void flush_one(sigpending* s, int sig) {
  sigset_t mask{};
  sigaddset(&mask, sig);
  flush_sigqueue_mask(&mask, s);
}

// --- Choosing the taker and sending ----------------------------------------------------

bool wants_signal(int sig, task_struct* p) {
  if (sigismember(&p->blocked, sig)) return false;
  if (p->flags & PF_EXITING) return false;
  if (sig == SIGKILL) return true;
  if (task_is_stopped_or_traced(p)) return false;
  return task_curr(p) || !signal_pending(p);
}

void complete_signal(int sig, task_struct* p, bool group) {
  signal_struct* signal = p->signal;
  task_struct* t;
  if (wants_signal(sig, p)) {
    t = p;
  } else if (!group || thread_group_empty(p)) {
    return;
  } else {
    t = signal->curr_target;
    while (!wants_signal(sig, t)) {
      t = next_thread(t);
      if (t == signal->curr_target) return;
    }
    signal->curr_target = t;
  }
  if (sig_fatal(p, sig) && !(signal->flags & (SIGNAL_UNKILLABLE | SIGNAL_GROUP_EXIT)) &&
      !sigismember(&t->real_blocked, sig) && (sig == SIGKILL || !t->ptrace)) {
    if (!sig_kernel_coredump(sig)) {
      // The whole group dies now.
      signal->flags = SIGNAL_GROUP_EXIT;
      signal->group_exit_code = sig;
      signal->group_stop_count = 0;
      task_struct* th;
      for_each_thread(p, th) {
        task_clear_jobctl_pending(th, JOBCTL_PENDING_MASK);
        sigaddset(&th->pending.signal, SIGKILL);
        signal_wake_up(th, true);
      }
      return;
    }
  }
  signal_wake_up(t, sig == SIGKILL);
}

// Decides whether sig is queued and applies the stop and continue side effects.
bool prepare_signal(int sig, task_struct* p, bool force) {
  signal_struct* signal = p->signal;
  if (signal->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP)) {
    if (!(signal->flags & SIGNAL_GROUP_EXIT)) return sig == SIGKILL;
  } else if (sig_kernel_stop(sig)) {
    flush_one(&signal->shared_pending, SIGCONT);
    task_struct* t;
    for_each_thread(p, t) flush_one(&t->pending, SIGCONT);
  } else if (sig == SIGCONT) {
    sigset_t stops{};
    stops.sig[0] = SIG_KERNEL_STOP_MASK;
    flush_sigqueue_mask(&stops, &signal->shared_pending);
    task_struct* t;
    for_each_thread(p, t) {
      flush_sigqueue_mask(&stops, &t->pending);
      task_clear_jobctl_pending(t, JOBCTL_STOP_PENDING);
      wake_up_state(t, __TASK_STOPPED);
    }
    unsigned why = 0;
    if (signal->flags & SIGNAL_STOP_STOPPED)
      why |= SIGNAL_CLD_CONTINUED;
    else if (signal->group_stop_count)
      why |= SIGNAL_CLD_STOPPED;
    if (why) {
      signal_set_stop_flags(signal, why | SIGNAL_STOP_CONTINUED);
      signal->group_stop_count = 0;
      signal->group_exit_code = 0;
    }
  }
  return !sig_ignored(p, sig, force);
}

int send_signal(int sig, siginfo* info, task_struct* t, bool group) { return __send_signal(sig, info, t, group); }

void retarget_shared_pending(task_struct* tsk, const sigset_t* which) {
  sigset_t retarget;
  sigandsets(&retarget, &tsk->signal->shared_pending.signal, which);
  if (sigisemptyset(&retarget)) return;
  for (task_struct* t = next_thread(tsk); t != tsk; t = next_thread(t)) {
    if (t->flags & PF_EXITING) continue;
    if (!has_pending_signals(&retarget, &t->blocked)) continue;
    sigandsets(&retarget, &retarget, &t->blocked);
    if (!signal_pending(t)) signal_wake_up(t, false);
    if (sigisemptyset(&retarget)) break;
  }
}

void __set_task_blocked(task_struct* tsk, const sigset_t* newset) {
  if (signal_pending(tsk) && !thread_group_empty(tsk)) {
    sigset_t newblocked;
    sigandnsets(&newblocked, newset, &tsk->blocked);
    retarget_shared_pending(tsk, &newblocked);
  }
  tsk->blocked = *newset;
  recalc_sigpending();
}

u32 current_real_uid_in(task_struct* t) {
  return from_kuid_munged(__task_cred(t)->user_ns, current_uid());
}

bool kill_ok_by_cred(task_struct* t) {
  const cred* c = current_cred();
  const cred* tc = __task_cred(t);
  return uid_eq(c->euid, tc->suid) || uid_eq(c->euid, tc->uid) || uid_eq(c->uid, tc->suid) ||
         uid_eq(c->uid, tc->uid) || ns_capable(tc->user_ns, CAP_KILL);
}

bool same_thread_group(const task_struct* a, const task_struct* b) { return a->signal == b->signal; }

// Information of a user-level send by the current task.
siginfo user_info(int sig, int code) {
  siginfo info{};
  info.si_signo = sig;
  info.si_code = code;
  info.si_pid = task_tgid_vnr(current);
  info.si_uid = from_kuid_munged(current_user_ns(), current_uid());
  return info;
}

}  // namespace

// --- Start-up ---------------------------------------------------------------------------

void signals_init() {
  sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(sigqueue), 4, SLAB_PANIC, nullptr);
}

int setup_print_fatal_signals(char* str) {
  get_option(&str, &print_fatal_signals);
  return 1;
}

// --- Pending flag -----------------------------------------------------------------------

bool recalc_sigpending_tsk(task_struct* t) {
  if ((t->jobctl & JOBCTL_PENDING_MASK) || has_pending_signals(&t->pending.signal, &t->blocked) ||
      (t->signal && has_pending_signals(&t->signal->shared_pending.signal, &t->blocked))) {
    set_ti_thread_flag(task_thread_info(t), TIF_SIGPENDING);
    return true;
  }
  return false;
}

void recalc_sigpending() {
  if (!recalc_sigpending_tsk(current)) clear_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
}

void recalc_sigpending_and_wake(task_struct* t) {
  if (recalc_sigpending_tsk(t)) signal_wake_up(t, false);
}

void signal_wake_up_state(task_struct* t, unsigned state) {
  set_ti_thread_flag(task_thread_info(t), TIF_SIGPENDING);
  if (!wake_up_state(t, state | TASK_INTERRUPTIBLE)) kick_process(t);
}

bool sigismember_pending(const task_struct* p, int sig) {
  return sig > 0 && valid_signal(sig) && sigismember(&p->pending.signal, sig);
}

// --- Locks ------------------------------------------------------------------------------

sighand_struct* __lock_task_sighand(task_struct* tsk, unsigned long* flags) {
  for (;;) {
    local_irq_save(*flags);
    rcu_read_lock();
    sighand_struct* sighand = READ_ONCE(tsk->sighand);
    if (unlikely(!sighand)) {
      rcu_read_unlock();
      local_irq_restore(*flags);
      return nullptr;
    }
    spin_lock(&sighand->siglock);
    if (likely(sighand == tsk->sighand)) {
      rcu_read_unlock();
      return sighand;
    }
    spin_unlock(&sighand->siglock);
    rcu_read_unlock();
    local_irq_restore(*flags);
  }
}

void unlock_task_sighand(task_struct* t, unsigned long* flags) {
  spin_unlock_irqrestore(&t->sighand->siglock, *flags);
}

// --- Flushing ---------------------------------------------------------------------------

void flush_sigqueue(sigpending* queue) {
  sigemptyset(&queue->signal);
  while (!list_empty(&queue->list)) {
    sigqueue* q = list_first_entry(&queue->list, sigqueue, list);
    list_del_init(&q->list);
    __sigqueue_free(q);
  }
}

namespace {

// Drops the queued signals of POSIX timers from a pending set; a signal stays pending
// while other entries of it remain.
void flush_timer_entries(sigpending* pending) {
  sigset_t retain;
  sigemptyset(&retain);
  sigqueue *q, *n;
  list_for_each_entry_safe(q, n, &pending->list, list) {
    int sig = q->info.si_signo;
    if (likely(q->info.si_code != SI_TIMER)) {
      sigaddset(&retain, sig);
    } else {
      sigdelset(&pending->signal, sig);
      list_del_init(&q->list);
      __sigqueue_free(q);
    }
  }
  sigorsets(&pending->signal, &pending->signal, &retain);
}

}  // namespace

void flush_itimer_signals() {
  task_struct* tsk = current;
  SpinLockIrqSave g(tsk->sighand->siglock);
  flush_timer_entries(&tsk->pending);
  flush_timer_entries(&tsk->signal->shared_pending);
}

void flush_signals(task_struct* t) {
  SpinLockIrqSave g(t->sighand->siglock);
  clear_ti_thread_flag(task_thread_info(t), TIF_SIGPENDING);
  flush_sigqueue(&t->pending);
  flush_sigqueue(&t->signal->shared_pending);
}

void ignore_signals(task_struct* t) {
  if (!t->sighand) return;
  for (k_sigaction& ka : t->sighand->action) ka.sa_handler = SIG_IGN;
  flush_signals(t);
}

void flush_signal_handlers(task_struct* t, int force_default) {
  for (k_sigaction& ka : t->sighand->action) {
    if (force_default || ka.sa_handler != SIG_IGN) ka.sa_handler = SIG_DFL;
    ka.sa_flags = 0;
    sigemptyset(&ka.sa_mask);
  }
}

void kernel_sigaction(int sig, u32 handler) {
  task_struct* t = current;
  SpinLockIrq g(t->sighand->siglock);
  t->sighand->action[sig - 1].sa_handler = handler;
  if (handler == SIG_IGN) {
    flush_one(&t->signal->shared_pending, sig);
    flush_one(&t->pending, sig);
    recalc_sigpending();
  }
}

int unhandled_signal(task_struct* tsk, int sig) {
  u32 handler = tsk->sighand->action[sig - 1].sa_handler;
  if (is_global_init(tsk)) return 1;
  if (handler != SIG_IGN && handler != SIG_DFL) return 0;
  return !tsk->ptrace;
}

// --- Sending ----------------------------------------------------------------------------

int __send_signal(int sig, siginfo* info, task_struct* t, bool group) {
  if (!prepare_signal(sig, t, info == SEND_SIG_FORCED)) return 0;
  sigpending* pending = group ? &t->signal->shared_pending : &t->pending;
  // Legacy signals are queued once.
  if (sig < SIGRTMIN && sigismember(&pending->signal, sig)) return 0;
  if (info != SEND_SIG_FORCED) {
    bool override_rlimit = sig < SIGRTMIN && (is_si_special(info) || info->si_code >= 0);
    sigqueue* q = __sigqueue_alloc(sig, t, GFP_ATOMIC, override_rlimit);
    if (q) {
      list_add_tail(&q->list, &pending->list);
      if (info == SEND_SIG_NOINFO) {
        q->info = user_info(sig, SI_USER);
        q->info.si_uid = current_real_uid_in(t);
      } else if (info == SEND_SIG_PRIV) {
        q->info = siginfo{};
        q->info.si_signo = sig;
        q->info.si_code = SI_KERNEL;
      } else {
        copy_siginfo(&q->info, info);
      }
    } else if (!is_si_special(info) && sig >= SIGRTMIN && info->si_code != SI_USER) {
      // A real-time signal with information must not be lost silently.
      return -EAGAIN;
    }
  }
  if (waitqueue_active(&t->sighand->signalfd_wqh)) wake_up(&t->sighand->signalfd_wqh);
  sigaddset(&pending->signal, sig);
  complete_signal(sig, t, group);
  return 0;
}

int do_send_sig_info(int sig, siginfo* info, task_struct* p, bool group) {
  unsigned long flags;
  if (!lock_task_sighand(p, &flags)) return -ESRCH;
  int ret = send_signal(sig, info, p, group);
  unlock_task_sighand(p, &flags);
  return ret;
}

int send_sig_info(int sig, siginfo* info, task_struct* p) {
  if (!valid_signal(sig)) return -EINVAL;
  return do_send_sig_info(sig, info, p, false);
}

int send_sig(int sig, task_struct* p, int priv) { return send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p); }

int force_sig_info(int sig, siginfo* info, task_struct* t) {
  unsigned long flags;
  spin_lock_irqsave(&t->sighand->siglock, flags);
  k_sigaction* action = &t->sighand->action[sig - 1];
  bool ignored = action->sa_handler == SIG_IGN;
  bool blocked = sigismember(&t->blocked, sig);
  if (blocked || ignored) {
    action->sa_handler = SIG_DFL;
    if (blocked) {
      sigdelset(&t->blocked, sig);
      recalc_sigpending_and_wake(t);
    }
  }
  if (action->sa_handler == SIG_DFL) t->signal->flags &= ~SIGNAL_UNKILLABLE;
  int ret = send_signal(sig, info, t, false);
  spin_unlock_irqrestore(&t->sighand->siglock, flags);
  return ret;
}

int force_sig(int sig, task_struct* p) { return force_sig_info(sig, SEND_SIG_PRIV, p); }

int force_sigsegv(int sig, task_struct* p) {
  if (sig == SIGSEGV) {
    unsigned long flags;
    spin_lock_irqsave(&p->sighand->siglock, flags);
    p->sighand->action[sig - 1].sa_handler = SIG_DFL;
    spin_unlock_irqrestore(&p->sighand->siglock, flags);
  }
  force_sig(SIGSEGV, p);
  return 0;
}

int check_kill_permission(int sig, siginfo* info, task_struct* t) {
  if (!valid_signal(sig)) return -EINVAL;
  if (!si_fromuser(info)) return 0;
  if (same_thread_group(current, t)) return 0;
  rcu_read_lock();
  bool ok = kill_ok_by_cred(t);
  rcu_read_unlock();
  if (ok) return 0;
  if (sig != SIGCONT) return -EPERM;
  pid* sid = task_session(t);
  if (sid && sid != task_session(current)) return -EPERM;
  return 0;
}

int __group_send_sig_info(int sig, siginfo* info, task_struct* p) { return send_signal(sig, info, p, true); }

int group_send_sig_info(int sig, siginfo* info, task_struct* p) {
  rcu_read_lock();
  int ret = check_kill_permission(sig, info, p);
  rcu_read_unlock();
  if (!ret && sig) ret = do_send_sig_info(sig, info, p, true);
  return ret;
}

int kill_pid_info(int sig, siginfo* info, pid* pid) {
  for (;;) {
    rcu_read_lock();
    task_struct* p = pid_task(pid, PIDTYPE_PID);
    int error = -ESRCH;
    if (p) error = group_send_sig_info(sig, info, p);
    rcu_read_unlock();
    // The task lost its action table in between: look again.
    if (likely(!p || error != -ESRCH)) return error;
  }
}

int kill_pid(pid* pid, int sig, int priv) { return kill_pid_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid); }

int kill_proc_info(int sig, siginfo* info, int nr) {
  rcu_read_lock();
  int error = kill_pid_info(sig, info, find_vpid(nr));
  rcu_read_unlock();
  return error;
}

int __kill_pgrp_info(int sig, siginfo* info, pid* pgrp) {
  if (!pgrp) return -ESRCH;
  bool success = false;
  int retval = -ESRCH;
  hlist_node* n;
  for (n = pgrp->tasks[PIDTYPE_PGID].first; n; n = n->next) {
    task_struct* p = hlist_entry(n, task_struct, pids[PIDTYPE_PGID].node);
    int err = group_send_sig_info(sig, info, p);
    success |= !err;
    retval = err;
  }
  return success ? 0 : retval;
}

int kill_pgrp(pid* pgrp, int sig, int priv) {
  ReadLockGuard g(tasklist_lock);
  return __kill_pgrp_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pgrp);
}

int kill_pid_info_as_cred(int sig, siginfo* info, pid* pid, const cred* c) {
  if (!valid_signal(sig)) return -EINVAL;
  rcu_read_lock();
  int ret = -ESRCH;
  task_struct* p = pid_task(pid, PIDTYPE_PID);
  if (p) {
    const cred* pcred = __task_cred(p);
    if (si_fromuser(info) && !uid_eq(c->euid, pcred->suid) && !uid_eq(c->euid, pcred->uid) &&
        !uid_eq(c->uid, pcred->suid) && !uid_eq(c->uid, pcred->uid)) {
      ret = -EPERM;
    } else if (sig) {
      unsigned long flags;
      if (lock_task_sighand(p, &flags)) {
        ret = __send_signal(sig, info, p, true);
        unlock_task_sighand(p, &flags);
      } else {
        ret = -ESRCH;
      }
    } else {
      ret = 0;
    }
  }
  rcu_read_unlock();
  return ret;
}

int zap_other_threads(task_struct* p) {
  int count = 0;
  p->signal->group_stop_count = 0;
  for (task_struct* t = next_thread(p); t != p; t = next_thread(t)) {
    task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
    count++;
    if (t->exit_state) continue;
    sigaddset(&t->pending.signal, SIGKILL);
    signal_wake_up(t, true);
  }
  return count;
}

// --- Timer-owned entries ------------------------------------------------------------------

sigqueue* sigqueue_alloc() {
  sigqueue* q = __sigqueue_alloc(-1, current, GFP_KERNEL, false);
  if (q) q->flags |= SIGQUEUE_PREALLOC;
  return q;
}

void sigqueue_free(sigqueue* q) {
  spinlock_t* lock = &current->sighand->siglock;
  unsigned long flags;
  spin_lock_irqsave(lock, flags);
  q->flags &= ~SIGQUEUE_PREALLOC;
  bool unqueued = list_empty(&q->list);
  if (!unqueued) q = nullptr;  // freed when taken off its queue
  spin_unlock_irqrestore(lock, flags);
  if (q) __sigqueue_free(q);
}

int send_sigqueue(sigqueue* q, task_struct* t, bool group) {
  int sig = q->info.si_signo;
  unsigned long flags;
  if (!lock_task_sighand(t, &flags)) return -1;
  int ret = 1;
  if (prepare_signal(sig, t, false)) {
    ret = 0;
    if (unlikely(!list_empty(&q->list))) {
      BUG_ON(q->info.si_code != SI_TIMER);
      q->info.si_overrun++;
    } else {
      q->info.si_overrun = 0;
      if (waitqueue_active(&t->sighand->signalfd_wqh)) wake_up(&t->sighand->signalfd_wqh);
      sigpending* pending = group ? &t->signal->shared_pending : &t->pending;
      list_add_tail(&q->list, &pending->list);
      sigaddset(&pending->signal, sig);
      complete_signal(sig, t, group);
    }
  }
  unlock_task_sighand(t, &flags);
  return ret;
}

// --- Parent notices -----------------------------------------------------------------------

bool do_notify_parent(task_struct* tsk, int sig) {
  BUG_ON(sig == -1);
  BUG_ON(task_is_stopped_or_traced(tsk));
  BUG_ON(!tsk->ptrace && (tsk->group_leader != tsk || !thread_group_empty(tsk)));
  // A parent that executed a new program since gets SIGCHLD whatever was asked.
  if (sig != SIGCHLD && tsk->parent_exec_id != tsk->parent->self_exec_id) sig = SIGCHLD;

  siginfo info{};
  info.si_signo = sig;
  rcu_read_lock();
  info.si_pid = task_pid_nr(tsk);
  info.si_uid = from_kuid_munged(__task_cred(tsk->parent)->user_ns, __task_cred(tsk)->uid);
  rcu_read_unlock();
  info.si_utime = static_cast<int>(jiffies_to_clock_t(tsk->utime + tsk->signal->utime));
  info.si_stime = static_cast<int>(jiffies_to_clock_t(tsk->stime + tsk->signal->stime));
  info.si_status = tsk->exit_code & 0x7F;
  if (tsk->exit_code & 0x80) {
    info.si_code = CLD_DUMPED;
  } else if (tsk->exit_code & 0x7F) {
    info.si_code = CLD_KILLED;
  } else {
    info.si_code = CLD_EXITED;
    info.si_status = tsk->exit_code >> 8;
  }

  bool autoreap = false;
  sighand_struct* psig = tsk->parent->sighand;
  unsigned long flags = 0;
  if (psig) spin_lock_irqsave(&psig->siglock, flags);
  if (psig && !tsk->ptrace && sig == SIGCHLD) {
    const k_sigaction& ka = psig->action[SIGCHLD - 1];
    if (ka.sa_handler == SIG_IGN || (ka.sa_flags & SA_NOCLDWAIT)) {
      // Nobody will wait: the child goes at once (a handler still gets SIGCHLD).
      autoreap = true;
      if (ka.sa_handler == SIG_IGN) sig = 0;
    }
  }
  if (psig && valid_signal(sig) && sig) __group_send_sig_info(sig, &info, tsk->parent);
  __wake_up_parent(tsk, tsk->parent);
  if (psig) spin_unlock_irqrestore(&psig->siglock, flags);
  return autoreap;
}

void do_notify_parent_cldstop(task_struct* tsk, bool for_ptracer, int why) {
  task_struct* parent;
  if (for_ptracer) {
    parent = tsk->parent;
  } else {
    tsk = tsk->group_leader;
    parent = tsk->real_parent;
  }
  siginfo info{};
  info.si_signo = SIGCHLD;
  rcu_read_lock();
  info.si_pid = task_pid_nr(tsk);
  info.si_uid = from_kuid_munged(__task_cred(parent)->user_ns, __task_cred(tsk)->uid);
  rcu_read_unlock();
  info.si_utime = static_cast<int>(jiffies_to_clock_t(tsk->utime));
  info.si_stime = static_cast<int>(jiffies_to_clock_t(tsk->stime));
  info.si_code = why;
  if (why == CLD_CONTINUED)
    info.si_status = SIGCONT;
  else if (why == CLD_STOPPED)
    info.si_status = tsk->signal->group_exit_code & 0x7F;
  else
    info.si_status = tsk->exit_code & 0x7F;

  sighand_struct* sighand = parent->sighand;
  if (!sighand) return __wake_up_parent(tsk, parent);
  SpinLockIrqSave g(sighand->siglock);
  const k_sigaction& ka = sighand->action[SIGCHLD - 1];
  if (ka.sa_handler != SIG_IGN && !(ka.sa_flags & SA_NOCLDSTOP)) __group_send_sig_info(SIGCHLD, &info, parent);
  __wake_up_parent(tsk, parent);
}

void exit_signals(task_struct* tsk) {
  if (thread_group_empty(tsk) || signal_group_exit(tsk->signal)) {
    tsk->flags |= PF_EXITING;
    return;
  }
  int group_stop = 0;
  {
    SpinLockIrq g(tsk->sighand->siglock);
    tsk->flags |= PF_EXITING;
    if (signal_pending(tsk)) {
      sigset_t unblocked = tsk->blocked;
      signotset(&unblocked);
      retarget_shared_pending(tsk, &unblocked);
      if ((tsk->jobctl & JOBCTL_STOP_PENDING) && task_participate_group_stop(tsk)) group_stop = CLD_STOPPED;
    }
  }
  if (unlikely(group_stop)) {
    ReadLockGuard g(tasklist_lock);
    do_notify_parent_cldstop(tsk, false, group_stop);
  }
}

// --- Taking signals -----------------------------------------------------------------------

namespace {

int next_signal(const sigpending* pending, const sigset_t* mask) {
  unsigned long x = pending->signal.sig[0] & ~mask->sig[0];
  if (x) {
    if (x & SIG_SYNCHRONOUS_MASK) x &= SIG_SYNCHRONOUS_MASK;
    return __builtin_ctzl(x) + 1;
  }
  for (unsigned i = 1; i < SIGSET_WORDS; i++) {
    x = pending->signal.sig[i] & ~mask->sig[i];
    if (x) return static_cast<int>(i * SIGSET_BITS_PER_WORD) + __builtin_ctzl(x) + 1;
  }
  return 0;
}

void collect_signal(int sig, sigpending* list, siginfo* info) {
  sigqueue* first = nullptr;
  sigqueue* q;
  bool second = false;
  list_for_each_entry(q, &list->list, list) {
    if (q->info.si_signo == sig) {
      if (first) {
        second = true;
        break;
      }
      first = q;
    }
  }
  if (!second) sigdelset(&list->signal, sig);
  if (first) {
    list_del_init(&first->list);
    copy_siginfo(info, &first->info);
    __sigqueue_free(first);
  } else {
    *info = siginfo{};
    info->si_signo = sig;
    info->si_code = SI_USER;
  }
}

int __dequeue_signal(sigpending* pending, sigset_t* mask, siginfo* info) {
  int sig = next_signal(pending, mask);
  if (sig) collect_signal(sig, pending, info);
  return sig;
}

// Starts or joins a group stop (signr 0: join one in progress); true when the task
// stopped, with siglock released.
bool do_signal_stop(int signr) {
  signal_struct* sig = current->signal;
  if (!(current->jobctl & JOBCTL_STOP_PENDING)) {
    unsigned long gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
    WARN_ON(signr & ~static_cast<int>(JOBCTL_STOP_SIGMASK));
    if (!(current->jobctl & JOBCTL_STOP_DEQUEUED) || unlikely(signal_group_exit(sig))) return false;
    if (!(sig->flags & SIGNAL_STOP_STOPPED)) sig->group_exit_code = signr;
    sig->group_stop_count = 0;
    if (task_set_jobctl_pending(current, static_cast<unsigned long>(signr) | gstop)) sig->group_stop_count++;
    for (task_struct* t = next_thread(current); t != current; t = next_thread(t)) {
      if (!task_is_stopped(t) && task_set_jobctl_pending(t, static_cast<unsigned long>(signr) | gstop)) {
        sig->group_stop_count++;
        signal_wake_up(t, false);
      }
    }
  }
  // Tracing stops are the tracer's (its stand-in stops traced tasks itself): a traced
  // task takes part in group stops as any other.
  int notify = task_participate_group_stop(current) ? CLD_STOPPED : 0;
  __set_current_state(TASK_STOPPED);
  spin_unlock_irq(&current->sighand->siglock);
  if (notify) {
    ReadLockGuard g(tasklist_lock);
    do_notify_parent_cldstop(current, false, notify);
  }
  schedule();
  return true;
}

// Whether the next signal the task would take has a default action that stops or ends
// it.
bool default_would_end_or_stop(task_struct* tsk) {
  int sig = next_signal(&tsk->pending, &tsk->blocked);
  if (!sig) sig = next_signal(&tsk->signal->shared_pending, &tsk->blocked);
  return sig && tsk->sighand->action[sig - 1].sa_handler == SIG_DFL && !sig_kernel_ignore(sig);
}

}  // namespace

int dequeue_signal(task_struct* tsk, sigset_t* mask, siginfo* info) {
  int signr = __dequeue_signal(&tsk->pending, mask, info);
  if (!signr) signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info);
  recalc_sigpending();
  if (!signr) return 0;
  if (unlikely(sig_kernel_stop(signr))) current->jobctl |= JOBCTL_STOP_DEQUEUED;
  if (info->si_code == SI_TIMER && info->si_sys_private) {
    // A periodic timer's signal: the timer is re-armed now, outside the signal lock.
    spin_unlock(&tsk->sighand->siglock);
    do_schedule_next_timer(info);
    spin_lock(&tsk->sighand->siglock);
  }
  return signr;
}

int get_signal(ksignal* ksig) {
  sighand_struct* sighand = current->sighand;
  signal_struct* signal = current->signal;
  int signr;
  if (unlikely(current->task_works)) task_work_run();

relock:
  spin_lock_irq(&sighand->siglock);
  if (unlikely(signal->flags & SIGNAL_CLD_MASK)) {
    int why = (signal->flags & SIGNAL_STOP_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
    signal->flags &= ~SIGNAL_CLD_MASK;
    spin_unlock_irq(&sighand->siglock);
    {
      ReadLockGuard g(tasklist_lock);
      do_notify_parent_cldstop(current, false, why);
    }
    goto relock;
  }

  for (;;) {
    if (unlikely(current->jobctl & JOBCTL_STOP_PENDING) && do_signal_stop(0)) goto relock;
    if (unlikely(current->jobctl & JOBCTL_TRAP_MASK)) {
      // No tracer takes traps here: the request is dropped.
      task_clear_jobctl_pending(current, JOBCTL_TRAP_MASK);
      continue;
    }
    if (unlikely(!current->sched_class) && default_would_end_or_stop(current)) {
      // A task outside the scheduler (a test's own) has nothing to switch to and cannot
      // stop or die here: such a signal stays queued, and the flag is dropped so that
      // the way back to user mode does not come back for it.
      clear_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
      signr = 0;
      break;
    }
    signr = dequeue_signal(current, &current->blocked, &ksig->info);
    if (!signr) break;
    k_sigaction* ka = &sighand->action[signr - 1];
    if (ka->sa_handler == SIG_IGN) continue;
    if (ka->sa_handler != SIG_DFL) {
      ksig->ka = *ka;
      if (ka->sa_flags & SA_RESETHAND) ka->sa_handler = SIG_DFL;
      break;
    }
    if (sig_kernel_ignore(signr)) continue;
    // Process 1 ignores what it does not handle, but for the two kernel-only signals.
    if (unlikely(signal->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr)) continue;
    if (sig_kernel_stop(signr)) {
      if (signr != SIGSTOP) {
        spin_unlock_irq(&sighand->siglock);
        // An orphaned process group takes no terminal stops.
        if (is_current_pgrp_orphaned()) goto relock;
        spin_lock_irq(&sighand->siglock);
      }
      if (likely(do_signal_stop(ksig->info.si_signo))) goto relock;
      continue;
    }
    spin_unlock_irq(&sighand->siglock);
    current->flags |= PF_SIGNALED;
    if (sig_kernel_coredump(signr)) {
      if (print_fatal_signals) {
        pr_info("potentially unexpected fatal signal %d.\n", ksig->info.si_signo);
        if (current->mm) show_regs(current_user_frame());
      }
      // Core dumps are written by the executable formats' code.
    }
    do_group_exit(ksig->info.si_signo);
  }
  spin_unlock_irq(&sighand->siglock);
  ksig->sig = signr;
  return signr > 0;
}

void signal_setup_done(int failed, ksignal* ksig, int stepping) {
  if (failed) {
    force_sigsegv(ksig->sig, current);
    return;
  }
  clear_ti_thread_flag(current_thread_info(), TIF_RESTORE_SIGMASK);
  sigset_t blocked;
  sigorsets(&blocked, &current->blocked, &ksig->ka.sa_mask);
  if (!(ksig->ka.sa_flags & SA_NODEFER)) sigaddset(&blocked, ksig->sig);
  set_current_blocked(&blocked);
  if (stepping) ptrace_notify(SIGTRAP);
}

void __set_current_blocked(const sigset_t* newset) {
  task_struct* tsk = current;
  if (sigequalsets(&tsk->blocked, newset)) return;
  SpinLockIrq g(tsk->sighand->siglock);
  __set_task_blocked(tsk, newset);
}

void set_current_blocked(sigset_t* newset) {
  sigdelsetmask(newset, SIG_KERNEL_ONLY_MASK);
  __set_current_blocked(newset);
}

int sigprocmask(int how, sigset_t* set, sigset_t* oldset) {
  task_struct* tsk = current;
  if (oldset) *oldset = tsk->blocked;
  sigset_t newset;
  switch (how) {
    case SIG_BLOCK:
      sigorsets(&newset, &tsk->blocked, set);
      break;
    case SIG_UNBLOCK:
      sigandnsets(&newset, &tsk->blocked, set);
      break;
    case SIG_SETMASK:
      newset = *set;
      break;
    default:
      return -EINVAL;
  }
  __set_current_blocked(&newset);
  return 0;
}

int do_sigaction(int sig, const k_sigaction* act, k_sigaction* oact) {
  task_struct* p = current;
  if (sig < 1 || !valid_signal(sig) || (act && sig_kernel_only(sig))) return -EINVAL;
  k_sigaction* k = &p->sighand->action[sig - 1];
  SpinLockIrq g(p->sighand->siglock);
  if (oact) *oact = *k;
  if (act) {
    *k = *act;
    sigdelsetmask(&k->sa_mask, SIG_KERNEL_ONLY_MASK);
    // Ignoring a signal discards it wherever it is queued, blocked or not.
    if (sig_handler_ignored(sig_handler(p, sig), sig)) {
      flush_one(&p->signal->shared_pending, sig);
      task_struct* t;
      for_each_thread(p, t) flush_one(&t->pending, sig);
    }
  }
  return 0;
}

int do_sigtimedwait(const sigset_t* which, siginfo* info, const timespec* ts) {
  ktime_t to = KTIME_MAX;
  if (ts) {
    // Negative nanoseconds are as meaningless as too many.
    if (ts->tv_sec < 0 || ts->tv_nsec < 0 || ts->tv_nsec > 999999999) return -EINVAL;
    to = static_cast<ktime_t>(ts->tv_sec) * NSEC_PER_SEC + ts->tv_nsec;
  }
  task_struct* tsk = current;
  sigset_t mask = *which;
  sigdelsetmask(&mask, SIG_KERNEL_ONLY_MASK);
  signotset(&mask);
  int ret = 0;
  spin_lock_irq(&tsk->sighand->siglock);
  int sig = dequeue_signal(tsk, &mask, info);
  if (!sig && to) {
    tsk->real_blocked = tsk->blocked;
    sigandsets(&tsk->blocked, &tsk->blocked, &mask);
    recalc_sigpending();
    spin_unlock_irq(&tsk->sighand->siglock);
    __set_current_state(TASK_INTERRUPTIBLE);
    if (ts) {
      ktime_t expires = ktime_add_safe(ktime_get(), to);
      ret = schedule_hrtimeout_range(&expires, 0, HRTIMER_MODE_ABS);
    } else {
      ret = schedule_hrtimeout_range(nullptr, 0, HRTIMER_MODE_ABS);
    }
    __set_current_state(TASK_RUNNING);
    spin_lock_irq(&tsk->sighand->siglock);
    __set_task_blocked(tsk, &tsk->real_blocked);
    sigemptyset(&tsk->real_blocked);
    sig = dequeue_signal(tsk, &mask, info);
  }
  spin_unlock_irq(&tsk->sighand->siglock);
  if (sig) return sig;
  return ret ? -EINTR : -EAGAIN;
}

int copy_siginfo_to_user(void __user* to, const siginfo* from) {
  if (!access_ok(VERIFY_WRITE, to, sizeof(siginfo))) return -EFAULT;
  if (from->si_code < 0) return __copy_to_user(to, from, sizeof(siginfo)) ? -EFAULT : 0;
  // The common words, then the class's fields; the rest of the record is not written.
  const u32* f = reinterpret_cast<const u32*>(from);
  u32 w[8] = {};
  w[0] = static_cast<u32>(from->si_signo);
  w[1] = static_cast<u32>(static_cast<s32>(static_cast<s16>(from->si_code & 0xFFFF)));
  w[2] = static_cast<u32>(from->si_errno);
  unsigned n;
  switch (from->si_code & __SI_MASK) {
    case __SI_TIMER:
    case __SI_RT:
    case __SI_MESGQ:
    case __SI_SYS:
      n = 6;
      break;
    case __SI_CHLD:
      n = 8;
      break;
    case __SI_FAULT:
      w[3] = f[3];
      n = 4;
      if (from->si_signo == SIGBUS && (from->si_code == BUS_MCEERR_AR || from->si_code == BUS_MCEERR_AO)) {
        w[4] = static_cast<u16>(from->si_addr_lsb);
        n = 5;
      } else if (from->si_signo == SIGSEGV && from->si_code == SEGV_BNDERR) {
        w[5] = f[5];
        w[6] = f[6];
        n = 7;
      } else if (from->si_signo == SIGSEGV && from->si_code == SEGV_PKUERR) {
        w[5] = f[5];
        n = 6;
      }
      return __copy_to_user(to, w, n * 4) ? -EFAULT : 0;
    default:  // kill, poll and the rest: the two words at 12 and 16
      n = 5;
      break;
  }
  for (unsigned i = 3; i < n; i++) w[i] = f[i];
  return __copy_to_user(to, w, n * 4) ? -EFAULT : 0;
}

// --- Alternate stack -----------------------------------------------------------------------

bool on_sig_stack(unsigned long sp) {
  const task_struct* p = current;
  // A stack that disarms itself is left when a frame is built on it: never "on" it.
  if (p->sas_ss_flags & SS_AUTODISARM) return false;
  return sp > p->sas_ss_sp && sp - p->sas_ss_sp <= p->sas_ss_size;
}

u32 sas_ss_flags(unsigned long sp) {
  if (!current->sas_ss_size) return SS_DISABLE;
  return on_sig_stack(sp) ? SS_ONSTACK : 0;
}

int do_sigaltstack(const void __user* uss, void __user* uoss, unsigned long sp) {
  task_struct* p = current;
  u32 old[3] = {p->sas_ss_sp, p->sas_ss_size, sas_ss_flags(sp) | (p->sas_ss_flags & SS_AUTODISARM)};
  if (uss) {
    u32 desc[3];
    if (!access_ok(VERIFY_READ, uss, sizeof(desc)) || __copy_from_user(desc, uss, sizeof(desc))) return -EFAULT;
    if (on_sig_stack(sp)) return -EPERM;
    u32 mode = desc[2] & ~SS_AUTODISARM;
    if (mode != 0 && mode != SS_ONSTACK && mode != SS_DISABLE) return -EINVAL;
    if (mode == SS_DISABLE) {
      desc[0] = desc[1] = 0;
    } else if (desc[1] < MINSIGSTKSZ) {
      return -ENOMEM;
    }
    p->sas_ss_sp = desc[0];
    p->sas_ss_size = desc[1];
    p->sas_ss_flags = desc[2];
  }
  if (uoss) {
    if (!access_ok(VERIFY_WRITE, uoss, sizeof(old)) || __copy_to_user(uoss, old, sizeof(old))) return -EFAULT;
  }
  return 0;
}

int __save_altstack(void __user* uss, unsigned long sp) {
  task_struct* p = current;
  u32 desc[3] = {p->sas_ss_sp, p->sas_ss_size, sas_ss_flags(sp) | (p->sas_ss_flags & SS_AUTODISARM)};
  if (__copy_to_user(uss, desc, sizeof(desc))) return -EFAULT;
  if (p->sas_ss_flags & SS_AUTODISARM) {
    p->sas_ss_sp = 0;
    p->sas_ss_size = 0;
    p->sas_ss_flags = SS_DISABLE;
  }
  return 0;
}

int restore_altstack(const void __user* uss) {
  int err = do_sigaltstack(uss, nullptr, current_user_frame()->regs[29]);
  return err == -EFAULT ? err : 0;
}

long do_no_restart_syscall(restart_block*) { return -EINTR; }

// --- System calls ------------------------------------------------------------------------

namespace {

// kill with pid -1: every process but process 1 and the caller's own group.
int kill_something_info(int sig, siginfo* info, int pid) {
  if (pid > 0) return kill_proc_info(sig, info, pid);
  // The group number of a pid below -1 is its negation; INT_MIN has none.
  if (pid == static_cast<int>(0x80000000u)) return -ESRCH;
  ReadLockGuard g(tasklist_lock);
  if (pid != -1) return __kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : task_pgrp(current));
  int retval = 0, count = 0;
  task_struct* p;
  for_each_process(p) {
    if (task_pid_vnr(p) > 1 && !same_thread_group(p, current)) {
      int err = group_send_sig_info(sig, info, p);
      ++count;
      if (err != -EPERM) retval = err;
    }
  }
  return count ? retval : -ESRCH;
}

int do_send_specific(int tgid, int pid, int sig, siginfo* info) {
  int error = -ESRCH;
  rcu_read_lock();
  task_struct* p = find_task_by_vpid(pid);
  if (p && (tgid <= 0 || task_tgid_vnr(p) == tgid)) {
    error = check_kill_permission(sig, info, p);
    if (!error && sig) {
      error = do_send_sig_info(sig, info, p, false);
      // The target went away in between: as if it had taken the signal and died.
      if (unlikely(error == -ESRCH)) error = 0;
    }
  }
  rcu_read_unlock();
  return error;
}

int do_tkill(int tgid, int pid, int sig) {
  siginfo info = user_info(sig, SI_TKILL);
  return do_send_specific(tgid, pid, sig, &info);
}

long copy_user_info(siginfo* info, siginfo __user* uinfo) {
  if (!access_ok(VERIFY_READ, uinfo, sizeof(siginfo)) || __copy_from_user(info, uinfo, sizeof(siginfo)))
    return -EFAULT;
  return 0;
}

}  // namespace

long sys_kill(int pid, int sig) {
  siginfo info = user_info(sig, SI_USER);
  return kill_something_info(sig, &info, pid);
}

long sys_tkill(int pid, int sig) {
  if (pid <= 0) return -EINVAL;
  return do_tkill(0, pid, sig);
}

long sys_tgkill(int tgid, int pid, int sig) {
  if (pid <= 0 || tgid <= 0) return -EINVAL;
  return do_tkill(tgid, pid, sig);
}

long sys_rt_sigqueueinfo(int pid, int sig, siginfo __user* uinfo) {
  siginfo info;
  if (copy_user_info(&info, uinfo)) return -EFAULT;
  // Information that claims to come from the kernel or from tkill is only the
  // caller's to send to itself.
  if ((info.si_code >= 0 || info.si_code == SI_TKILL) && task_pid_vnr(current) != pid) return -EPERM;
  info.si_signo = sig;
  return kill_proc_info(sig, &info, pid);
}

long sys_rt_tgsigqueueinfo(int tgid, int pid, int sig, siginfo __user* uinfo) {
  siginfo info;
  if (copy_user_info(&info, uinfo)) return -EFAULT;
  if (pid <= 0 || tgid <= 0) return -EINVAL;
  if ((info.si_code >= 0 || info.si_code == SI_TKILL) && task_pid_vnr(current) != pid) return -EPERM;
  info.si_signo = sig;
  return do_send_specific(tgid, pid, sig, &info);
}

long sys_rt_sigaction(int sig, const k_sigaction __user* act, k_sigaction __user* oact, size_t sigsetsize) {
  if (sigsetsize != sizeof(sigset_t)) return -EINVAL;
  k_sigaction new_ka, old_ka;
  if (act && (!access_ok(VERIFY_READ, act, sizeof new_ka) || __copy_from_user(&new_ka, act, sizeof new_ka)))
    return -EFAULT;
  int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
  if (!ret && oact && (!access_ok(VERIFY_WRITE, oact, sizeof old_ka) || __copy_to_user(oact, &old_ka, sizeof old_ka)))
    return -EFAULT;
  return ret;
}

long sys_rt_sigprocmask(int how, sigset_t __user* nset, sigset_t __user* oset, size_t sigsetsize) {
  if (sigsetsize != sizeof(sigset_t)) return -EINVAL;
  sigset_t old_set = current->blocked;
  if (nset) {
    sigset_t new_set;
    if (!access_ok(VERIFY_READ, nset, sizeof new_set) || __copy_from_user(&new_set, nset, sizeof new_set))
      return -EFAULT;
    sigdelsetmask(&new_set, SIG_KERNEL_ONLY_MASK);
    int error = sigprocmask(how, &new_set, nullptr);
    if (error) return error;
  }
  if (oset && (!access_ok(VERIFY_WRITE, oset, sizeof old_set) || __copy_to_user(oset, &old_set, sizeof old_set)))
    return -EFAULT;
  return 0;
}

long sys_sigprocmask(int how, unsigned long __user* nset, unsigned long __user* oset) {
  unsigned long old_set = current->blocked.sig[0];
  if (nset) {
    unsigned long w;
    if (!access_ok(VERIFY_READ, nset, 4) || __copy_from_user(&w, nset, 4)) return -EFAULT;
    w &= ~SIG_KERNEL_ONLY_MASK;
    sigset_t new_blocked = current->blocked;
    switch (how) {
      case SIG_BLOCK:
        new_blocked.sig[0] |= w;
        break;
      case SIG_UNBLOCK:
        new_blocked.sig[0] &= ~w;
        break;
      case SIG_SETMASK:
        new_blocked.sig[0] = w;
        break;
      default:
        return -EINVAL;
    }
    set_current_blocked(&new_blocked);
  }
  if (oset && (!access_ok(VERIFY_WRITE, oset, 4) || __copy_to_user(oset, &old_set, 4))) return -EFAULT;
  return 0;
}

namespace {
long do_sigpending(void __user* set, size_t size) {
  if (size > sizeof(sigset_t)) return -EINVAL;
  sigset_t pending;
  {
    SpinLockIrq g(current->sighand->siglock);
    sigorsets(&pending, &current->pending.signal, &current->signal->shared_pending.signal);
  }
  sigandsets(&pending, &current->blocked, &pending);
  if (!access_ok(VERIFY_WRITE, set, size) || __copy_to_user(set, &pending, size)) return -EFAULT;
  return 0;
}

long sigsuspend(sigset_t* set) {
  current->saved_sigmask = current->blocked;
  set_current_blocked(set);
  while (!signal_pending(current)) {
    __set_current_state(TASK_INTERRUPTIBLE);
    schedule();
  }
  set_ti_thread_flag(current_thread_info(), TIF_RESTORE_SIGMASK);
  return -ERESTARTNOHAND;
}
}  // namespace

long sys_rt_sigpending(sigset_t __user* uset, size_t sigsetsize) { return do_sigpending(uset, sigsetsize); }

long sys_sigpending(unsigned long __user* uset) { return do_sigpending(uset, 4); }

long sys_rt_sigtimedwait(const sigset_t __user* uthese, siginfo __user* uinfo, const timespec __user* uts,
                         size_t sigsetsize) {
  if (sigsetsize != sizeof(sigset_t)) return -EINVAL;
  sigset_t these;
  if (!access_ok(VERIFY_READ, uthese, sizeof these) || __copy_from_user(&these, uthese, sizeof these))
    return -EFAULT;
  timespec ts;
  if (uts && (!access_ok(VERIFY_READ, uts, sizeof ts) || __copy_from_user(&ts, uts, sizeof ts))) return -EFAULT;
  siginfo info;
  long ret = do_sigtimedwait(&these, &info, uts ? &ts : nullptr);
  if (ret > 0 && uinfo && copy_siginfo_to_user(uinfo, &info)) ret = -EFAULT;
  return ret;
}

long sys_pause() {
  while (!signal_pending(current)) {
    __set_current_state(TASK_INTERRUPTIBLE);
    schedule();
  }
  return -ERESTARTNOHAND;
}

long sys_rt_sigsuspend(sigset_t __user* unewset, size_t sigsetsize) {
  if (sigsetsize != sizeof(sigset_t)) return -EINVAL;
  sigset_t newset;
  if (!access_ok(VERIFY_READ, unewset, sizeof newset) || __copy_from_user(&newset, unewset, sizeof newset))
    return -EFAULT;
  return sigsuspend(&newset);
}

long sys_sigaltstack(const void __user* uss, void __user* uoss) {
  return do_sigaltstack(uss, uoss, current_user_frame()->regs[29]);
}

long sys_sgetmask() { return static_cast<long>(current->blocked.sig[0]); }

long sys_ssetmask(int newmask) {
  long old = static_cast<long>(current->blocked.sig[0]);
  sigset_t newset{};
  newset.sig[0] = static_cast<unsigned long>(newmask);
  set_current_blocked(&newset);
  return old;
}

}  // namespace krevo
