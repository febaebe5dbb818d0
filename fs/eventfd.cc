// Event counters: "[eventfd]" files on the shared anonymous inode.
#include <krevo/anon_inodes.h>
#include <krevo/errno.h>
#include <krevo/eventfd.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/kernel.h>
#include <krevo/poll.h>
#include <krevo/sched.h>
#include <krevo/seq_file.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>
#include <krevo/syscalls.h>
#include "asm/uaccess.h"

namespace krevo {

static_assert(EFD_NONBLOCK == O_NONBLOCK && EFD_CLOEXEC == O_CLOEXEC && EFD_FLAGS_SET == 0x80081);

namespace {

constexpr u64 ULLONG_MAX_ = ~0ull;

void *key_of(unsigned k) { return reinterpret_cast<void*>(static_cast<uintptr_t>(k)); }

void eventfd_free_ctx(eventfd_ctx* ctx) { kfree(ctx); }

int eventfd_release(struct inode*, filp* file) {
  auto* ctx = static_cast<eventfd_ctx*>(file->private_data);
  __wake_up(&ctx->wqh, TASK_NORMAL, 0, key_of(POLLHUP));
  eventfd_ctx_put(ctx);
  return 0;
}

unsigned eventfd_poll(filp* file, poll_table* wait) {
  auto* ctx = static_cast<eventfd_ctx*>(file->private_data);
  poll_wait(file, &ctx->wqh, wait);
  u64 count = __atomic_load_n(&ctx->count, __ATOMIC_RELAXED);
  unsigned events = 0;
  if (count > 0) events |= POLLIN;
  if (count == ULLONG_MAX_) events |= POLLERR;
  if (ULLONG_MAX_ - 1 > count) events |= POLLOUT;
  return events;
}

void eventfd_ctx_do_read(eventfd_ctx* ctx, u64* cnt) {
  *cnt = (ctx->flags & EFD_SEMAPHORE) ? 1 : ctx->count;
  ctx->count -= *cnt;
}

ssize_t eventfd_read(filp* file, char __user* buf, size_t count, loff_t*) {
  auto* ctx = static_cast<eventfd_ctx*>(file->private_data);
  if (count < sizeof(u64)) return -EINVAL;
  u64 cnt;
  ssize_t res = eventfd_ctx_read(ctx, file->open_flags & O_NONBLOCK, &cnt);
  if (res < 0) return res;
  return copy_to_user(buf, &cnt, sizeof(cnt)) ? -EFAULT : static_cast<ssize_t>(sizeof(cnt));
}

ssize_t eventfd_write(filp* file, const char __user* buf, size_t count, loff_t*) {
  auto* ctx = static_cast<eventfd_ctx*>(file->private_data);
  if (count < sizeof(u64)) return -EINVAL;
  u64 ucnt;
  if (copy_from_user(&ucnt, buf, sizeof(ucnt))) return -EFAULT;
  if (ucnt == ULLONG_MAX_) return -EINVAL;
  spin_lock_irq(&ctx->wqh.lock);
  ssize_t res = -EAGAIN;
  if (ULLONG_MAX_ - ctx->count > ucnt)
    res = sizeof(ucnt);
  else if (!(file->open_flags & O_NONBLOCK)) {
    res = wait_event_interruptible_locked_irq(ctx->wqh, [&] { return ULLONG_MAX_ - ctx->count > ucnt; });
    if (!res) res = sizeof(ucnt);
  }
  if (res > 0) {
    ctx->count += ucnt;
    if (waitqueue_active(&ctx->wqh)) __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, key_of(POLLIN));
  }
  spin_unlock_irq(&ctx->wqh.lock);
  return res;
}

void eventfd_show_fdinfo(seq_file* m, filp* f) {
  auto* ctx = static_cast<eventfd_ctx*>(f->private_data);
  u64 count;
  {
    SpinLockIrq g(ctx->wqh.lock);
    count = ctx->count;
  }
  seq_printf(m, "eventfd-count: %16llx\n", static_cast<unsigned long long>(count));
}

const file_operations eventfd_fops = {
    .llseek = noop_llseek,
    .read = eventfd_read,
    .write = eventfd_write,
    .poll = eventfd_poll,
    .release = eventfd_release,
    .show_fdinfo = eventfd_show_fdinfo,
};

eventfd_ctx* new_ctx(unsigned count, int flags) {
  auto* ctx = static_cast<eventfd_ctx*>(kmalloc(sizeof(eventfd_ctx), GFP_KERNEL));
  if (!ctx) return nullptr;
  atomic_set(&ctx->kref, 1);
  init_waitqueue_head(&ctx->wqh);
  ctx->count = count;
  ctx->flags = static_cast<unsigned>(flags);
  return ctx;
}

}  // namespace

