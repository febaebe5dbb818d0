// Ending tasks and waiting for them: do_exit gives up the task's resources in a fixed
// order, hands its children to a new parent, tells its own parent and becomes a zombie
// (or is released at once when nobody will wait for it); do_group_exit ends a whole
// thread group; the wait calls report exits, stops and continues and reap zombies through
// release_task, whose record goes one grace period later.
#include <krevo/completion.h>
#include <krevo/cred.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs_struct.h>
#include <krevo/hardirq.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/nsproxy.h>
#include <krevo/pipe_fs_i.h>
#include <krevo/posix-timers.h>
#include <krevo/pid.h>
#include <krevo/printk.h>
#include <krevo/proc_fs.h>
#include <krevo/rculist.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/task.h>
#include <krevo/tty.h>
#include <krevo/wait.h>
#include "asm/processor.h"
#include "asm/uaccess.h"

namespace krevo {

namespace {

// A checked 32-bit store to user memory: 0 or -EFAULT.
template <typename T>
int put_user32(T value, void __user* to) {
  static_assert(sizeof(T) == 4);
  if (!access_ok(VERIFY_WRITE, to, 4)) return -EFAULT;
  return __put_user(value, to) ? -EFAULT : 0;
}

void delayed_put_task_struct(rcu_head* rhp) {
  task_struct* tsk = container_of(rhp, task_struct, rcu);
  put_task_struct(tsk);
}

// Unlinks the task from its record lists; called under the write side of tasklist_lock.
void __unhash_process(task_struct* p, bool group_dead) {
  nr_threads--;
  detach_pid(p, PIDTYPE_PID);
  if (group_dead) {
    detach_pid(p, PIDTYPE_PGID);
    detach_pid(p, PIDTYPE_SID);
    list_del_rcu(&p->tasks);
    list_del_init(&p->sibling);
    process_counts.mine()--;
  }
  list_del_rcu(&p->thread_group);
  list_del_rcu(&p->thread_node);
}

// The task's part of its group's signal record and its signal actions; tasklist_lock
// held for writing.
void __exit_signal(task_struct* tsk) {
  signal_struct* sig = tsk->signal;
  bool group_dead = thread_group_leader(tsk);
  sighand_struct* sighand = tsk->sighand;
  tty_struct* tty = nullptr;
  {
    SpinLockGuard g(sighand->siglock);
    if (group_dead) {
      tty = sig->tty;
      sig->tty = nullptr;
    } else {
      // An exec waiting for the other threads counts this one.
      if (sig->notify_count > 0 && !--sig->notify_count) wake_up_process(sig->group_exit_task);
      if (tsk == sig->curr_target) sig->curr_target = list_entry(tsk->thread_group.next, task_struct, thread_group);
    }
    write_seqcount_begin(&sig->stats_seq);
    sig->utime += tsk->utime;
    sig->stime += tsk->stime;
    sig->gtime += tsk->gtime;
    sig->nvcsw += tsk->nvcsw;
    sig->nivcsw += tsk->nivcsw;
    sig->nr_threads--;
    __unhash_process(tsk, group_dead);
    write_seqcount_end(&sig->stats_seq);
    flush_sigqueue(&tsk->pending);
    tsk->sighand = nullptr;
  }
  __cleanup_sighand(sighand);
  clear_ti_thread_flag(task_thread_info(tsk), TIF_SIGPENDING);
  if (group_dead) {
    flush_sigqueue(&sig->shared_pending);
    tty_kref_put(tty);
  }
}

// --- Orphaned process groups ---------------------------------------------------------------

template <typename Fn>
void for_each_in_pgrp(pid* pgrp, Fn fn) {
  if (!pgrp) return;
  for (hlist_node* n = pgrp->tasks[PIDTYPE_PGID].first; n; n = n->next)
    if (!fn(hlist_entry(n, task_struct, pids[PIDTYPE_PGID].node))) return;
}

// A group is orphaned when no member (other than ignored) has a parent in another group
// of the same session.
bool will_become_orphaned_pgrp(pid* pgrp, task_struct* ignored_task) {
  bool orphaned = true;
  for_each_in_pgrp(pgrp, [&](task_struct* p) {
    if (p == ignored_task || (p->exit_state && thread_group_empty(p)) || is_global_init(p->real_parent))
      return true;
    if (task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p)) {
      orphaned = false;
      return false;
    }
    return true;
  });
  return orphaned;
}

bool has_stopped_jobs(pid* pgrp) {
  bool stopped = false;
  for_each_in_pgrp(pgrp, [&](task_struct* p) {
    if (p->signal->flags & SIGNAL_STOP_STOPPED) stopped = true;
    return !stopped;
  });
  return stopped;
}

// A group about to be orphaned with a stopped member gets SIGHUP and SIGCONT.
void kill_orphaned_pgrp(task_struct* tsk, task_struct* parent) {
  pid* pgrp = task_pgrp(tsk);
  task_struct* ignored_task = tsk;
  if (!parent) {
    parent = tsk->real_parent;
  } else {
    ignored_task = nullptr;
  }
  if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
      will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
    __kill_pgrp_info(SIGHUP, SEND_SIG_PRIV, pgrp);
    __kill_pgrp_info(SIGCONT, SEND_SIG_PRIV, pgrp);
  }
}

