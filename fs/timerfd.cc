// Timer descriptors: "[timerfd]" files on the shared anonymous inode. The timer's
// callback only counts; a periodic timer is re-armed lazily, by the next read, gettime or
// settime, which count the periods it skipped. A real-time timer set to an absolute time
// may ask to be cancelled when the wall clock is set.
#include <krevo/timerfd.h>

#include <krevo/anon_inodes.h>
#include <krevo/capability.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/hrtimer.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/poll.h>
#include <krevo/posix-timers.h>
#include <krevo/rculist.h>
#include <krevo/sched.h>
#include <krevo/seq_file.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>
#include <krevo/syscalls.h>
#include <krevo/timekeeping.h>
#include <krevo/wait.h>
#include "asm/uaccess.h"

namespace krevo {

namespace {

constexpr ktime_t KTIME_CANCELLED = KTIME_MAX;  // the offset mark of a cancelled descriptor

struct timerfd_ctx {
  hrtimer tmr;
  ktime_t tintv;
  ktime_t moffs;
  wait_queue_head wqh;
  u64 ticks;
  int clockid;
  short expired;
  short settime_flags;
  rcu_head rcu;
  list_head clist;
  spinlock_t cancel_lock;  // this descriptor's list membership
  bool might_cancel;
};

LIST_HEAD(cancel_list);
DEFINE_SPINLOCK(cancel_list_lock);

bool valid_clock(int clockid) {
  return clockid == CLOCK_MONOTONIC || clockid == CLOCK_REALTIME || clockid == CLOCK_BOOTTIME ||
         clockid == CLOCK_REALTIME_ALARM || clockid == CLOCK_BOOTTIME_ALARM;
}
bool is_alarm(const timerfd_ctx* ctx) {
  return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM;
}
// The clock whose timer base serves the descriptor: the alarms run on their base clock
// (the board never suspends, so an alarm needs nothing more).
int base_clock(int clockid) {
  if (clockid == CLOCK_REALTIME_ALARM) return CLOCK_REALTIME;
  if (clockid == CLOCK_BOOTTIME_ALARM) return CLOCK_BOOTTIME;
  return clockid;
}

ktime_t real_offset() { return ktime_mono_to_any(0, TK_OFFSET_REAL); }

void* key_of(unsigned k) { return reinterpret_cast<void*>(static_cast<uintptr_t>(k)); }

hrtimer_restart timerfd_tmrproc(hrtimer* htmr) {
  timerfd_ctx* ctx = container_of(htmr, timerfd_ctx, tmr);
  SpinLockIrqSave g(ctx->wqh.lock);
  ctx->expired = 1;
  ctx->ticks++;
  __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, key_of(POLLIN));
  return HRTIMER_NORESTART;
}

bool canceled(timerfd_ctx* ctx) {
  if (!ctx->might_cancel || ctx->moffs != KTIME_CANCELLED) return false;
  ctx->moffs = real_offset();
  return true;
}

void remove_cancel(timerfd_ctx* ctx) {
  SpinLockGuard own(ctx->cancel_lock);
  if (!ctx->might_cancel) return;
  ctx->might_cancel = false;
  SpinLockGuard g(cancel_list_lock);
  list_del_rcu(&ctx->clist);
}

void setup_cancel(timerfd_ctx* ctx, int flags) {
  bool wants = (ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM) &&
               (flags & TFD_TIMER_ABSTIME) && (flags & TFD_TIMER_CANCEL_ON_SET);
  if (!wants) {
    remove_cancel(ctx);
    return;
  }
  SpinLockGuard own(ctx->cancel_lock);
  if (ctx->might_cancel) return;
  ctx->might_cancel = true;
  SpinLockGuard g(cancel_list_lock);
  list_add_rcu(&ctx->clist, &cancel_list);
}

ktime_t remaining(timerfd_ctx* ctx) {
  ktime_t rem = hrtimer_get_expires(&ctx->tmr) - ctx->tmr.base->get_time();
  return rem < 0 ? 0 : rem;
}

timespec to_ts(ktime_t k) {
  timespec64 t = ktime_to_timespec64(k);
  return {static_cast<s32>(t.tv_sec), static_cast<s32>(t.tv_nsec)};
}
ktime_t from_ts(const timespec& t) {
  return static_cast<ktime_t>(t.tv_sec) * static_cast<ktime_t>(NSEC_PER_SEC) + t.tv_nsec;
}
bool ts_valid(const timespec& t) { return t.tv_sec >= 0 && t.tv_nsec >= 0 && t.tv_nsec < static_cast<s32>(NSEC_PER_SEC); }

// Moves an expired periodic timer past now and restarts it: the periods skipped.
u64 forward_and_restart(timerfd_ctx* ctx) {
  u64 n = hrtimer_forward_now(&ctx->tmr, ctx->tintv);
  hrtimer_start_expires(&ctx->tmr, HRTIMER_MODE_ABS);
  return n;
}

int timerfd_release(inode*, filp* file) {
  auto* ctx = static_cast<timerfd_ctx*>(file->private_data);
  remove_cancel(ctx);
  (void)hrtimer_cancel(&ctx->tmr);
  kfree_rcu(ctx, rcu);
  return 0;
}

unsigned timerfd_poll(filp* file, poll_table* wait) {
  auto* ctx = static_cast<timerfd_ctx*>(file->private_data);
  poll_wait(file, &ctx->wqh, wait);
  SpinLockIrqSave g(ctx->wqh.lock);
  return ctx->ticks ? POLLIN : 0;
}

ssize_t timerfd_read(filp* file, char __user* buf, size_t count, loff_t*) {
  auto* ctx = static_cast<timerfd_ctx*>(file->private_data);
  if (count < sizeof(u64)) return -EINVAL;
  spin_lock_irq(&ctx->wqh.lock);
  ssize_t res = 0;
  if (file->open_flags & O_NONBLOCK) {
    if (!ctx->ticks) res = -EAGAIN;
  } else {
    res = wait_event_interruptible_locked_irq(ctx->wqh, [ctx] { return ctx->ticks != 0; });
  }
  u64 ticks = 0;
  if (!res && canceled(ctx)) {
    // The wall clock was set: the read reports it, and the next one waits again.
    ctx->ticks = 0;
    ctx->expired = 0;
    res = -ECANCELED;
  }
  if (!res && ctx->ticks) {
    ticks = ctx->ticks;
    if (ctx->expired && ctx->tintv) ticks += forward_and_restart(ctx) - 1;
    ctx->expired = 0;
    ctx->ticks = 0;
  }
  spin_unlock_irq(&ctx->wqh.lock);
  if (ticks) return copy_to_user(buf, &ticks, sizeof ticks) ? -EFAULT : static_cast<ssize_t>(sizeof ticks);
  return res;
}

void timerfd_show_fdinfo(seq_file* m, filp* file) {
  auto* ctx = static_cast<timerfd_ctx*>(file->private_data);
  timespec value, interval;
  u64 ticks;
  int flags;
  {
    SpinLockIrq g(ctx->wqh.lock);
    value = to_ts(remaining(ctx));
    interval = to_ts(ctx->tintv);
    ticks = ctx->ticks;
    flags = ctx->settime_flags;
  }
  seq_printf(m, "clockid: %d\nticks: %llu\nsettime flags: 0%o\nit_value: (%llu, %llu)\nit_interval: (%llu, %llu)\n",
             ctx->clockid, static_cast<unsigned long long>(ticks), flags,
             static_cast<unsigned long long>(value.tv_sec), static_cast<unsigned long long>(value.tv_nsec),
             static_cast<unsigned long long>(interval.tv_sec), static_cast<unsigned long long>(interval.tv_nsec));
}

const file_operations timerfd_fops = {
    .llseek = noop_llseek,
    .read = timerfd_read,
    .poll = timerfd_poll,
    .release = timerfd_release,
    .show_fdinfo = timerfd_show_fdinfo,
};

// The timer descriptor behind ufd, referenced in f: 0, -EBADF or -EINVAL.
int timerfd_fget(int ufd, fd_ref* f) {
  *f = __fdget(static_cast<unsigned>(ufd));
  if (!*f) return -EBADF;
  if (f->file()->fops != &timerfd_fops) {
    fd_ref_put(*f);
    return -EINVAL;
  }
  return 0;
}

}  // namespace

