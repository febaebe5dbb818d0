// Read-write semaphores: many readers or one writer, sleeping otherwise. The whole state
// sits under a spin lock: the activity count (0 free, n > 0 readers, -1 one writer) and a
// first-in-first-out list of waiters.
#pragma once
#include <krevo/list.h>
#include <krevo/rwsem_types.h>
#include <krevo/spinlock.h>
#include <krevo/wait.h>

namespace krevo {

enum rwsem_waiter_type : int { RWSEM_WAITING_FOR_WRITE = 0, RWSEM_WAITING_FOR_READ = 1 };

struct rwsem_waiter {
  list_head list;
  task_struct* task;  // a reader's is cleared by the waker: the read hold is granted
  rwsem_waiter_type type;
};

void __init_rwsem(rw_semaphore* sem, const char* name, lock_class_key* key);
inline void init_rwsem(rw_semaphore* sem) { __init_rwsem(sem, nullptr, nullptr); }
#define DECLARE_RWSEM(name) ::krevo::rw_semaphore name

void down_read(rw_semaphore* sem);
[[nodiscard]] int down_read_trylock(rw_semaphore* sem);
void down_write(rw_semaphore* sem);
// 0, or -4 when a kill signal ended the wait.
[[nodiscard]] int down_write_killable(rw_semaphore* sem);
[[nodiscard]] int down_write_trylock(rw_semaphore* sem);
void up_read(rw_semaphore* sem);
void up_write(rw_semaphore* sem);
void downgrade_write(rw_semaphore* sem);
// 1 when held (or when its lock is busy), else 0.
int rwsem_is_locked(rw_semaphore* sem);

struct down_read_kind {
  using lock_type = rw_semaphore;
  using state_type = no_lock_state;
  static void lock(rw_semaphore& s, state_type&) { down_read(&s); }
  static void unlock(rw_semaphore& s, state_type&) { up_read(&s); }
};
struct down_write_kind {
  using lock_type = rw_semaphore;
  using state_type = no_lock_state;
  static void lock(rw_semaphore& s, state_type&) { down_write(&s); }
  static void unlock(rw_semaphore& s, state_type&) { up_write(&s); }
};
using ReadSemGuard = LockGuard<down_read_kind>;
using WriteSemGuard = LockGuard<down_write_kind>;

}  // namespace krevo
