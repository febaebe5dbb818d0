// Signal descriptors: "[signalfd]" files on the shared anonymous inode. A read takes the
// caller's pending signals of the descriptor's set; the set is kept inverted, so it serves
// as the blocked set of the dequeue step.
#include <krevo/signalfd.h>

#include <krevo/anon_inodes.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/hexdump.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/poll.h>
#include <krevo/sched.h>
#include <krevo/seq_file.h>
#include <krevo/signal.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/syscalls.h>
#include <krevo/wait.h>
#include "asm/uaccess.h"

namespace krevo {

namespace {

struct signalfd_ctx {
  sigset_t sigmask;  // inverted: a set bit is a signal this descriptor does not take
};

void* key_of(unsigned k) { return reinterpret_cast<void*>(static_cast<uintptr_t>(k)); }

int signalfd_release(inode*, filp* file) {
  kfree(file->private_data);
  return 0;
}

bool pending_in(const sigset_t* pending, const sigset_t* inverted) {
  for (unsigned i = 0; i < SIGSET_WORDS; i++)
    if (pending->sig[i] & ~inverted->sig[i]) return true;
  return false;
}

unsigned signalfd_poll(filp* file, poll_table* wait) {
  auto* ctx = static_cast<signalfd_ctx*>(file->private_data);
  poll_wait(file, &current->sighand->signalfd_wqh, wait);
  SpinLockIrq g(current->sighand->siglock);
  if (pending_in(&current->pending.signal, &ctx->sigmask) ||
      pending_in(&current->signal->shared_pending.signal, &ctx->sigmask))
    return POLLIN;
  return 0;
}

s64 sext(s32 v) { return v; }

// The record of a signal, by the class of its code.
void fill_record(signalfd_siginfo* out, const siginfo* kinfo) {
  memset(out, 0, sizeof *out);
  out->ssi_signo = static_cast<u32>(kinfo->si_signo);
  out->ssi_errno = kinfo->si_errno;
  out->ssi_code = static_cast<s16>(kinfo->si_code);
  switch (kinfo->si_code & __SI_MASK) {
    case __SI_KILL:
      out->ssi_pid = static_cast<u32>(kinfo->si_pid);
      out->ssi_uid = kinfo->si_uid;
      break;
    case __SI_TIMER:
      out->ssi_tid = static_cast<u32>(kinfo->si_tid);
      out->ssi_overrun = static_cast<u32>(kinfo->si_overrun);
      out->ssi_ptr = static_cast<u64>(sext(kinfo->si_value));
      out->ssi_int = kinfo->si_value;
      break;
    case __SI_POLL:
      out->ssi_band = static_cast<u32>(kinfo->si_band);
      out->ssi_fd = kinfo->si_fd;
      break;
    case __SI_FAULT:
      out->ssi_addr = static_cast<u64>(sext(static_cast<s32>(reinterpret_cast<uintptr_t>(kinfo->si_addr))));
      if (kinfo->si_signo == SIGBUS && (kinfo->si_code == BUS_MCEERR_AR || kinfo->si_code == BUS_MCEERR_AO))
        out->ssi_addr_lsb = static_cast<u16>(kinfo->si_addr_lsb);
      break;
    case __SI_CHLD:
      out->ssi_pid = static_cast<u32>(kinfo->si_pid);
      out->ssi_uid = kinfo->si_uid;
      out->ssi_status = kinfo->si_status;
      out->ssi_utime = static_cast<u64>(sext(kinfo->si_utime));
      out->ssi_stime = static_cast<u64>(sext(kinfo->si_stime));
      break;
    default:  // real-time, message queue and the rest: sender and value
      out->ssi_pid = static_cast<u32>(kinfo->si_pid);
      out->ssi_uid = kinfo->si_uid;
      out->ssi_ptr = static_cast<u64>(sext(kinfo->si_status));
      out->ssi_int = kinfo->si_status;
      break;
  }
}

// One signal of the set into info: its number, -EAGAIN when none and nowait, or
// -ERESTARTSYS when a signal the task must take otherwise ends the wait.
int dequeue(signalfd_ctx* ctx, siginfo* info, bool nowait) {
  sighand_struct* sighand = current->sighand;
  spin_lock_irq(&sighand->siglock);
  int ret = dequeue_signal(current, &ctx->sigmask, info);
  if (ret || nowait) {
    spin_unlock_irq(&sighand->siglock);
    return ret ? ret : -EAGAIN;
  }
  wait_queue_entry wait;
  init_waitqueue_entry(&wait, current);
  add_wait_queue(&sighand->signalfd_wqh, &wait);
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    ret = dequeue_signal(current, &ctx->sigmask, info);
    if (ret) break;
    if (signal_pending(current)) {
      ret = -ERESTARTSYS;
      break;
    }
    spin_unlock_irq(&sighand->siglock);
    schedule();
    spin_lock_irq(&sighand->siglock);
  }
  spin_unlock_irq(&sighand->siglock);
  remove_wait_queue(&sighand->signalfd_wqh, &wait);
  __set_current_state(TASK_RUNNING);
  return ret;
}

ssize_t signalfd_read(filp* file, char __user* buf, size_t count, loff_t*) {
  auto* ctx = static_cast<signalfd_ctx*>(file->private_data);
  size_t n = count / sizeof(signalfd_siginfo);
  if (!n) return -EINVAL;
  bool nonblock = file->open_flags & O_NONBLOCK;
  ssize_t total = 0;
  auto* out = reinterpret_cast<signalfd_siginfo __user*>(buf);
  do {
    siginfo info;
    int ret = dequeue(ctx, &info, nonblock);
    if (ret <= 0) return total ? total : ret;
    signalfd_siginfo rec;
    fill_record(&rec, &info);
    if (copy_to_user(out, &rec, sizeof rec)) return total ? total : -EFAULT;
    out++;
    total += static_cast<ssize_t>(sizeof rec);
    nonblock = true;  // only the first record is waited for
  } while (--n);
  return total;
}

// The descriptor's set as 32 hexadecimal digits, highest signals first.
void signalfd_show_fdinfo(seq_file* m, filp* f) {
  auto* ctx = static_cast<signalfd_ctx*>(f->private_data);
  sigset_t set;
  {
    SpinLockIrq g(current->sighand->siglock);
    set = ctx->sigmask;
  }
  signotset(&set);
  seq_puts(m, "sigmask:\t");
  for (int i = _NSIG; i >= 4;) {
    i -= 4;
    unsigned x = 0;
    for (int b = 0; b < 4; b++)
      if (sigismember(&set, i + 1 + b)) x |= 1u << b;
    seq_putc(m, hex_asc[x]);
  }
  seq_putc(m, '\n');
}

const file_operations signalfd_fops = {
    .llseek = noop_llseek,
    .read = signalfd_read,
    .poll = signalfd_poll,
    .release = signalfd_release,
    .show_fdinfo = signalfd_show_fdinfo,
};

}  // namespace