void timerfd_clock_was_set() {
  ktime_t moffs = real_offset();
  rcu_read_lock();
  timerfd_ctx* ctx;
  list_for_each_entry_rcu(ctx, &cancel_list, clist) {
    if (!ctx->might_cancel) continue;
    SpinLockIrqSave g(ctx->wqh.lock);
    if (ctx->moffs != moffs) {
      ctx->moffs = KTIME_CANCELLED;
      ctx->ticks++;
      __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, key_of(POLLIN));
    }
  }
  rcu_read_unlock();
}

long sys_timerfd_create(int clockid, int flags) {
  if (static_cast<unsigned>(flags) & ~(TFD_CLOEXEC | TFD_NONBLOCK)) return -EINVAL;
  if (!valid_clock(clockid)) return -EINVAL;
  if ((clockid == CLOCK_REALTIME_ALARM || clockid == CLOCK_BOOTTIME_ALARM) && !capable(CAP_WAKE_ALARM)) return -EPERM;
  auto* ctx = static_cast<timerfd_ctx*>(kzalloc(sizeof(timerfd_ctx), GFP_KERNEL));
  if (!ctx) return -ENOMEM;
  init_waitqueue_head(&ctx->wqh);
  spin_lock_init(&ctx->cancel_lock);
  INIT_LIST_HEAD(&ctx->clist);
  ctx->clockid = clockid;
  hrtimer_init(&ctx->tmr, base_clock(clockid), HRTIMER_MODE_ABS);
  ctx->tmr.function = timerfd_tmrproc;
  ctx->moffs = real_offset();
  int ufd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx,
                             static_cast<int>(O_RDWR | (static_cast<unsigned>(flags) & (O_CLOEXEC | O_NONBLOCK))));
  if (ufd < 0) kfree(ctx);
  return ufd;
}