// --- Re-parenting ----------------------------------------------------------------------------

task_struct* find_alive_thread(task_struct* p) {
  task_struct* t;
  for_each_thread(p, t)
    if (!(t->flags & PF_EXITING)) return t;
  return nullptr;
}

task_struct* find_child_reaper(task_struct* father) {
  pid_namespace* ns = task_active_pid_ns(father);
  task_struct* reaper = ns->child_reaper;
  if (likely(reaper != father)) return reaper;
  reaper = find_alive_thread(father);
  if (reaper) {
    ns->child_reaper = reaper;
    return reaper;
  }
  write_unlock_irq(&tasklist_lock);
  panic("Attempted to kill init! exitcode=0x%08x\n",
        father->signal->group_exit_code ? father->signal->group_exit_code : father->exit_code);
}

// The new parent of father's children: a live thread of its own group, else the nearest
// subreaper ancestor's live thread, else the child reaper.
task_struct* find_new_reaper(task_struct* father, task_struct* child_reaper) {
  task_struct* thread = find_alive_thread(father);
  if (thread) return thread;
  if (father->signal->has_child_subreaper) {
    for (task_struct* reaper = father->real_parent;
         reaper != &init_task && reaper->signal != child_reaper->signal; reaper = reaper->real_parent) {
      if (!reaper->signal->is_child_subreaper) continue;
      thread = find_alive_thread(reaper);
      if (thread) return thread;
    }
  }
  return child_reaper;
}

void reparent_leader(task_struct* father, task_struct* p, list_head* dead) {
  if (unlikely(p->exit_state == EXIT_DEAD)) return;
  p->exit_signal = SIGCHLD;
  // An untraced zombie is reported to its new parent.
  if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
    if (do_notify_parent(p, p->exit_signal)) {
      p->exit_state = EXIT_DEAD;
      list_add(&p->ptrace_entry, dead);
    }
  }
  kill_orphaned_pgrp(p, father);
}

void forget_original_parent(task_struct* father, list_head* dead) {
  if (list_empty(&father->children)) return;
  task_struct* reaper = find_child_reaper(father);
  reaper = find_new_reaper(father, reaper);
  task_struct* p;
  list_for_each_entry(p, &father->children, sibling) {
    task_struct* t;
    for_each_thread(p, t) {
      t->real_parent = reaper;
      if (likely(!t->ptrace)) t->parent = t->real_parent;
      if (t->pdeath_signal) group_send_sig_info(t->pdeath_signal, SEND_SIG_NOINFO, t);
    }
    if (reaper->signal != father->signal) reparent_leader(father, p, dead);
  }
  list_splice_tail_init(&father->children, &reaper->children);
}

