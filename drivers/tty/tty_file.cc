// Terminal files: open, reopen and release, hang-up and the hung-up operations, read,
// write with its chunking and writer lock, poll, output flow control and write wake-up.
#include <krevo/capability.h>
#include <krevo/console.h>
#include <krevo/delay.h>
#include <krevo/dump_stack.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/module.h>
#include <krevo/pid.h>
#include <krevo/poll.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/slab.h>
#include <krevo/stat.h>
#include <krevo/string.h>
#include <krevo/timekeeping.h>
#include <krevo/tty_flip.h>
#include <krevo/uaccess.h>

#include "tty_internal.h"

namespace krevo {

namespace {

void* poll_key(unsigned mask) { return reinterpret_cast<void*>(static_cast<uintptr_t>(mask)); }

// Access and modification times move only in steps of 8 seconds.
void tty_update_time(timespec* time) {
  long sec = static_cast<long>(get_seconds());
  if ((sec ^ time->tv_sec) & ~7L) time->tv_sec = sec;
}

ssize_t hung_up_tty_read(filp*, char __user*, size_t, loff_t*) { return 0; }
ssize_t hung_up_tty_write(filp*, const char __user*, size_t, loff_t*) { return -EIO; }
unsigned hung_up_tty_poll(filp*, poll_table_struct*) {
  return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
}
long hung_up_tty_ioctl(filp*, unsigned cmd, unsigned long) { return cmd == TIOCSPGRP ? -ENOTTY : -EIO; }
int hung_up_tty_fasync(int, filp*, int) { return -ENOTTY; }

}  // namespace

static_assert((POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM) == 0x5D);

const file_operations hung_up_tty_fops = {
    .llseek = no_llseek,
    .read = hung_up_tty_read,
    .write = hung_up_tty_write,
    .poll = hung_up_tty_poll,
    .unlocked_ioctl = hung_up_tty_ioctl,
    .compat_ioctl = hung_up_tty_ioctl,
    .release = tty_release,
    .fasync = hung_up_tty_fasync,
};

// The terminal file operations with the given write.
constexpr file_operations terminal_fops(ssize_t (*write)(filp*, const char __user*, size_t, loff_t*)) {
  file_operations f{};
  f.llseek = no_llseek;
  f.read = tty_read;
  f.write = write;
  f.poll = tty_poll;
  f.unlocked_ioctl = tty_ioctl;
  f.open = tty_open;
  f.release = tty_release;
  f.fasync = tty_fasync;
  return f;
}

const file_operations tty_fops = terminal_fops(tty_write);
const file_operations console_fops = terminal_fops(redirected_tty_write);

void tty_default_fops(file_operations* fops) { *fops = tty_fops; }

bool tty_hung_up_p(const filp* file) { return file && file->fops == &hung_up_tty_fops; }

// ---------------------------------------------------------------------------------------
// Output flow control and wake-up

void tty_wakeup(tty_struct* tty) {
  if (tty_test_flag(tty, TTY_DO_WRITE_WAKEUP)) {
    if (tty_ldisc* ld = tty_ldisc_ref(tty)) {
      if (ld->ops->write_wakeup) ld->ops->write_wakeup(tty);
      tty_ldisc_deref(ld);
    }
  }
  __wake_up(&tty->write_wait, TASK_INTERRUPTIBLE, 1, poll_key(POLLOUT));
}

void __stop_tty(tty_struct* tty) {
  if (tty->stopped) return;
  tty->stopped = 1;
  if (tty->ops->stop) tty->ops->stop(tty);
}

void stop_tty(tty_struct* tty) {
  SpinLockIrqSave g(tty->flow_lock);
  __stop_tty(tty);
}

void __start_tty(tty_struct* tty) {
  if (!tty->stopped || tty->flow_stopped) return;
  tty->stopped = 0;
  if (tty->ops->start) tty->ops->start(tty);
  tty_wakeup(tty);
}

void start_tty(tty_struct* tty) {
  SpinLockIrqSave g(tty->flow_lock);
  __start_tty(tty);
}

int tty_put_char(tty_struct* tty, unsigned char c) {
  if (tty->ops->put_char) return tty->ops->put_char(tty, c);
  return tty->ops->write(tty, &c, 1);
}

int tty_send_xchar(tty_struct* tty, char ch) {
  bool was_stopped = tty->stopped;
  if (tty->ops->send_xchar) {
    ReadSemGuard g(tty->termios_rwsem);
    tty->ops->send_xchar(tty, ch);
    return 0;
  }
  if (mutex_lock_interruptible(&tty->atomic_write_lock)) return -ERESTARTSYS;
  {
    ReadSemGuard g(tty->termios_rwsem);
    if (was_stopped) start_tty(tty);
    tty->ops->write(tty, reinterpret_cast<const unsigned char*>(&ch), 1);
    if (was_stopped) stop_tty(tty);
  }
  mutex_unlock(&tty->atomic_write_lock);
  __wake_up(&tty->write_wait, TASK_INTERRUPTIBLE, 1, poll_key(POLLOUT));
  return 0;
}

void tty_write_message(tty_struct* tty, const char* msg) {
  if (!tty) return;
  mutex_lock(&tty->atomic_write_lock);
  tty_lock(tty);
  if (tty->ops->write && tty->count > 0) tty->ops->write(tty, reinterpret_cast<const unsigned char*>(msg), static_cast<int>(strlen(msg)));
  tty_unlock(tty);
  mutex_unlock(&tty->atomic_write_lock);
  __wake_up(&tty->write_wait, TASK_INTERRUPTIBLE, 1, poll_key(POLLOUT));
}

// ---------------------------------------------------------------------------------------
// Hang-up

namespace {
// The file that console writes are redirected to, referenced, or none.
DEFINE_SPINLOCK(redirect_lock);
filp* redirect;
}  // namespace

void __tty_hangup(tty_struct* tty, int exit_session) {
  filp* f = nullptr;
  {
    SpinLockGuard g(redirect_lock);
    if (redirect && file_tty(redirect) == tty) {
      f = redirect;
      redirect = nullptr;
    }
  }
  tty_lock(tty);
  if (tty_test_flag(tty, TTY_HUPPED)) {
    tty_unlock(tty);
    if (f) fput(f);
    return;
  }
  check_tty_count(tty, "tty_hangup");
  filp* cons_filp = nullptr;
  int closecount = 0;
  filp* switched[64];
  int nswitched = 0;
  {
    SpinLockGuard g(tty->files_lock);
    for (list_head* p = tty->tty_files.next; p != &tty->tty_files; p = p->next) {
      auto* priv = container_of(p, tty_file_private, list);
      filp* f = priv->file;
      if (f->fops->write == redirected_tty_write) cons_filp = f;
      if (f->fops->write != tty_write) continue;
      closecount++;
      if (nswitched < 64) switched[nswitched++] = f;
      fasync_helper(-1, f, 0, &tty->fasync);
      f->fops = &hung_up_tty_fops;
    }
  }
  for (int refs = tty_signal_session_leader(tty, exit_session); refs > 0; refs--) tty_kref_put(tty);
  tty_ldisc_hangup(tty, cons_filp != nullptr);
  {
    SpinLockIrqSave g(tty->ctrl_lock);
    tty_clear_flag(tty, TTY_THROTTLED);
    tty_clear_flag(tty, TTY_DO_WRITE_WAKEUP);
    put_pid(tty->session);
    put_pid(tty->pgrp);
    tty->session = nullptr;
    tty->pgrp = nullptr;
    tty->ctrl_status = 0;
  }
  if (cons_filp) {
    if (tty->ops->close)
      for (int n = 0; n < closecount && n < nswitched; n++) tty->ops->close(tty, switched[n]);
  } else if (tty->ops->hangup) {
    tty->ops->hangup(tty);
  }
  tty_set_flag(tty, TTY_HUPPED);
  tty_unlock(tty);
  if (f) fput(f);
}

void do_tty_hangup(work_struct* work) {
  tty_struct* tty = container_of(work, tty_struct, hangup_work);
  __tty_hangup(tty, 0);
}

void tty_hangup(tty_struct* tty) { schedule_work(&tty->hangup_work); }

void tty_vhangup(tty_struct* tty) {
  if (tty) __tty_hangup(tty, 0);
}

void __do_SAK(tty_struct* tty) {
  if (!tty) return;
  tty_ldisc_flush(tty);
  tty_driver_flush_buffer(tty);
  tty_sak_kill(tty);
}

void do_SAK_work(work_struct* work) { __do_SAK(container_of(work, tty_struct, sak_work)); }

void do_SAK(tty_struct* tty) {
  if (tty) schedule_work(&tty->sak_work);
}

// ---------------------------------------------------------------------------------------
// Open and release

static int tty_reopen(tty_struct* tty) {
  tty_driver* driver = tty->driver;
  if (driver->type == TTY_DRIVER_TYPE_PTY && driver->subtype == PTY_TYPE_MASTER) return -EIO;
  if (!tty->count) return -EAGAIN;
  if (tty_test_flag(tty, TTY_EXCLUSIVE) && !capable(CAP_SYS_ADMIN)) return -EBUSY;
  tty->count++;
  if (!tty->ldisc) {
    int retval = tty_ldisc_reinit(tty, tty->termios.c_line);
    if (retval) {
      tty->count--;
      return retval;
    }
  }
  return 0;
}

// The first registered driver whose numbers hold device, and the line; tty_mutex held.
static tty_driver* get_tty_driver(dev_t device, int* index) {
  for (list_head* p = tty_drivers.next; p != &tty_drivers; p = p->next) {
    tty_driver* d = container_of(p, tty_driver, tty_drivers);
    dev_t base = MKDEV(d->major, d->minor_start);
    if (device < base || device >= base + d->num) continue;
    *index = static_cast<int>(device - base);
    return tty_driver_kref_get(d);
  }
  return nullptr;
}

static tty_struct* tty_driver_lookup_tty(tty_driver* driver, filp* file, int idx) {
  if (driver->ops->lookup) return driver->ops->lookup(driver, file, idx);
  return driver->ttys[idx];
}

// /dev/tty: the caller's controlling terminal, locked and reopened.
static tty_struct* tty_open_current_tty(filp* filp_) {
  tty_struct* tty = get_current_tty();
  if (!tty) return ERR_PTR<tty_struct>(-ENXIO);
  filp_->open_flags |= O_NONBLOCK;
  tty_lock(tty);
  tty_kref_put(tty);  // the open count keeps it now
  int retval = tty_reopen(tty);
  if (retval < 0) {
    tty_unlock(tty);
    return ERR_PTR<tty_struct>(retval);
  }
  return tty;
}

static tty_struct* tty_open_by_driver(dev_t device, inode*, filp* filp_) {
  MutexGuard g(tty_mutex);
  int index = -1;
  tty_driver* driver = nullptr;
  if (device == MKDEV(TTY_MAJOR, 0)) {
    return ERR_PTR<tty_struct>(-ENODEV);  // no virtual terminals
  } else if (device == MKDEV(TTYAUX_MAJOR, 1)) {
    tty_driver* console_driver = console_device(&index);
    if (!console_driver) return ERR_PTR<tty_struct>(-ENODEV);
    driver = tty_driver_kref_get(console_driver);
    filp_->open_flags |= O_NONBLOCK;
  } else {
    driver = get_tty_driver(device, &index);
    if (!driver) return ERR_PTR<tty_struct>(-ENODEV);
  }
  tty_struct* tty = tty_driver_lookup_tty(driver, filp_, index);
  if (IS_ERR(tty)) {
    tty_driver_kref_put(driver);
    return tty;
  }
  if (tty) {
    // The terminal lock comes after tty_mutex: drop the mutex first.
    tty_kref_get(tty);
    mutex_unlock(&tty_mutex);
    int retval = tty_lock_interruptible(tty);
    tty_kref_put(tty);
    if (retval) {
      mutex_lock(&tty_mutex);
      tty_driver_kref_put(driver);
      return ERR_PTR<tty_struct>(retval == -EINTR ? -ERESTARTSYS : retval);
    }
    retval = tty_reopen(tty);
    mutex_lock(&tty_mutex);
    if (retval < 0) {
      tty_unlock(tty);
      tty = ERR_PTR<tty_struct>(retval);
    }
  } else {
    tty = tty_init_dev(driver, index);
  }
  tty_driver_kref_put(driver);
  return tty;
}

int tty_open(inode* ino, filp* file) {
  dev_t device = ino->i_rdev;
  unsigned saved_flags = file->open_flags;
  (void)nonseekable_open(ino, file);
  while (true) {
    int retval = tty_alloc_file(file);
    if (retval) return -ENOMEM;
    tty_struct* tty = nullptr;
    if (device == MKDEV(TTYAUX_MAJOR, 0)) {
      tty = tty_open_current_tty(file);
    } else {
      tty = tty_open_by_driver(device, ino, file);
    }
    if (IS_ERR(tty)) {
      tty_free_file(file);
      retval = static_cast<int>(PTR_ERR(tty));
      if (retval != -EAGAIN || signal_pending(current)) return retval;
      schedule();
      continue;
    }
    tty_add_file(tty, file);
    check_tty_count(tty, "tty_open");
    retval = tty->ops->open ? tty->ops->open(tty, file) : -ENODEV;
    file->open_flags = saved_flags;
    if (retval) {
      tty_unlock(tty);
      tty_release(ino, file);
      if (retval != -ERESTARTSYS || signal_pending(current)) return retval;
      schedule();
      if (tty_hung_up_p(file)) file->fops = &tty_fops;
      continue;
    }
    tty_clear_flag(tty, TTY_HUPPED);
    bool noctty = (saved_flags & O_NOCTTY) || device == MKDEV(TTY_MAJOR, 0) || device == MKDEV(TTYAUX_MAJOR, 1) ||
                  (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER);
    if (!noctty) tty_open_proc_set_tty(file, tty);
    tty_unlock(tty);
    return 0;
  }
}

static int tty_release_checks(tty_struct* tty, int idx) {
  if (idx < 0 || static_cast<unsigned>(idx) >= tty->driver->num) return -1;
  if (tty->driver->flags & TTY_DRIVER_DEVPTS_MEM) return 0;
  if (tty != tty->driver->ttys[idx]) return -1;
  if (tty->driver->other) {
    tty_struct* o_tty = tty->link;
    if (o_tty != tty->driver->other->ttys[idx] || o_tty->link != tty) return -1;
  }
  return 0;
}

int tty_release(inode* ino, filp* file) {
  tty_struct* tty = file_tty(file);
  if (tty_paranoia_check(tty, ino, "tty_release")) return 0;
  tty_lock(tty);
  check_tty_count(tty, "tty_release");
  fasync_helper(-1, file, 0, &tty->fasync);
  int idx = tty->index;
  tty_struct* o_tty = nullptr;
  if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER) o_tty = tty->link;
  if (tty_release_checks(tty, idx)) {
    tty_unlock(tty);
    return 0;
  }
  if (tty->ops->close) tty->ops->close(tty, file);
  tty_lock_slave(o_tty);

