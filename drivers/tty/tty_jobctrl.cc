// Job control on terminals: the controlling terminal of a session and its foreground
// process group, the background check, signals to the foreground group, a session
// leader leaving its terminal, the session's part of a hang-up and the session and
// group ioctls.
//
// A process's controlling terminal (`signal_struct::tty`, counted) changes only under its
// signal lock; a terminal's `session` and `pgrp` (counted pid records) only under its
// `ctrl_lock`, which is taken innermost.
#include <krevo/capability.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/lock_guard.h>
#include <krevo/pid.h>
#include <krevo/printk.h>
#include <krevo/rcupdate.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/uaccess.h>

#include "tty_internal.h"

namespace krevo {

namespace {

// Whether the caller blocks or ignores the signal.
bool is_ignored(int sig) {
  return sigismember(&current->blocked, sig) ||
         (current->sighand && current->sighand->action[sig - 1].sa_handler == SIG_IGN);
}

// The caller's controlling terminal, read without a reference (comparisons only).
tty_struct* current_ctty() { return current->signal ? READ_ONCE(current->signal->tty) : nullptr; }

// The leaders of a session's thread groups; tasklist_lock held.
template <typename Fn>
void for_each_in_session(pid* session, Fn fn) {
  if (!session) return;
  for (hlist_node* n = session->tasks[PIDTYPE_SID].first; n; n = n->next)
    fn(hlist_entry(n, task_struct, pids[PIDTYPE_SID].node));
}

// The terminal becomes the caller's controlling terminal; the caller's signal lock held.
void __proc_set_tty(tty_struct* tty) {
  {
    SpinLockIrqSave g(tty->ctrl_lock);
    put_pid(tty->session);
    put_pid(tty->pgrp);
    tty->pgrp = get_pid(task_pgrp(current));
    tty->session = get_pid(task_session(current));
  }
  signal_struct* sig = current->signal;
  tty_kref_put(sig->tty);
  put_pid(sig->tty_old_pgrp);
  sig->tty = tty_kref_get(tty);
  sig->tty_old_pgrp = nullptr;
}

void proc_set_tty(tty_struct* tty) {
  SpinLockIrq g(current->sighand->siglock);
  __proc_set_tty(tty);
}

// The session of the process group's members (or of the process of that number).
pid* session_of_pgrp(pid* pgrp) {
  task_struct* p = pid_task(pgrp, PIDTYPE_PGID);
  if (!p) p = pid_task(pgrp, PIDTYPE_PID);
  return p ? task_session(p) : nullptr;
}

int put_int(int __user* p, int v) { return copy_to_user(p, &v, sizeof v) ? -EFAULT : 0; }

// TIOCSCTTY: the caller, a session leader without a terminal, takes this one; with arg 1
// and CAP_SYS_ADMIN it may take it from another session.
int tiocsctty(tty_struct* tty, filp* file, int arg) {
  tty_lock(tty);
  int ret = 0;
  {
    ReadLockGuard g(tasklist_lock);
    signal_struct* sig = current->signal;
    if (sig->leader && task_session(current) == tty->session) {
      // already ours
    } else if (!sig->leader || sig->tty) {
      ret = -EPERM;
    } else if (tty->session && !(arg == 1 && capable(CAP_SYS_ADMIN))) {
      ret = -EPERM;
    } else if (!(file->mode & FM_READ) && !capable(CAP_SYS_ADMIN)) {
      ret = -EPERM;
    } else {
      // A terminal taken from another session leaves every process of it first.
      if (tty->session) session_clear_tty(tty->session);
      proc_set_tty(tty);
    }
  }
  tty_unlock(tty);
  return ret;
}

// TIOCGPGRP: the foreground group's number (0 when none).
int tiocgpgrp(tty_struct* tty, tty_struct* real_tty, int __user* p) {
  if (tty == real_tty && current_ctty() != real_tty) return -ENOTTY;
  pid* pgrp = tty_get_pgrp(real_tty);
  int ret = put_int(p, pid_vnr(pgrp));
  put_pid(pgrp);
  return ret;
}

// TIOCSPGRP: a group of the caller's session becomes the foreground group.
int tiocspgrp(tty_struct* real_tty, const int __user* p) {
  int retval = tty_check_change(real_tty);
  if (retval == -EIO) return -ENOTTY;
  if (retval) return retval;
  if (!current_ctty() || current_ctty() != real_tty || real_tty->session != task_session(current))
    return -ENOTTY;
  int pgrp_nr;
  if (copy_from_user(&pgrp_nr, p, sizeof pgrp_nr)) return -EFAULT;
  if (pgrp_nr < 0) return -EINVAL;
  RcuReadGuard rcu;
  pid* pgrp = find_vpid(pgrp_nr);
  if (!pgrp) return -ESRCH;
  if (session_of_pgrp(pgrp) != task_session(current)) return -EPERM;
  SpinLockIrq g(real_tty->ctrl_lock);
  put_pid(real_tty->pgrp);
  real_tty->pgrp = get_pid(pgrp);
  return 0;
}

// TIOCGSID: the session's number.
int tiocgsid(tty_struct* tty, tty_struct* real_tty, int __user* p) {
  if (tty == real_tty && current_ctty() != real_tty) return -ENOTTY;
  int sid;
  {
    SpinLockIrqSave g(real_tty->ctrl_lock);
    if (!real_tty->session) return -ENOTTY;
    sid = pid_vnr(real_tty->session);
  }
  return put_int(p, sid);
}

}  // namespace

int __tty_check_change(tty_struct* tty, int sig) {
  if (current_ctty() != tty) return 0;
  pid* tty_pgrp;
  int ret = 0;
  {
    RcuReadGuard rcu;
    pid* pgrp = task_pgrp(current);
    {
      SpinLockIrqSave g(tty->ctrl_lock);
      tty_pgrp = tty->pgrp;
    }
    if (tty_pgrp && pgrp != tty_pgrp) {
      if (is_ignored(sig)) {
        if (sig == SIGTTIN) ret = -EIO;
      } else if (is_current_pgrp_orphaned()) {
        ret = -EIO;
      } else {
        kill_pgrp(pgrp, sig, 1);
        set_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
        ret = -ERESTARTSYS;
      }
    }
  }
  if (!tty_pgrp) pr_warn("%s %s: sig=%d, tty->pgrp == NULL!\n", tty_driver_name(tty), tty_name(tty), sig);
  return ret;
}

void tty_signal_pgrp(tty_struct* tty, int sig) {
  pid* pgrp = tty_get_pgrp(tty);
  if (pgrp) kill_pgrp(pgrp, sig, 1);
  put_pid(pgrp);
}

void tty_kill_fasync(tty_struct* tty, int sig, int band) { kill_fasync(&tty->fasync, sig, band); }

pid* tty_get_pgrp(tty_struct* tty) {
  SpinLockIrqSave g(tty->ctrl_lock);
  return get_pid(tty->pgrp);
}

tty_struct* get_current_tty() {
  if (!current->signal || !current->sighand) return nullptr;
  SpinLockIrqSave g(current->sighand->siglock);
  return tty_kref_get(current->signal->tty);
}

void proc_clear_tty(task_struct* p) {
  tty_struct* tty;
  {
    SpinLockIrqSave g(p->sighand->siglock);
    tty = p->signal->tty;
    p->signal->tty = nullptr;
  }
  tty_kref_put(tty);
}

void session_clear_tty(pid* session) {
  for_each_in_session(session, [](task_struct* p) { proc_clear_tty(p); });
}

void tty_open_proc_set_tty(filp* file, tty_struct* tty) {
  ReadLockGuard g(tasklist_lock);
  SpinLockIrq s(current->sighand->siglock);
  if (current->signal->leader && !current->signal->tty && !tty->session && (file->mode & FM_READ))
    __proc_set_tty(tty);
}

int tty_signal_session_leader(tty_struct* tty, int exit_session) {
  int refs = 0;
  pid* tty_pgrp = nullptr;
  {
    ReadLockGuard g(tasklist_lock);
    for_each_in_session(tty->session, [&](task_struct* p) {
      SpinLockIrq s(p->sighand->siglock);
      if (p->signal->tty == tty) {
        p->signal->tty = nullptr;
        refs++;  // the caller drops the reference outside this lock
      }
      if (!p->signal->leader) return;
      __group_send_sig_info(SIGHUP, SEND_SIG_PRIV, p);
      __group_send_sig_info(SIGCONT, SEND_SIG_PRIV, p);
      put_pid(p->signal->tty_old_pgrp);
      SpinLockGuard c(tty->ctrl_lock);
      put_pid(tty_pgrp);
      tty_pgrp = get_pid(tty->pgrp);
      p->signal->tty_old_pgrp = get_pid(tty->pgrp);
    });
  }
  if (tty_pgrp) {
    if (exit_session) kill_pgrp(tty_pgrp, SIGHUP, exit_session);
    put_pid(tty_pgrp);
  }
  return refs;
}

void disassociate_ctty(int on_exit) {
  signal_struct* sig = current->signal;
  if (!sig || !sig->leader) return;
  if (tty_struct* tty = get_current_tty()) {
    if (on_exit && tty->driver->type != TTY_DRIVER_TYPE_PTY) {
      __tty_hangup(tty, 1);
    } else if (pid* tty_pgrp = tty_get_pgrp(tty)) {
      kill_pgrp(tty_pgrp, SIGHUP, on_exit);
      if (!on_exit) kill_pgrp(tty_pgrp, SIGCONT, on_exit);
      put_pid(tty_pgrp);
    }
    tty_kref_put(tty);
  } else if (on_exit) {
    pid* old_pgrp;
    {
      SpinLockIrq g(current->sighand->siglock);
      old_pgrp = sig->tty_old_pgrp;
      sig->tty_old_pgrp = nullptr;
    }
    if (old_pgrp) {
      kill_pgrp(old_pgrp, SIGHUP, on_exit);
      kill_pgrp(old_pgrp, SIGCONT, on_exit);
      put_pid(old_pgrp);
    }
    return;
  }

  tty_struct* tty;
  {
    SpinLockIrq g(current->sighand->siglock);
    put_pid(sig->tty_old_pgrp);
    sig->tty_old_pgrp = nullptr;
    tty = tty_kref_get(sig->tty);
    if (tty) {
      SpinLockIrqSave c(tty->ctrl_lock);
      put_pid(tty->session);
      put_pid(tty->pgrp);
      tty->session = nullptr;
      tty->pgrp = nullptr;
    }
  }
  tty_kref_put(tty);
  ReadLockGuard g(tasklist_lock);
  session_clear_tty(task_session(current));
}

void no_tty() {
  disassociate_ctty(0);
  proc_clear_tty(current);
}

void tty_vhangup_self() {
  if (tty_struct* tty = get_current_tty()) {
    tty_vhangup(tty);
    tty_kref_put(tty);
  }
}

namespace {

// fd + 1 for a terminal file of this terminal, else 0 (the descriptor walk goes on).
int sak_this_tty(const void* tty, filp* file, unsigned fd) {
  if (file->fops->read != tty_read || file_tty(file) != tty) return 0;
  return static_cast<int>(fd) + 1;
}

}  // namespace

void tty_sak_kill(tty_struct* tty) {
  ReadLockGuard g(tasklist_lock);
  for_each_in_session(tty->session, [&](task_struct* p) {
    pr_notice("%s %s: SAK: killed process %d (%s): by session\n", tty_driver_name(tty), tty_name(tty),
              task_pid_nr(p), p->comm);
    group_send_sig_info(SIGKILL, SEND_SIG_PRIV, p);
  });
  task_struct* p;
  for_each_process(p) {
    task_struct* t;
    for_each_thread(p, t) {
      if (t->signal->tty == tty) {
        pr_notice("%s %s: SAK: killed process %d (%s): by controlling tty\n", tty_driver_name(tty),
                  tty_name(tty), task_pid_nr(t), t->comm);
        group_send_sig_info(SIGKILL, SEND_SIG_PRIV, t);
        continue;
      }
      task_lock(t);
      int i = t->files ? iterate_fd(t->files, 0, sak_this_tty, tty) : 0;
      if (i) {
        pr_notice("%s %s: SAK: killed process %d (%s): by fd#%d\n", tty_driver_name(tty), tty_name(tty),
                  task_pid_nr(t), t->comm, i - 1);
        force_sig(SIGKILL, t);
      }
      task_unlock(t);
    }
  }
}

long tty_jobctrl_ioctl(tty_struct* tty, tty_struct* real_tty, filp* file, unsigned cmd, unsigned long arg) {
  auto* p = reinterpret_cast<int __user*>(arg);
  switch (cmd) {
    case TIOCNOTTY:
      if (current_ctty() != tty) return -ENOTTY;
      no_tty();
      return 0;
    case TIOCSCTTY:
      return tiocsctty(real_tty, file, static_cast<int>(arg));
    case TIOCGPGRP:
      return tiocgpgrp(tty, real_tty, p);
    case TIOCSPGRP:
      return tiocspgrp(real_tty, p);
    case TIOCGSID:
      return tiocgsid(tty, real_tty, p);
  }
  return -ENOIOCTLCMD;
}

}  // namespace krevo