void exit_notify(task_struct* tsk, bool group_dead) {
  LIST_HEAD(dead);
  write_lock_irq(&tasklist_lock);
  if (init_pid_ns.child_reaper == tsk) (void)find_child_reaper(tsk);
  forget_original_parent(tsk, &dead);
  if (group_dead) kill_orphaned_pgrp(tsk->group_leader, nullptr);

  bool autoreap;
  if (thread_group_leader(tsk)) {
    autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
  } else {
    autoreap = true;
  }
  tsk->exit_state = autoreap ? EXIT_DEAD : EXIT_ZOMBIE;
  if (tsk->exit_state == EXIT_DEAD) list_add(&tsk->ptrace_entry, &dead);
  // An exec waiting for the leader to go.
  if (unlikely(tsk->signal->notify_count < 0)) wake_up_process(tsk->signal->group_exit_task);
  write_unlock_irq(&tasklist_lock);

  task_struct *p, *n;
  list_for_each_entry_safe(p, n, &dead, ptrace_entry) {
    list_del_init(&p->ptrace_entry);
    release_task(p);
  }
}

// The address space: the vfork parent and the clear-child-tid waiter are told first.
void exit_mm(task_struct* tsk) {
  mm_release(tsk, tsk->mm);
  mm_struct* mm = tsk->mm;
  if (!mm) return;
  // The record stays the task's active address space until it switches away.
  mmgrab(mm);
  BUG_ON(mm != tsk->active_mm);
  task_lock(tsk);
  tsk->mm = nullptr;
  task_unlock(tsk);
  mmput(mm);
}

}  // namespace

void mm_release(task_struct* tsk, mm_struct* mm) {
  if (tsk->clear_child_tid) {
    // Others sharing the address space (a thread library's joiner) see the thread go.
    if (mm && !(tsk->signal->flags & SIGNAL_GROUP_COREDUMP) && atomic_read(&mm->mm_users) > 1)
      (void)put_user32(0, tsk->clear_child_tid);
    tsk->clear_child_tid = nullptr;
  }
  if (tsk->vfork_done) {
    task_lock(tsk);
    completion* vfork_done = tsk->vfork_done;
    if (vfork_done) {
      tsk->vfork_done = nullptr;
      complete(vfork_done);
    }
    task_unlock(tsk);
  }
}

void __wake_up_parent(task_struct* p, task_struct* parent) {
  if (parent->signal) __wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, p);
}

bool is_current_pgrp_orphaned() {
  ReadLockGuard g(tasklist_lock);
  return will_become_orphaned_pgrp(task_pgrp(current), nullptr);
}

void release_task(task_struct* p) {
  task_struct* leader;
  bool zap_leader;
  do {
    atomic_dec(&__task_cred(p)->user->processes);
    // Its cached /proc directories go while it still has its numbers (unhashing clears
    // them).
    proc_flush_task(p);
    {
      WriteLockIrq g(tasklist_lock);
      __exit_signal(p);
      // A leader left alone as a zombie goes too, once its parent lets it.
      zap_leader = false;
      leader = p->group_leader;
      if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
        zap_leader = do_notify_parent(leader, leader->exit_signal);
        if (zap_leader) leader->exit_state = EXIT_DEAD;
      }
    }
    call_rcu(&p->rcu, delayed_put_task_struct);
    p = leader;
  } while (zap_leader);
}

void do_exit(long code) {
  task_struct* tsk = current;
  if (unlikely(in_interrupt())) panic("Aiee, killing interrupt handler!");
  // A task outside the scheduler has nothing to switch to: the run ends with the code.
  if (unlikely(!tsk->sched_class)) {
    tsk->flags |= PF_EXITING;
    tsk->exit_code = static_cast<int>(code);
    machine_stop_status(static_cast<int>(code & 0xFF));
  }
  if (unlikely(!tsk->pid)) panic("Attempted to kill the idle task!");
  set_fs(USER_DS);

  if (unlikely(tsk->flags & PF_EXITING)) {
    pr_alert("Fixing recursive fault but reboot is needed!\n");
    tsk->flags |= PF_EXITPIDONE;
    set_current_state(TASK_UNINTERRUPTIBLE);
    for (;;) schedule();
  }
  exit_signals(tsk);
  smp_mb();
  while (spin_is_locked(&tsk->pi_lock)) cpu_relax();

  thread_info* ti = current_thread_info();
  if (unlikely(ti->preempt_count)) {
    pr_info("note: %s[%d] exited with preempt_count %d\n", tsk->comm, task_pid_nr(tsk), ti->preempt_count);
    ti->preempt_count = 0;
  }

  bool group_dead = atomic_dec_and_test(&tsk->signal->live);
  if (group_dead) exit_itimers(tsk->signal);
  tsk->exit_code = static_cast<int>(code);
  exit_mm(tsk);
  // Semaphore undo lists and shared memory are released here once they exist.
  exit_files(tsk);
  exit_fs(tsk);
  if (group_dead) disassociate_ctty(1);
  exit_task_namespaces(tsk);
  task_work_run();
  exit_thread(tsk);
  if (tsk->splice_pipe) {
    free_pipe_info(tsk->splice_pipe);
    tsk->splice_pipe = nullptr;
  }

  exit_notify(tsk, group_dead);
  tsk->flags |= PF_EXITPIDONE;
  do_task_dead();
}