  long timeout = 0;
  bool once = true;
  while (true) {
    bool do_sleep = false;
    if (tty->count <= 1) {
      if (!list_empty(&tty->read_wait.head)) {
        __wake_up(&tty->read_wait, TASK_NORMAL, 1, poll_key(POLLIN));
        do_sleep = true;
      }
      if (!list_empty(&tty->write_wait.head)) {
        __wake_up(&tty->write_wait, TASK_NORMAL, 1, poll_key(POLLOUT));
        do_sleep = true;
      }
    }
    if (o_tty && o_tty->count <= 1) {
      if (!list_empty(&o_tty->read_wait.head)) {
        __wake_up(&o_tty->read_wait, TASK_NORMAL, 1, poll_key(POLLIN));
        do_sleep = true;
      }
      if (!list_empty(&o_tty->write_wait.head)) {
        __wake_up(&o_tty->write_wait, TASK_NORMAL, 1, poll_key(POLLOUT));
        do_sleep = true;
      }
    }
    if (!do_sleep) break;
    if (once) {
      once = false;
      pr_warn("%s %s: read/write wait queue active!\n", tty_driver_name(tty), tty_name(tty));
    }
    schedule_timeout_killable(timeout);
    if (timeout < static_cast<long>(120 * HZ))
      timeout = 2 * timeout + 1;
    else
      timeout = MAX_SCHEDULE_TIMEOUT;
  }
  if (o_tty) {
    if (--o_tty->count < 0) {
      pr_warn("%s %s: bad slave count (%d)\n", tty_driver_name(o_tty), tty_name(o_tty), o_tty->count);
      o_tty->count = 0;
    }
  }
  if (--tty->count < 0) {
    pr_warn("%s %s: bad tty->count (%d)\n", tty_driver_name(tty), tty_name(tty), tty->count);
    tty->count = 0;
  }
  tty_del_file(file);
  if (!tty->count) {
    ReadLockGuard g(tasklist_lock);
    session_clear_tty(tty->session);
    if (o_tty) session_clear_tty(o_tty->session);
  }
  bool final = !tty->count && !(o_tty && o_tty->count);
  tty_unlock_slave(o_tty);
  tty_unlock(tty);
  if (!final) return 0;