void signalfd_cleanup(sighand_struct* sighand) {
  wait_queue_head* wqh = &sighand->signalfd_wqh;
  if (likely(!waitqueue_active(wqh))) return;
  __wake_up(wqh, TASK_NORMAL, 0, key_of(POLLHUP | POLLFREE));
}

long sys_signalfd4(int ufd, sigset_t __user* user_mask, size_t sizemask, int flags) {
  if (static_cast<unsigned>(flags) & ~(SFD_CLOEXEC | SFD_NONBLOCK)) return -EINVAL;
  sigset_t sigmask;
  // A bad size or an unreadable set is an invalid argument, not a fault.
  if (sizemask != sizeof(sigset_t) || copy_from_user(&sigmask, user_mask, sizeof sigmask)) return -EINVAL;
  sigdelset(&sigmask, SIGKILL);
  sigdelset(&sigmask, SIGSTOP);
  signotset(&sigmask);
  if (ufd == -1) {
    auto* ctx = static_cast<signalfd_ctx*>(kmalloc(sizeof(signalfd_ctx), GFP_KERNEL));
    if (!ctx) return -ENOMEM;
    ctx->sigmask = sigmask;
    int fd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx,
                              static_cast<int>(O_RDWR | (static_cast<unsigned>(flags) & (O_CLOEXEC | O_NONBLOCK))));
    if (fd < 0) kfree(ctx);
    return fd;
  }
  fd_ref f = __fdget(static_cast<unsigned>(ufd));
  if (!f) return -EBADF;
  if (f.file()->fops != &signalfd_fops) {
    fd_ref_put(f);
    return -EINVAL;
  }
  auto* ctx = static_cast<signalfd_ctx*>(f.file()->private_data);
  {
    SpinLockIrq g(current->sighand->siglock);
    ctx->sigmask = sigmask;
  }
  wake_up(&current->sighand->signalfd_wqh);
  fd_ref_put(f);
  return ufd;
}

long sys_signalfd(int ufd, sigset_t __user* user_mask, size_t sizemask) {
  return sys_signalfd4(ufd, user_mask, sizemask, 0);
}

}  // namespace krevo