void complete_and_exit(completion* comp, long code) {
  if (comp) complete(comp);
  do_exit(code);
}

void do_group_exit(int exit_code) {
  BUG_ON(exit_code & 0x80);
  signal_struct* sig = current->signal;
  if (sig->flags & SIGNAL_GROUP_EXIT) {
    exit_code = sig->group_exit_code;
  } else if (!thread_group_empty(current)) {
    sighand_struct* const sighand = current->sighand;
    SpinLockIrq g(sighand->siglock);
    if (sig->flags & SIGNAL_GROUP_EXIT) {
      exit_code = sig->group_exit_code;
    } else {
      sig->group_exit_code = exit_code;
      sig->flags = SIGNAL_GROUP_EXIT;
      zap_other_threads(current);
    }
  }
  do_exit(exit_code);
}

long sys_exit(int error_code) { do_exit((error_code & 0xFF) << 8); }

long sys_exit_group(int error_code) { do_group_exit((error_code & 0xFF) << 8); }

// --- Waiting ----------------------------------------------------------------------------------

namespace {

constexpr int WNOHANG = 0x1, WUNTRACED = 0x2, WSTOPPED = WUNTRACED, WEXITED = 0x4, WCONTINUED = 0x8,
              WNOWAIT = 0x1000000, __WNOTHREAD = 0x20000000, __WALL = 0x40000000,
              __WCLONE = static_cast<int>(0x80000000u);
constexpr int P_ALL = 0, P_PID = 1, P_PGID = 2;
constexpr int kAnyChild = PIDTYPE_MAX;

// The o32 resource-usage record as wait fills it: the times, the rest zero.
struct rusage_o32 {
  timeval ru_utime, ru_stime;
  s32 ru_maxrss, ru_ixrss, ru_idrss, ru_isrss, ru_minflt, ru_majflt, ru_nswap, ru_inblock, ru_oublock, ru_msgsnd,
      ru_msgrcv, ru_nsignals, ru_nvcsw, ru_nivcsw;
};
static_assert(sizeof(rusage_o32) == 72);

struct wait_opts {
  int wo_type;
  int wo_flags;
  pid* wo_pid;
  siginfo __user* wo_info;
  int __user* wo_stat;
  rusage_o32 __user* wo_rusage;
  wait_queue_entry child_wait;
  int notask_error;
};

pid* task_pid_type(task_struct* task, int type) {
  if (type != PIDTYPE_PID) task = task->group_leader;
  return task->pids[type].pid;
}

bool eligible_pid(wait_opts* wo, task_struct* p) {
  return wo->wo_type == kAnyChild || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

bool eligible_child(wait_opts* wo, bool ptrace, task_struct* p) {
  if (!eligible_pid(wo, p)) return false;
  // As natural parent, clone children (exit signal other than SIGCHLD) need __WCLONE.
  if (ptrace || (wo->wo_flags & __WALL)) return true;
  return ((p->exit_signal != SIGCHLD) ^ !!(wo->wo_flags & __WCLONE)) == 0;
}

timeval ticks_to_timeval(unsigned long t) {
  unsigned long ms = jiffies_to_msecs(t);
  return timeval{static_cast<s32>(ms / 1000), static_cast<s32>((ms % 1000) * 1000)};
}

int put_rusage(task_struct* p, rusage_o32 __user* ru) {
  rusage_o32 r{};
  signal_struct* sig = p->signal;
  r.ru_utime = ticks_to_timeval(p->utime + sig->utime + sig->cutime);
  r.ru_stime = ticks_to_timeval(p->stime + sig->stime + sig->cstime);
  r.ru_nvcsw = static_cast<s32>(p->nvcsw + sig->nvcsw + sig->cnvcsw);
  r.ru_nivcsw = static_cast<s32>(p->nivcsw + sig->nivcsw + sig->cnivcsw);
  if (!access_ok(VERIFY_WRITE, ru, sizeof r) || __copy_to_user(ru, &r, sizeof r)) return -EFAULT;
  return 0;
}

u32 task_uid_for(task_struct* p) {
  rcu_read_lock();
  u32 uid = from_kuid_munged(current_user_ns(), __task_cred(p)->uid);
  rcu_read_unlock();
  return uid;
}

// The siginfo fields wait writes, in its order; the first failing write ends it.
int put_wait_info(siginfo __user* info, int code, int status, int pid, u32 uid) {
  if (!info) return 0;
  auto* w = reinterpret_cast<u32 __user*>(info);
  int err = put_user32(static_cast<u32>(SIGCHLD), w);
  if (!err) err = put_user32(0u, w + 2);
  if (!err) err = put_user32(static_cast<u32>(static_cast<s16>(code & 0xFFFF)), w + 1);
  if (!err) err = put_user32(static_cast<u32>(status), w + 5);
  if (!err) err = put_user32(static_cast<u32>(pid), w + 3);
  if (!err) err = put_user32(uid, w + 4);
  return err;
}

// The siginfo code and status of an exit status word: exited with its code, or killed
// (with or without a core) by its signal.
int exit_report(int exit_code, int* status) {
  if ((exit_code & 0x7F) == 0) {
    *status = exit_code >> 8;
    return CLD_EXITED;
  }
  *status = exit_code & 0x7F;
  return (exit_code & 0x80) ? CLD_DUMPED : CLD_KILLED;
}

int wait_noreap_copyout(wait_opts* wo, task_struct* p, int pid, u32 uid, int why, int status) {
  int retval = wo->wo_rusage ? put_rusage(p, wo->wo_rusage) : 0;
  put_task_struct(p);
  if (!retval) retval = put_wait_info(wo->wo_info, why, status, pid, uid);
  return retval ? retval : pid;
}

// Reaps a zombie (or reports it, WNOWAIT); tasklist_lock is released here when non-zero
// comes back.
int wait_task_zombie(wait_opts* wo, task_struct* p) {
  int pid = task_pid_vnr(p);
  u32 uid = task_uid_for(p);
  if (!(wo->wo_flags & WEXITED)) return 0;
  if (unlikely(wo->wo_flags & WNOWAIT)) {
    int exit_code = p->exit_code;
    get_task_struct(p);
    read_unlock(&tasklist_lock);
    int status;
    int why = exit_report(exit_code, &status);
    return wait_noreap_copyout(wo, p, pid, uid, why, status);
  }
  long state = EXIT_DEAD;
  int expected = EXIT_ZOMBIE;
  if (!__atomic_compare_exchange_n(&p->exit_state, &expected, static_cast<int>(state), false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST))
    return 0;
  read_unlock(&tasklist_lock);
  if (thread_group_leader(p)) {
    // The reaped group's times go to the caller's group's children's totals.
    signal_struct* psig = current->signal;
    signal_struct* sig = p->signal;
    SpinLockIrq g(current->sighand->siglock);
    write_seqcount_begin(&psig->stats_seq);
    psig->cutime += p->utime + sig->utime + sig->cutime;
    psig->cstime += p->stime + sig->stime + sig->cstime;
    psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
    psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
    psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
    write_seqcount_end(&psig->stats_seq);
  }
  int retval = wo->wo_rusage ? put_rusage(p, wo->wo_rusage) : 0;
  int status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
  if (!retval && wo->wo_stat) retval = put_user32(status, wo->wo_stat);
  if (!retval && wo->wo_info) {
    int st;
    int why = exit_report(status, &st);
    retval = put_wait_info(wo->wo_info, why, st, pid, uid);
  }
  if (!retval) retval = pid;
  release_task(p);
  return retval;
}

int wait_task_stopped(wait_opts* wo, bool ptrace, task_struct* p) {
  if (!ptrace && !(wo->wo_flags & WUNTRACED)) return 0;
  if (!(p->signal->flags & SIGNAL_STOP_STOPPED) && !ptrace) return 0;
  int exit_code = 0;
  {
    SpinLockIrq g(p->sighand->siglock);
    int* p_code;
    if (ptrace) {
      p_code = (p->state & __TASK_TRACED) && !(p->jobctl & JOBCTL_LISTENING) ? &p->exit_code : nullptr;
    } else {
      p_code = (p->signal->flags & SIGNAL_STOP_STOPPED) ? &p->signal->group_exit_code : nullptr;
    }
    if (p_code) {
      exit_code = *p_code;
      if (exit_code && !(wo->wo_flags & WNOWAIT)) *p_code = 0;
    }
  }
  if (!exit_code) return 0;
  u32 uid = task_uid_for(p);
  int pid = task_pid_vnr(p);
  get_task_struct(p);
  read_unlock(&tasklist_lock);
  int why = ptrace ? CLD_TRAPPED : CLD_STOPPED;
  if (unlikely(wo->wo_flags & WNOWAIT)) return wait_noreap_copyout(wo, p, pid, uid, why, exit_code);
  int retval = wo->wo_rusage ? put_rusage(p, wo->wo_rusage) : 0;
  if (!retval && wo->wo_stat) retval = put_user32((exit_code << 8) | 0x7F, wo->wo_stat);
  if (!retval) retval = put_wait_info(wo->wo_info, why, exit_code, pid, uid);
  if (!retval) retval = pid;
  put_task_struct(p);
  return retval;
}

int wait_task_continued(wait_opts* wo, task_struct* p) {
  if (!(wo->wo_flags & WCONTINUED)) return 0;
  if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) return 0;
  {
    SpinLockIrq g(p->sighand->siglock);
    if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) return 0;
    if (!(wo->wo_flags & WNOWAIT)) p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
  }
  int pid = task_pid_vnr(p);
  u32 uid = task_uid_for(p);
  get_task_struct(p);
  read_unlock(&tasklist_lock);
  if (!wo->wo_info) {
    int retval = wo->wo_rusage ? put_rusage(p, wo->wo_rusage) : 0;
    put_task_struct(p);
    if (!retval && wo->wo_stat) retval = put_user32(0xFFFF, wo->wo_stat);
    return retval ? retval : pid;
  }
  return wait_noreap_copyout(wo, p, pid, uid, CLD_CONTINUED, SIGCONT);
}