  tty_ldisc_release(tty);
  flush_work(&tty->hangup_work);
  flush_work(&tty->sak_work);
  if (o_tty) {
    flush_work(&o_tty->hangup_work);
    flush_work(&o_tty->sak_work);
  }
  MutexGuard g(tty_mutex);
  release_tty(tty, idx);
  return 0;
}

// ---------------------------------------------------------------------------------------
// Read, write, poll

ssize_t tty_read(filp* file, char __user* buf, size_t count, loff_t*) {
  inode* ino = file_inode(file);
  tty_struct* tty = file_tty(file);
  if (tty_paranoia_check(tty, ino, "tty_read")) return -EIO;
  if (!tty || tty_test_flag(tty, TTY_IO_ERROR)) return -EIO;
  tty_ldisc* ld = tty_ldisc_ref_wait(tty);
  if (!ld) return 0;
  ssize_t i = ld->ops->read ? ld->ops->read(tty, file, reinterpret_cast<unsigned char __user*>(buf), count) : -EIO;
  tty_ldisc_deref(ld);
  if (i > 0 && ino) tty_update_time(&ino->i_atime);
  return i;
}

static ssize_t do_tty_write(ssize_t (*write)(tty_struct*, filp*, const unsigned char*, size_t), tty_struct* tty,
                            filp* file, const char __user* buf, size_t count) {
  if (!mutex_trylock(&tty->atomic_write_lock)) {
    if (file->open_flags & O_NONBLOCK) return -EAGAIN;
    if (mutex_lock_interruptible(&tty->atomic_write_lock)) return -ERESTARTSYS;
  }
  ssize_t ret = 0;
  size_t written = 0;
  size_t chunk = tty_test_flag(tty, TTY_NO_WRITE_SPLIT) ? 65536 : 2048;
  if (count < chunk) chunk = count;
  if (tty->write_cnt < static_cast<int>(chunk)) {
    size_t size = chunk < 1024 ? 1024 : chunk;
    auto* buf_chunk = static_cast<unsigned char*>(kmalloc(size, GFP_KERNEL));
    if (!buf_chunk) {
      ret = -ENOMEM;
      goto out;
    }
    kfree(tty->write_buf);
    tty->write_cnt = static_cast<int>(size);
    tty->write_buf = buf_chunk;
  }
  while (true) {
    size_t size = count < chunk ? count : chunk;
    ret = -EFAULT;
    if (copy_from_user(tty->write_buf, buf, size)) break;
    ret = write(tty, file, tty->write_buf, size);
    if (ret <= 0) break;
    written += ret;
    buf += ret;
    count -= ret;
    if (!count) break;
    ret = -ERESTARTSYS;
    if (signal_pending(current)) break;
    cond_resched();
  }
  if (written) {
    if (inode* ino = file_inode(file)) tty_update_time(&ino->i_mtime);
    ret = static_cast<ssize_t>(written);
  }
out:
  mutex_unlock(&tty->atomic_write_lock);
  return ret;
}

