// fcntl: descriptor flags, open-file flags, the owner that receives a file's signals and
// the signal used; and signal-driven I/O: the lists of files that asked a source (a
// terminal, a pipe, ...) for SIGIO, and the sending to each file's owner.
#include <krevo/cred.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/init.h>
#include <krevo/lock_guard.h>
#include <krevo/pid.h>
#include <krevo/pipe_fs_i.h>
#include <krevo/printk.h>
#include <krevo/rcupdate.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/slab.h>
#include <krevo/stat.h>
#include <krevo/uaccess.h>

namespace krevo {

namespace {

// Commands (the MIPS numbers).
enum : unsigned {
  F_DUPFD = 0, F_GETFD = 1, F_SETFD = 2, F_GETFL = 3, F_SETFL = 4, F_SETSIG = 10, F_GETSIG = 11,
  F_SETOWN_EX = 15, F_GETOWN_EX = 16, F_GETOWN = 23, F_SETOWN = 24, F_DUPFD_CLOEXEC = 1030,
};
constexpr int F_OWNER_TID = 0, F_OWNER_PID = 1, F_OWNER_PGRP = 2;
constexpr int FD_CLOEXEC = 1;
constexpr int kMaxSignal = 128;
// The open flags F_SETFL may change.
constexpr unsigned SETFL_MASK = O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME;
static_assert(SETFL_MASK == 0x48088);
// The owner kind of one thread only.
constexpr int kOwnerThread = PIDTYPE_MAX;

// F_SETOWN_EX / F_GETOWN_EX record.
struct f_owner_ex {
  int type;
  int pid;
};
static_assert(sizeof(f_owner_ex) == 8);

// The poll band a signal reason reports.
constexpr long kBandTable[] = {
    0x41,   // POLL_IN: POLLIN | POLLRDNORM
    0x104,  // POLL_OUT: POLLOUT | POLLWRBAND
    0x441,  // POLL_MSG: POLLIN | POLLRDNORM | POLLMSG
    0x8,    // POLL_ERR: POLLERR
    0x82,   // POLL_PRI: POLLPRI | POLLRDBAND
    0x18,   // POLL_HUP: POLLHUP | POLLERR
};
static_assert(POLL_HUP - POLL_IN + 1 == sizeof kBandTable / sizeof kBandTable[0]);

kmem_cache* fasync_cache;
DEFINE_SPINLOCK(fasync_lock);

void f_modown(filp* file, pid* p, int type, int force) {
  WriteLockIrq g(file->signal_owner.lock);
  fasync_owner& o = file->signal_owner;
  if (!force && o.pid) return;
  put_pid(o.pid);
  o.pid = get_pid(p);
  o.pid_type = type;
  if (p) {
    const cred* c = current_cred();
    o.uid = c->uid;
    o.euid = c->euid;
  }
}

// Whether the owner's setter may signal the task.
bool sigio_perm(task_struct* p, const fasync_owner* o) {
  const cred* c = __task_cred(p);
  return uid_eq(o->euid, GLOBAL_ROOT_UID) || uid_eq(o->euid, c->suid) || uid_eq(o->euid, c->uid) ||
         uid_eq(o->uid, c->suid) || uid_eq(o->uid, c->uid);
}

void send_sigio_to_task(task_struct* p, fasync_owner* o, int fd, int reason, bool group) {
  int signum = READ_ONCE(o->signum);
  if (!sigio_perm(p, o)) return;
  if (signum) {
    siginfo si{};
    si.si_signo = signum;
    si.si_errno = 0;
    si.si_code = reason;
    unsigned idx = static_cast<unsigned>(reason - POLL_IN);
    si.si_band = idx < sizeof kBandTable / sizeof kBandTable[0] ? static_cast<int>(kBandTable[idx]) : -1;
    si.si_fd = fd;
    if (!do_send_sig_info(signum, &si, p, group)) return;
    // A queue that is full falls back to the plain signal.
  }
  do_send_sig_info(SIGIO, SEND_SIG_PRIV, p, group);
}

// The tasks the owner names: one thread, one process, or every process of a group.
template <pid_type Type, typename Fn>
void for_each_pid_task(pid* p, Fn fn) {
  for (hlist_node* n = p->tasks[Type].first; n; n = n->next) fn(hlist_entry(n, task_struct, pids[Type].node));
}

template <typename Fn>
void for_each_owner_task(fasync_owner* o, Fn fn) {
  bool group = o->pid_type != kOwnerThread;
  ReadLockGuard g(tasklist_lock);
  auto each = [&](task_struct* t) { fn(t, group); };
  if (o->pid_type == PIDTYPE_PGID)
    for_each_pid_task<PIDTYPE_PGID>(o->pid, each);
  else
    for_each_pid_task<PIDTYPE_PID>(o->pid, each);
}

void send_sigio(fasync_owner* o, int fd, int reason) {
  unsigned long flags;
  read_lock_irqsave(&o->lock, flags);
  if (o->pid) for_each_owner_task(o, [&](task_struct* p, bool group) { send_sigio_to_task(p, o, fd, reason, group); });
  read_unlock_irqrestore(&o->lock, flags);
}

void fasync_free_rcu(rcu_head* head) { kmem_cache_free(fasync_cache, container_of(head, fasync_struct, fa_rcu)); }

int fasync_remove_entry(filp* file, fasync_struct** fapp) {
  int result = 0;
  SpinLockGuard f(file->state_lock);
  SpinLockGuard g(fasync_lock);
  for (fasync_struct** fp = fapp; fasync_struct* fa = *fp; fp = &fa->fa_next) {
    if (fa->fa_file != file) continue;
    {
      SpinLockIrq e(fa->fa_lock);
      fa->fa_file = nullptr;
    }
    rcu_assign_pointer(*fp, fa->fa_next);
    call_rcu(&fa->fa_rcu, fasync_free_rcu);
    file->open_flags &= ~FASYNC;
    result = 1;
    break;
  }
  return result;
}

// Links the new entry, or updates the file's entry already there (the new one is then
// not used): true when the file had one.
bool fasync_insert_entry(int fd, filp* file, fasync_struct** fapp, fasync_struct* n) {
  SpinLockGuard f(file->state_lock);
  SpinLockGuard g(fasync_lock);
  for (fasync_struct* fa = *fapp; fa; fa = fa->fa_next) {
    if (fa->fa_file != file) continue;
    SpinLockIrq e(fa->fa_lock);
    fa->fa_fd = fd;
    return true;
  }
  spin_lock_init(&n->fa_lock);
  n->magic = FASYNC_MAGIC;
  n->fa_file = file;
  n->fa_fd = fd;
  n->fa_next = *fapp;
  rcu_assign_pointer(*fapp, n);
  file->open_flags |= FASYNC;
  return false;
}

int setfl(int fd, filp* file, unsigned long arg) {
  inode* ino = file_inode(file);
  unsigned flags = static_cast<unsigned>(arg);
  if (((flags ^ file->open_flags) & O_APPEND) && ino && IS_APPEND(ino)) return -EPERM;
  if ((flags & O_NOATIME) && !(file->open_flags & O_NOATIME) && ino && !inode_owner_or_capable(ino)) return -EPERM;
  if ((flags & O_DIRECT) && !(ino && S_ISFIFO(ino->i_mode))) {
    if (!file->mapping || !file->mapping->a_ops || !file->mapping->a_ops->direct_IO) return -EINVAL;
  }
  if (file->fops && file->fops->check_flags) {
    int error = file->fops->check_flags(static_cast<int>(flags));
    if (error) return error;
  }
  // The fasync operation sets or clears FASYNC itself.
  if (((flags ^ file->open_flags) & FASYNC) && file->fops && file->fops->fasync) {
    int error = file->fops->fasync(fd, file, (flags & FASYNC) != 0);
    if (error < 0) return error;
  }
  SpinLockGuard g(file->state_lock);
  file->open_flags = (flags & SETFL_MASK) | (file->open_flags & ~SETFL_MASK);
  return 0;
}

int f_dupfd(unsigned long from, filp* file, unsigned flags) {
  unsigned long limit = task_rlimit(current, RLIMIT_NOFILE);
  if (from >= limit) return -EINVAL;
  int fd = __alloc_fd(current->files, static_cast<unsigned>(from), static_cast<unsigned>(limit), flags);
  if (fd >= 0) fd_install(static_cast<unsigned>(fd), get_file(file));
  return fd;
}

int f_setown_ex(filp* file, unsigned long arg) {
  f_owner_ex owner;
  if (copy_from_user(&owner, reinterpret_cast<const void __user*>(arg), sizeof owner)) return -EFAULT;
  int type;
  switch (owner.type) {
    case F_OWNER_TID:
      type = kOwnerThread;
      break;
    case F_OWNER_PID:
      type = PIDTYPE_PID;
      break;
    case F_OWNER_PGRP:
      type = PIDTYPE_PGID;
      break;
    default:
      return -EINVAL;
  }
  RcuReadGuard rcu;
  pid* p = find_vpid(owner.pid);
  if (owner.pid && !p) return -ESRCH;
  __f_setown(file, p, type, 1);
  return 0;
}

int f_getown_ex(filp* file, unsigned long arg) {
  f_owner_ex owner{};
  {
    unsigned long flags;
    read_lock_irqsave(&file->signal_owner.lock, flags);
    owner.pid = pid_vnr(file->signal_owner.pid);
    int type = file->signal_owner.pid_type;
    read_unlock_irqrestore(&file->signal_owner.lock, flags);
    switch (type) {
      case kOwnerThread:
        owner.type = F_OWNER_TID;
        break;
      case PIDTYPE_PID:
        owner.type = F_OWNER_PID;
        break;
      case PIDTYPE_PGID:
        owner.type = F_OWNER_PGRP;
        break;
      default:
        pr_warn("f_getown_ex: owner kind %d\n", type);
        return -EINVAL;
    }
  }
  return copy_to_user(reinterpret_cast<void __user*>(arg), &owner, sizeof owner) ? -EFAULT : 0;
}

// The commands a path-only descriptor allows.
bool path_fcntl_cmd(unsigned cmd) {
  return cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC || cmd == F_GETFD || cmd == F_SETFD || cmd == F_GETFL;
}

long do_fcntl(int fd, unsigned cmd, unsigned long arg, filp* file) {
  switch (cmd) {
    case F_DUPFD:
      return f_dupfd(arg, file, 0);
    case F_DUPFD_CLOEXEC:
      return f_dupfd(arg, file, O_CLOEXEC);
    case F_GETFD:
      return get_close_on_exec(static_cast<unsigned>(fd)) ? FD_CLOEXEC : 0;
    case F_SETFD:
      set_close_on_exec(static_cast<unsigned>(fd), arg & FD_CLOEXEC);
      return 0;
    case F_GETFL:
      return file->open_flags;
    case F_SETFL:
      return setfl(fd, file, arg);
    case F_GETOWN:
      return f_getown(file);
    case F_SETOWN:
      f_setown(file, arg, 1);
      return 0;
    case F_GETOWN_EX:
      return f_getown_ex(file, arg);
    case F_SETOWN_EX:
      return f_setown_ex(file, arg);
    case F_GETSIG:
      return file->signal_owner.signum;
    case F_SETSIG:
      if (arg > static_cast<unsigned long>(kMaxSignal)) return -EINVAL;
      file->signal_owner.signum = static_cast<int>(arg);
      return 0;
    case F_SETPIPE_SZ:
    case F_GETPIPE_SZ:
      return pipe_fcntl(file, cmd, arg);
  }
  // Locks, leases, directory notification and seals are not served here.
  return -EINVAL;
}

}  // namespace

int fcntl_init() {
  fasync_cache = kmem_cache_create("fasync_cache", sizeof(fasync_struct), 0, SLAB_PANIC, nullptr);
  return 0;
}
device_initcall(fcntl_init);

void __f_setown(filp* file, pid* p, int type, int force) { f_modown(file, p, type, force); }

void f_setown(filp* file, unsigned long arg, int force) {
  int who = static_cast<int>(arg);
  int type = PIDTYPE_PID;
  if (who < 0) {
    type = PIDTYPE_PGID;
    who = static_cast<int>(0u - static_cast<unsigned>(who));  // INT_MIN names nothing
  }
  RcuReadGuard rcu;
  __f_setown(file, who > 0 ? find_vpid(who) : nullptr, type, force);
}

void f_delown(filp* file) { f_modown(file, nullptr, PIDTYPE_PID, 1); }

int f_getown(filp* file) {
  unsigned long flags;
  read_lock_irqsave(&file->signal_owner.lock, flags);
  int nr = pid_vnr(file->signal_owner.pid);
  if (file->signal_owner.pid_type == PIDTYPE_PGID) nr = -nr;
  read_unlock_irqrestore(&file->signal_owner.lock, flags);
  return nr;
}

int send_sigurg(fasync_owner* o) {
  unsigned long flags;
  read_lock_irqsave(&o->lock, flags);
  int ret = 0;
  if (o->pid) {
    ret = 1;
    for_each_owner_task(o, [&](task_struct* p, bool group) {
      if (sigio_perm(p, o)) do_send_sig_info(SIGURG, SEND_SIG_PRIV, p, group);
    });
  }
  read_unlock_irqrestore(&o->lock, flags);
  return ret;
}

int fasync_helper(int fd, filp* file, int on, fasync_struct** fapp) {
  if (!on) return fasync_remove_entry(file, fapp);
  auto* n = static_cast<fasync_struct*>(kmem_cache_alloc(fasync_cache, GFP_KERNEL));
  if (!n) return -ENOMEM;
  if (fasync_insert_entry(fd, file, fapp, n)) {
    kmem_cache_free(fasync_cache, n);
    return 0;
  }
  return 1;
}

void kill_fasync(fasync_struct** fp, int sig, int band) {
  if (!READ_ONCE(*fp)) return;
  RcuReadGuard rcu;
  for (fasync_struct* fa = rcu_dereference(*fp); fa; fa = rcu_dereference(fa->fa_next)) {
    if (fa->magic != FASYNC_MAGIC) {
      pr_err("kill_fasync: bad magic number in fasync_struct!\n");
      return;
    }
    unsigned long flags;
    spin_lock_irqsave(&fa->fa_lock, flags);
    if (filp* file = fa->fa_file) {
      fasync_owner* o = &file->signal_owner;
      if (!(sig == SIGURG && o->signum == 0)) send_sigio(o, fa->fa_fd, band);
    }
    spin_unlock_irqrestore(&fa->fa_lock, flags);
  }
}

long sys_fcntl(unsigned fd, unsigned cmd, unsigned long arg) {
  fd_guard f(__fdget_raw(fd));
  if (!f) return -EBADF;
  if ((f->mode & FM_PATH) && !path_fcntl_cmd(cmd)) return -EBADF;
  return do_fcntl(static_cast<int>(fd), cmd, arg, f.file());
}

// The 64-bit lock commands would differ; with no locks served here both calls are one.
long sys_fcntl64(unsigned fd, unsigned cmd, unsigned long arg) { return sys_fcntl(fd, cmd, arg); }

}  // namespace krevo
