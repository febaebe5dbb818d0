// Ending a task: do_exit gives up the task's resources in a fixed order, tells its parent
// and becomes a zombie or is released at once; release_task unhashes a dead task, whose
// record goes one grace period later.
//
// A kernel thread's exit is complete here. A child of kthreadd, which ignores SIGCHLD,
// is released as soon as it is dead; what a user process adds (the address space's
// teardown, descriptor tables, job control, the wait calls) has its step in do_exit.
#include <krevo/completion.h>
#include <krevo/fdtable.h>
#include <krevo/fs_struct.h>
#include <krevo/hardirq.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/nsproxy.h>
#include <krevo/pid.h>
#include <krevo/printk.h>
#include <krevo/rculist.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/task.h>
#include <krevo/wait.h>
#include "asm/processor.h"
#include "asm/uaccess.h"

namespace krevo {

namespace {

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

// The task's part of its group's signal record and its signal actions.
void __exit_signal(task_struct* tsk) {
  signal_struct* sig = tsk->signal;
  bool group_dead = thread_group_leader(tsk);
  sig->utime += tsk->utime;
  sig->stime += tsk->stime;
  sig->nr_threads--;
  __unhash_process(tsk, group_dead);
  sighand_struct* sighand = tsk->sighand;
  tsk->sighand = nullptr;
  clear_ti_thread_flag(task_thread_info(tsk), TIF_SIGPENDING);
  __cleanup_sighand(sighand);
}

// Whether the parent takes no notice of the child's death: it ignores SIGCHLD. Tasks
// without an action table have the default, under which the child stays a zombie.
bool parent_ignores_sigchld(task_struct* parent) {
  sighand_struct* sh = parent->sighand;
  return sh && sh->action[SIGCHLD - 1].sa_handler == SIG_IGN;
}

// Tells the parent of a dead task; true when the task is to be released at once.
bool do_notify_parent(task_struct* tsk, int sig) {
  bool autoreap = false;
  if (parent_ignores_sigchld(tsk->parent)) autoreap = true;
  if (sig < 0) autoreap = true;
  if (!autoreap) __wake_up_parent(tsk, tsk->parent);
  return autoreap;
}

// Hands the exiting task's children to the reaper (the name space's child reaper).
void forget_original_parent(task_struct* father) {
  if (list_empty(&father->children)) return;
  task_struct* reaper = init_pid_ns.child_reaper;
  if (reaper == father) reaper = &init_task;
  task_struct* p;
  list_for_each_entry(p, &father->children, sibling) {
    p->real_parent = reaper;
    if (p->parent == father) p->parent = reaper;
  }
  list_splice_tail_init(&father->children, &reaper->children);
}

void exit_notify(task_struct* tsk, bool) {
  bool autoreap;
  {
    WriteLockIrq g(tasklist_lock);
    forget_original_parent(tsk);
    if (thread_group_leader(tsk))
      autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
    else
      autoreap = true;
    tsk->exit_state = autoreap ? EXIT_DEAD : EXIT_ZOMBIE;
  }
  if (autoreap) release_task(tsk);
}

// The address space: the vfork parent and the clear-child-tid waiter are told first.
void exit_mm(task_struct* tsk) {
  mm_release(tsk, tsk->mm);
  mm_struct* mm = tsk->mm;
  if (!mm) return;
  task_lock(tsk);
  tsk->mm = nullptr;
  task_unlock(tsk);
  mmput(mm);
}

}  // namespace

void mm_release(task_struct* tsk, mm_struct*) {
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

void release_task(task_struct* p) {
  task_struct* leader;
  bool zap_leader;
  do {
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
  // Pending group signals go to other threads once signal groups exist.
  tsk->flags |= PF_EXITING;
  smp_mb();
  while (spin_is_locked(&tsk->pi_lock)) cpu_relax();

  thread_info* ti = current_thread_info();
  if (unlikely(ti->preempt_count)) {
    pr_info("note: %s[%d] exited with preempt_count %d\n", tsk->comm, task_pid_nr(tsk), ti->preempt_count);
    ti->preempt_count = 0;
  }

  bool group_dead = atomic_dec_and_test(&tsk->signal->live);
  tsk->exit_code = static_cast<int>(code);
  exit_mm(tsk);
  // Semaphore undo lists and shared memory are released here once they exist.
  exit_files(tsk);
  exit_fs(tsk);
  exit_task_namespaces(tsk);
  task_work_run();
  exit_thread(tsk);

  exit_notify(tsk, group_dead);
  tsk->flags |= PF_EXITPIDONE;
  do_task_dead();
}

void complete_and_exit(completion* comp, long code) {
  if (comp) complete(comp);
  do_exit(code);
}

}  // namespace krevo