ssize_t tty_write(filp* file, const char __user* buf, size_t count, loff_t*) {
  tty_struct* tty = file_tty(file);
  if (tty_paranoia_check(tty, file_inode(file), "tty_write")) return -EIO;
  if (!tty || !tty->ops->write || tty_test_flag(tty, TTY_IO_ERROR)) return -EIO;
  if (!tty->ops->write_room) pr_err("%s %s: missing write_room method\n", tty_driver_name(tty), tty_name(tty));
  tty_ldisc* ld = tty_ldisc_ref_wait(tty);
  if (!ld) return -EIO;
  ssize_t ret = ld->ops->write ? do_tty_write(ld->ops->write, tty, file, buf, count) : -EIO;
  __wake_up(&tty->write_wait, TASK_INTERRUPTIBLE, 1, poll_key(POLLOUT));
  tty_ldisc_deref(ld);
  return ret;
}

ssize_t redirected_tty_write(filp* file, const char __user* buf, size_t count, loff_t* ppos) {
  filp* p = nullptr;
  {
    SpinLockGuard g(redirect_lock);
    if (redirect) p = get_file(redirect);
  }
  if (p) {
    ssize_t res = vfs_write(p, buf, count, &p->position);
    fput(p);
    return res;
  }
  return tty_write(file, buf, count, ppos);
}