bool same_group(const task_struct* a, const task_struct* b) { return a->signal == b->signal; }

int wait_consider_task(wait_opts* wo, bool ptrace, task_struct* p) {
  int exit_state = READ_ONCE(p->exit_state);
  if (unlikely(exit_state == EXIT_DEAD)) return 0;
  if (!eligible_child(wo, ptrace, p)) return 0;
  if (unlikely(exit_state == EXIT_TRACE)) {
    if (!ptrace) wo->notask_error = 0;
    return 0;
  }
  if (likely(!ptrace) && unlikely(p->ptrace)) {
    // A tracer in the caller's own group reports for it.
    if (p->parent && same_group(p->parent, current)) ptrace = true;
  }
  if (exit_state == EXIT_ZOMBIE) {
    if (!(thread_group_leader(p) && !thread_group_empty(p)) && (ptrace || !p->ptrace))
      return wait_task_zombie(wo, p);
    if (likely(!ptrace) || (wo->wo_flags & (WCONTINUED | WEXITED))) wo->notask_error = 0;
  } else {
    wo->notask_error = 0;
  }
  int ret = wait_task_stopped(wo, ptrace, p);
  if (ret) return ret;
  return wait_task_continued(wo, p);
}

int do_wait_thread(wait_opts* wo, task_struct* tsk) {
  task_struct* p;
  list_for_each_entry(p, &tsk->children, sibling) {
    int ret = wait_consider_task(wo, false, p);
    if (ret) return ret;
  }
  return 0;
}

