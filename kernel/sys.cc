// Identity and information calls.
#include <krevo/errno.h>
#include <krevo/lock_guard.h>
#include <krevo/pid.h>
#include <krevo/rcupdate.h>
#include <krevo/sched.h>
#include <krevo/syscalls.h>
#include <krevo/tty.h>

namespace krevo {

// --- Process groups and sessions ------------------------------------------------------------
//
// tasklist_lock, write-held with interrupts off, keeps a task's parent, session and group
// still while setpgid and setsid check and change them.

namespace {

bool same_thread_group(const task_struct* a, const task_struct* b) { return a->signal == b->signal; }

// The task of pid nr (0: the caller) under RCU or tasklist_lock, or null.
task_struct* task_or_current(int nr) { return nr ? find_task_by_vpid(nr) : current; }

// The number of the task's group or session record in the caller's name space.
long pid_number_of(int nr, pid_type type) {
  RcuReadGuard rcu;
  task_struct* p = task_or_current(nr);
  if (!p) return -ESRCH;
  pid* rec = type == PIDTYPE_PGID ? task_pgrp(p) : task_session(p);
  if (!rec) return -ESRCH;
  return pid_vnr(rec);
}

}  // namespace

long sys_setpgid(int pid_nr, int pgid) {
  task_struct* group_leader = current->group_leader;
  if (!pid_nr) pid_nr = task_pid_vnr(group_leader);
  if (!pgid) pgid = pid_nr;
  if (pgid < 0) return -EINVAL;
  RcuReadGuard rcu;
  WriteLockIrq g(tasklist_lock);
  task_struct* p = find_task_by_vpid(pid_nr);
  if (!p) return -ESRCH;
  if (!thread_group_leader(p)) return -EINVAL;
  if (same_thread_group(p->real_parent, group_leader)) {
    if (task_session(p) != task_session(group_leader)) return -EPERM;
    if (!(p->flags & PF_FORKNOEXEC)) return -EACCES;
  } else if (p != group_leader) {
    return -ESRCH;
  }
  if (p->signal->leader) return -EPERM;
  pid* pgrp = task_pid(p);
  if (pgid != pid_nr) {
    pgrp = find_vpid(pgid);
    task_struct* g_task = pgrp ? pid_task(pgrp, PIDTYPE_PGID) : nullptr;
    if (!g_task || task_session(g_task) != task_session(group_leader)) return -EPERM;
  }
  if (task_pgrp(p) != pgrp) change_pid(p, PIDTYPE_PGID, pgrp);
  return 0;
}

long sys_getpgid(int pid_nr) { return pid_number_of(pid_nr, PIDTYPE_PGID); }

long sys_getpgrp() { return sys_getpgid(0); }

long sys_getsid(int pid_nr) { return pid_number_of(pid_nr, PIDTYPE_SID); }

long sys_setsid() {
  task_struct* group_leader = current->group_leader;
  pid* sid = task_pid(group_leader);
  long nr;
  {
    WriteLockIrq g(tasklist_lock);
    // A session leader, or a number already naming a process group, cannot start one.
    if (group_leader->signal->leader || pid_task(sid, PIDTYPE_PGID)) return -EPERM;
    group_leader->signal->leader = true;
    if (task_session(group_leader) != sid) change_pid(group_leader, PIDTYPE_SID, sid);
    if (task_pgrp(group_leader) != sid) change_pid(group_leader, PIDTYPE_PGID, sid);
    proc_clear_tty(group_leader);
    nr = pid_vnr(sid);
  }
  return nr;
}

}  // namespace krevo