// Takes the console redirection to this file, or away from it (a file that writes through
// the redirect write); 0, -EBUSY when another file has it.
int tioccons(filp* file) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (file->fops->write == redirected_tty_write) {
    filp* f;
    {
      SpinLockGuard g(redirect_lock);
      f = redirect;
      redirect = nullptr;
    }
    if (f) fput(f);
    return 0;
  }
  SpinLockGuard g(redirect_lock);
  if (redirect) return -EBUSY;
  redirect = get_file(file);
  return 0;
}

unsigned tty_poll(filp* file, poll_table_struct* wait) {
  tty_struct* tty = file_tty(file);
  if (tty_paranoia_check(tty, file_inode(file), "tty_poll")) return 0;
  tty_ldisc* ld = tty_ldisc_ref_wait(tty);
  if (!ld) return hung_up_tty_poll(file, wait);
  unsigned ret = ld->ops->poll ? ld->ops->poll(tty, file, wait) : 0;
  tty_ldisc_deref(ld);
  return ret;
}

// Adds the file to the terminal's notification list or takes it off; a file added gets
// the foreground group as its owner, or the caller when there is none, unless it has one.
static int __tty_fasync(int fd, filp* file, int on) {
  tty_struct* tty = file_tty(file);
  if (tty_paranoia_check(tty, file_inode(file), "tty_fasync")) return 0;
  int retval = fasync_helper(fd, file, on, &tty->fasync);
  if (retval <= 0) return retval;
  if (on) {
    pid* owner;
    int type;
    {
      SpinLockIrqSave g(tty->ctrl_lock);
      if (tty->pgrp) {
        owner = get_pid(tty->pgrp);
        type = PIDTYPE_PGID;
      } else {
        owner = get_pid(task_pid(current->group_leader));
        type = PIDTYPE_PID;
      }
    }
    __f_setown(file, owner, type, 0);
    put_pid(owner);
  }
  return 0;
}