int child_wait_callback(wait_queue_entry* wait, unsigned mode, int sync, void* key) {
  wait_opts* wo = container_of(wait, wait_opts, child_wait);
  auto* p = static_cast<task_struct*>(key);
  if (!eligible_pid(wo, p)) return 0;
  if ((wo->wo_flags & __WNOTHREAD) && wait->private_ != p->parent) return 0;
  return default_wake_function(wait, mode, sync, key);
}

long do_wait(wait_opts* wo) {
  init_waitqueue_entry(&wo->child_wait, current);
  wo->child_wait.func = child_wait_callback;
  add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
  long retval;
  for (;;) {
    wo->notask_error = -ECHILD;
    if (wo->wo_type < PIDTYPE_MAX && (!wo->wo_pid || !wo->wo_pid->tasks[wo->wo_type].first)) {
      retval = -ECHILD;
      break;
    }
    set_current_state(TASK_INTERRUPTIBLE);
    read_lock(&tasklist_lock);
    task_struct* tsk = current;
    retval = 0;
    do {
      retval = do_wait_thread(wo, tsk);
      if (retval) break;
      if (wo->wo_flags & __WNOTHREAD) break;
      tsk = list_entry(tsk->thread_group.next, task_struct, thread_group);
    } while (tsk != current);
    if (retval) break;  // the lock went with the report
    read_unlock(&tasklist_lock);
    retval = wo->notask_error;
    if (retval || (wo->wo_flags & WNOHANG)) break;
    if (signal_pending(current)) {
      retval = -ERESTARTSYS;
      break;
    }
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
  return retval;
}

}  // namespace

