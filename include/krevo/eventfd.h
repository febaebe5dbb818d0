// Event counters: a 64-bit counter behind a descriptor ("[eventfd]") that writers add to
// and readers take, which kernel code can raise from any context.
#pragma once
#include <krevo/atomic.h>
#include <krevo/types.h>
#include <krevo/wait.h>

namespace krevo {

struct filp;

constexpr unsigned EFD_SEMAPHORE = 1, EFD_NONBLOCK = 0x80, EFD_CLOEXEC = 0x80000;
constexpr unsigned EFD_SHARED_FCNTL_FLAGS = EFD_CLOEXEC | EFD_NONBLOCK;
constexpr unsigned EFD_FLAGS_SET = EFD_SHARED_FCNTL_FLAGS | EFD_SEMAPHORE;

struct eventfd_ctx {
  atomic_t kref;
  wait_queue_head wqh;  // its lock (interrupts off) guards count
  u64 count;
  unsigned flags;
};

filp* eventfd_file_create(unsigned count, int flags);
filp* eventfd_fget(int fd);
eventfd_ctx* eventfd_ctx_fdget(int fd);
eventfd_ctx* eventfd_ctx_fileget(filp* file);
void eventfd_ctx_get(eventfd_ctx* ctx);
void eventfd_ctx_put(eventfd_ctx* ctx);
// Adds min(n, what is left below 2^64 - 1) and wakes readers; the amount added. Any context.
u64 eventfd_signal(eventfd_ctx* ctx, u64 n);
// Takes a value as a read does: 0, -EAGAIN or -ERESTARTSYS.
ssize_t eventfd_ctx_read(eventfd_ctx* ctx, int no_wait, u64* cnt);
// Takes a value (possibly 0) and unlinks the entry: 0, or -EAGAIN when nothing was taken.
int eventfd_ctx_remove_wait_queue(eventfd_ctx* ctx, wait_queue_entry* wait, u64* cnt);

}  // namespace krevo