int tty_fasync(int fd, filp* file, int on) {
  tty_struct* tty = file_tty(file);
  tty_lock(tty);
  int retval = tty_hung_up_p(file) ? -ENOTTY : __tty_fasync(fd, file, on);
  tty_unlock(tty);
  return retval;
}

// ---------------------------------------------------------------------------------------
// Ioctls

namespace {

int tiocsti(tty_struct* tty, const char __user* p) {
  if ((!current->signal || current->signal->tty != tty) && !capable(CAP_SYS_ADMIN)) return -EPERM;
  char ch;
  if (copy_from_user(&ch, p, 1)) return -EFAULT;
  tty_ldisc* ld = tty_ldisc_ref_wait(tty);
  if (!ld) return -EIO;
  char mbz = TTY_NORMAL;
  if (ld->ops->receive_buf) ld->ops->receive_buf(tty, reinterpret_cast<const unsigned char*>(&ch), &mbz, 1);
  tty_ldisc_deref(ld);
  return 0;
}

int tiocgwinsz(tty_struct* tty, winsize __user* arg) {
  winsize ws;
  {
    MutexGuard g(tty->winsize_mutex);
    ws = tty->winsize;
  }
  return copy_to_user(arg, &ws, sizeof ws) ? -EFAULT : 0;
}

int tiocswinsz(tty_struct* tty, const winsize __user* arg) {
  winsize ws;
  if (copy_from_user(&ws, arg, sizeof ws)) return -EFAULT;
  if (tty->ops->resize) return tty->ops->resize(tty, &ws);
  return tty_do_resize(tty, &ws);
}

int send_break(tty_struct* tty, unsigned duration) {
  if (!tty->ops->break_ctl) return 0;
  if (tty->driver->flags & TTY_DRIVER_HARDWARE_BREAK) return tty->ops->break_ctl(tty, static_cast<int>(duration));
  if (mutex_lock_interruptible(&tty->atomic_write_lock)) return -EINTR;
  int retval = tty->ops->break_ctl(tty, -1);
  if (!retval) {
    if (!signal_pending(current)) msleep_interruptible(duration);
    retval = tty->ops->break_ctl(tty, 0);
  }
  mutex_unlock(&tty->atomic_write_lock);
  __wake_up(&tty->write_wait, TASK_INTERRUPTIBLE, 1, poll_key(POLLOUT));
  if (signal_pending(current)) retval = -EINTR;
  return retval;
}

int tty_tiocmset(tty_struct* tty, unsigned cmd, const unsigned __user* p) {
  if (!tty->ops->tiocmset) return -EINVAL;
  unsigned val;
  if (copy_from_user(&val, p, sizeof val)) return -EFAULT;
  constexpr unsigned mask = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
  static_assert(mask == 0xE006);
  unsigned set = 0, clear = 0;
  switch (cmd) {
    case TIOCMBIS:
      set = val;
      break;
    case TIOCMBIC:
      clear = val;
      break;
    case TIOCMSET:
      set = val;
      clear = ~val;
      break;
  }
  return tty->ops->tiocmset(tty, set & mask, clear & mask);
}

template <typename T>
int put_int(unsigned long arg, T v) {
  return copy_to_user(reinterpret_cast<void __user*>(arg), &v, sizeof v) ? -EFAULT : 0;
}

}  // namespace