long sys_wait4(int upid, int __user* stat_addr, int options, void __user* ru) {
  if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL)) return -EINVAL;
  wait_opts wo{};
  pid* p = nullptr;
  int type;
  if (upid == -1) {
    type = kAnyChild;
  } else if (upid < 0) {
    // The group of a pid below -1 is its negation; INT_MIN has none.
    if (upid == static_cast<int>(0x80000000u)) return -ECHILD;
    type = PIDTYPE_PGID;
    p = find_get_pid(-upid);
  } else if (upid == 0) {
    type = PIDTYPE_PGID;
    p = get_task_pid(current, PIDTYPE_PGID);
  } else {
    type = PIDTYPE_PID;
    p = find_get_pid(upid);
  }
  wo.wo_type = type;
  wo.wo_pid = p;
  wo.wo_flags = options | WEXITED;
  wo.wo_stat = stat_addr;
  wo.wo_rusage = static_cast<rusage_o32 __user*>(ru);
  long ret = do_wait(&wo);
  put_pid(p);
  return ret;
}

long sys_waitpid(int pid, int __user* stat_addr, int options) { return sys_wait4(pid, stat_addr, options, nullptr); }

long sys_waitid(int which, int upid, siginfo __user* infop, int options, void __user* ru) {
  if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
    return -EINVAL;
  if (!(options & (WEXITED | WSTOPPED | WCONTINUED))) return -EINVAL;
  int type;
  pid* p = nullptr;
  switch (which) {
    case P_ALL:
      type = kAnyChild;
      break;
    case P_PID:
      type = PIDTYPE_PID;
      if (upid <= 0) return -EINVAL;
      break;
    case P_PGID:
      type = PIDTYPE_PGID;
      if (upid <= 0) return -EINVAL;
      break;
    default:
      return -EINVAL;
  }
  if (type < PIDTYPE_MAX) p = find_get_pid(upid);
  wait_opts wo{};
  wo.wo_type = type;
  wo.wo_pid = p;
  wo.wo_flags = options;
  wo.wo_info = infop;
  wo.wo_rusage = static_cast<rusage_o32 __user*>(ru);
  long ret = do_wait(&wo);
  if (ret > 0) {
    ret = 0;
  } else if (infop && ret == 0) {
    // Nothing to report (WNOHANG): the fields read as zero.
    auto* w = reinterpret_cast<u32 __user*>(infop);
    int err = 0;
    constexpr unsigned kOrder[] = {0, 2, 1, 3, 4, 5};
    for (unsigned i : kOrder)
      if (!err) err = put_user32(0u, w + i);
    if (err) ret = -EFAULT;
  }
  put_pid(p);
  return ret;
}

}  // namespace krevo