long sys_timerfd_settime(int ufd, int flags, const itimerspec __user* utmr, itimerspec __user* otmr) {
  itimerspec newv;
  if (copy_from_user(&newv, utmr, sizeof newv)) return -EFAULT;
  // Negative nanoseconds are refused as well as a full second or more.
  if ((static_cast<unsigned>(flags) & ~static_cast<unsigned>(TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET)) ||
      !ts_valid(newv.it_value) || !ts_valid(newv.it_interval))
    return -EINVAL;
  fd_ref f;
  int ret = timerfd_fget(ufd, &f);
  if (ret) return ret;
  auto* ctx = static_cast<timerfd_ctx*>(f.file()->private_data);
  if (is_alarm(ctx) && !capable(CAP_WAKE_ALARM)) {
    fd_ref_put(f);
    return -EPERM;
  }
  setup_cancel(ctx, flags);
  itimerspec oldv;
  for (;;) {
    spin_lock_irq(&ctx->wqh.lock);
    if (hrtimer_try_to_cancel(&ctx->tmr) >= 0) break;
    spin_unlock_irq(&ctx->wqh.lock);
    cpu_relax();
  }
  // An expired periodic timer reports its next expiry.
  if (ctx->expired && ctx->tintv) (void)hrtimer_forward_now(&ctx->tmr, ctx->tintv);
  oldv.it_value = to_ts(remaining(ctx));
  oldv.it_interval = to_ts(ctx->tintv);

  hrtimer_mode mode = (flags & TFD_TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
  ctx->expired = 0;
  ctx->ticks = 0;
  ctx->tintv = from_ts(newv.it_interval);
  hrtimer_init(&ctx->tmr, base_clock(ctx->clockid), mode);
  ctx->tmr.function = timerfd_tmrproc;
  ktime_t texp = from_ts(newv.it_value);
  hrtimer_set_expires(&ctx->tmr, texp);
  if (texp) hrtimer_start(&ctx->tmr, texp, mode);
  if (canceled(ctx)) {
    ret = -ECANCELED;
  } else {
    ctx->settime_flags = static_cast<short>(flags & (TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET));
  }
  spin_unlock_irq(&ctx->wqh.lock);
  fd_ref_put(f);
  if (!ret && otmr && copy_to_user(otmr, &oldv, sizeof oldv)) return -EFAULT;
  return ret;
}

long sys_timerfd_gettime(int ufd, itimerspec __user* otmr) {
  fd_ref f;
  int ret = timerfd_fget(ufd, &f);
  if (ret) return ret;
  auto* ctx = static_cast<timerfd_ctx*>(f.file()->private_data);
  itimerspec kotmr;
  {
    SpinLockIrq g(ctx->wqh.lock);
    if (ctx->expired && ctx->tintv) {
      ctx->expired = 0;
      ctx->ticks += forward_and_restart(ctx) - 1;
    }
    kotmr.it_value = to_ts(remaining(ctx));
    kotmr.it_interval = to_ts(ctx->tintv);
  }
  fd_ref_put(f);
  return copy_to_user(otmr, &kotmr, sizeof kotmr) ? -EFAULT : 0;
}

}  // namespace krevo