int tty_do_resize(tty_struct* tty, winsize* ws) {
  MutexGuard g(tty->winsize_mutex);
  if (!memcmp(ws, &tty->winsize, sizeof(*ws))) return 0;
  tty_signal_pgrp(tty, SIGWINCH);
  tty->winsize = *ws;
  return 0;
}

long tty_ioctl(filp* file, unsigned cmd, unsigned long arg) {
  tty_struct* tty = file_tty(file);
  if (tty_paranoia_check(tty, file_inode(file), "tty_ioctl")) return -EINVAL;
  tty_struct* real_tty =
      tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER ? tty->link : tty;
  int retval;
  switch (cmd) {
    case TIOCSETD:
    case TIOCSBRK:
    case TIOCCBRK:
    case TCSBRK:
    case TCSBRKP:
      retval = tty_check_change(tty);
      if (retval) return retval;
      if (cmd != TIOCCBRK) {
        tty_wait_until_sent(tty, 0);
        if (signal_pending(current)) return -EINTR;
      }
      break;
  }
  void __user* p = reinterpret_cast<void __user*>(arg);
  switch (cmd) {
    case TIOCSTI:
      return tiocsti(tty, static_cast<const char __user*>(p));
    case TIOCGWINSZ:
      return tiocgwinsz(real_tty, static_cast<winsize __user*>(p));
    case TIOCSWINSZ:
      return tiocswinsz(real_tty, static_cast<const winsize __user*>(p));
    case TIOCCONS:
      return real_tty == tty ? tioccons(file) : -EINVAL;
    case FIONBIO: {
      int nonblock;
      if (copy_from_user(&nonblock, p, sizeof nonblock)) return -EFAULT;
      SpinLockGuard g(file->state_lock);
      if (nonblock)
        file->open_flags |= O_NONBLOCK;
      else
        file->open_flags &= ~O_NONBLOCK;
      return 0;
    }
    case TIOCEXCL:
      tty_set_flag(tty, TTY_EXCLUSIVE);
      return 0;
    case TIOCNXCL:
      tty_clear_flag(tty, TTY_EXCLUSIVE);
      return 0;
    case TIOCGEXCL:
      return put_int(arg, static_cast<int>(tty_test_flag(tty, TTY_EXCLUSIVE)));
    case TIOCNOTTY:
    case TIOCSCTTY:
    case TIOCGPGRP:
    case TIOCSPGRP:
    case TIOCGSID:
      return tty_jobctrl_ioctl(tty, real_tty, file, cmd, arg);
    case TIOCGETD: {
      tty_ldisc* ld = tty_ldisc_ref_wait(tty);
      if (!ld) return -EIO;
      int num = ld->ops->num;
      tty_ldisc_deref(ld);
      return put_int(arg, num);
    }
    case TIOCSETD: {
      int disc;
      if (copy_from_user(&disc, p, sizeof disc)) return -EFAULT;
      return tty_set_ldisc(tty, disc);
    }
    case TIOCVHANGUP:
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      tty_vhangup(tty);
      return 0;
    case TIOCGDEV: {
      dev_t d = tty_devnum(real_tty);
      unsigned ma = MAJOR(d), mi = MINOR(d);
      return put_int(arg, (mi & 0xFF) | (ma << 8) | ((mi & ~0xFFu) << 12));
    }
    case TIOCSBRK:
      return tty->ops->break_ctl ? tty->ops->break_ctl(tty, -1) : 0;
    case TIOCCBRK:
      return tty->ops->break_ctl ? tty->ops->break_ctl(tty, 0) : 0;
    case TCSBRK:
      if (!arg) return send_break(tty, 250);
      return 0;
    case TCSBRKP:
      return send_break(tty, arg ? static_cast<unsigned>(arg) * 100 : 250);
    case TIOCMGET: {
      if (!tty->ops->tiocmget) return -EINVAL;
      retval = tty->ops->tiocmget(tty);
      if (retval < 0) return retval;
      return put_int(arg, retval);
    }
    case TIOCMSET:
    case TIOCMBIC:
    case TIOCMBIS:
      return tty_tiocmset(tty, cmd, static_cast<const unsigned __user*>(p));
    case TIOCGICOUNT: {
      if (tty->ops->get_icount) {
        unsigned char icount[80] = {};
        retval = tty->ops->get_icount(tty, icount);
        if (retval == 0) return copy_to_user(p, icount, sizeof icount) ? -EFAULT : 0;
        if (retval != -EINVAL) return retval;
      }
      break;
    }
    case TCFLSH:
      if (arg == TCIFLUSH || arg == TCIOFLUSH) tty_buffer_flush(tty, nullptr);
      break;
    case TIOCSSERIAL: {
      int flags;
      if (copy_from_user(&flags, static_cast<char __user*>(p) + 16, sizeof flags)) return -EFAULT;
      flags &= 0x8700;
      if (flags && printk_ratelimit())
        pr_warn("%s: '%s' is using deprecated serial flags (with no effect): %.8x\n", "tty_warn_deprecated_flags",
                current->comm, static_cast<unsigned>(flags));
      break;
    }
  }
  if (tty->ops->ioctl) {
    retval = tty->ops->ioctl(tty, cmd, arg);
    if (retval != -ENOIOCTLCMD) return retval;
  }
  tty_ldisc* ld = tty_ldisc_ref_wait(tty);
  if (!ld) return -EIO;
  retval = -EINVAL;
  if (ld->ops->ioctl) {
    retval = ld->ops->ioctl(tty, file, cmd, arg);
    if (retval == -ENOIOCTLCMD) retval = -ENOTTY;
  }
  tty_ldisc_deref(ld);
  return retval;
}

}  // namespace krevo