void eventfd_ctx_get(eventfd_ctx* ctx) { WARN_ON_ONCE(atomic_inc_return(&ctx->kref) <= 1); }

void eventfd_ctx_put(eventfd_ctx* ctx) {
  if (atomic_dec_and_test(&ctx->kref)) eventfd_free_ctx(ctx);
}

u64 eventfd_signal(eventfd_ctx* ctx, u64 n) {
  SpinLockIrqSave g(ctx->wqh.lock);
  if (ULLONG_MAX_ - ctx->count < n) n = ULLONG_MAX_ - ctx->count;
  ctx->count += n;
  if (waitqueue_active(&ctx->wqh)) __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, key_of(POLLIN));
  return n;
}

ssize_t eventfd_ctx_read(eventfd_ctx* ctx, int no_wait, u64* cnt) {
  spin_lock_irq(&ctx->wqh.lock);
  *cnt = 0;
  ssize_t res = -EAGAIN;
  if (ctx->count > 0)
    res = 0;
  else if (!no_wait)
    res = wait_event_interruptible_locked_irq(ctx->wqh, [ctx] { return ctx->count > 0; });
  if (!res) {
    eventfd_ctx_do_read(ctx, cnt);
    if (waitqueue_active(&ctx->wqh)) __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, key_of(POLLOUT));
  }
  spin_unlock_irq(&ctx->wqh.lock);
  return res;
}

int eventfd_ctx_remove_wait_queue(eventfd_ctx* ctx, wait_queue_entry* wait, u64* cnt) {
  SpinLockIrqSave g(ctx->wqh.lock);
  eventfd_ctx_do_read(ctx, cnt);
  __remove_wait_queue(&ctx->wqh, wait);
  if (*cnt && waitqueue_active(&ctx->wqh)) __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, key_of(POLLOUT));
  return *cnt ? 0 : -EAGAIN;
}

eventfd_ctx* eventfd_ctx_fileget(filp* file) {
  if (file->fops != &eventfd_fops) return ERR_PTR<eventfd_ctx>(-EINVAL);
  auto* ctx = static_cast<eventfd_ctx*>(file->private_data);
  eventfd_ctx_get(ctx);
  return ctx;
}

filp* eventfd_fget(int fd) {
  filp* file = fget(static_cast<unsigned>(fd));
  if (!file) return ERR_PTR<filp>(-EBADF);
  if (file->fops != &eventfd_fops) {
    fput(file);
    return ERR_PTR<filp>(-EINVAL);
  }
  return file;
}

eventfd_ctx* eventfd_ctx_fdget(int fd) {
  fd_ref f = __fdget(static_cast<unsigned>(fd));
  if (!f) return ERR_PTR<eventfd_ctx>(-EBADF);
  eventfd_ctx* ctx = eventfd_ctx_fileget(f.file());
  fd_ref_put(f);
  return ctx;
}

filp* eventfd_file_create(unsigned count, int flags) {
  if (static_cast<unsigned>(flags) & ~EFD_FLAGS_SET) return ERR_PTR<filp>(-EINVAL);
  eventfd_ctx* ctx = new_ctx(count, flags);
  if (!ctx) return ERR_PTR<filp>(-ENOMEM);
  filp* file = anon_inode_getfile("[eventfd]", &eventfd_fops, ctx,
                                  static_cast<int>(O_RDWR | (static_cast<unsigned>(flags) & EFD_SHARED_FCNTL_FLAGS)));
  if (IS_ERR(file)) eventfd_free_ctx(ctx);
  return file;
}

long sys_eventfd2(unsigned count, int flags) {
  if (static_cast<unsigned>(flags) & ~EFD_FLAGS_SET) return -EINVAL;
  int fd = get_unused_fd_flags(static_cast<unsigned>(flags) & EFD_SHARED_FCNTL_FLAGS);
  if (fd < 0) return fd;
  filp* file = eventfd_file_create(count, flags);
  if (IS_ERR(file)) {
    put_unused_fd(static_cast<unsigned>(fd));
    return PTR_ERR(file);
  }
  fd_install(static_cast<unsigned>(fd), file);
  return fd;
}

long sys_eventfd(unsigned count) { return sys_eventfd2(count, 0); }

}  // namespace krevo
