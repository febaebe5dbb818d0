// Per-CPU read-write semaphores, for data read very often and written rarely: while no
// writer is around a reader only touches its own processor's counter; a writer switches
// readers to the slow path through the RCU-sync gate, then waits for those inside.
#pragma once
#include <krevo/compiler.h>
#include <krevo/percpu.h>
#include <krevo/rcu_sync.h>
#include <krevo/rwsem.h>
#include <krevo/wait.h>

namespace krevo {

struct percpu_rw_semaphore {
  rcu_sync rss;
  unsigned* read_count;  // per-CPU; only the sum means anything
  rw_semaphore rw_sem;
  wait_queue_head writer;
  int readers_block;
};

// 0, or -12 when the counters cannot be had.
[[nodiscard]] int __percpu_init_rwsem(percpu_rw_semaphore* sem, const char* name, lock_class_key* key);
inline int percpu_init_rwsem(percpu_rw_semaphore* sem) { return __percpu_init_rwsem(sem, nullptr, nullptr); }
void percpu_free_rwsem(percpu_rw_semaphore* sem);

// 1 with the read lock held, 0 when a try failed. The caller has counted itself in.
int __percpu_down_read(percpu_rw_semaphore* sem, int try_);
void __percpu_up_read(percpu_rw_semaphore* sem);
void percpu_down_write(percpu_rw_semaphore* sem);
void percpu_up_write(percpu_rw_semaphore* sem);

__always_inline unsigned* __this_cpu_read_count(percpu_rw_semaphore* sem) { return this_cpu_ptr(sem->read_count); }

inline void percpu_down_read(percpu_rw_semaphore* sem) {
  __atomic_fetch_add(__this_cpu_read_count(sem), 1u, __ATOMIC_RELAXED);
  if (unlikely(!rcu_sync_is_idle(&sem->rss))) (void)__percpu_down_read(sem, 0);
  barrier();
}

[[nodiscard]] inline int percpu_down_read_trylock(percpu_rw_semaphore* sem) {
  int ret = 1;
  __atomic_fetch_add(__this_cpu_read_count(sem), 1u, __ATOMIC_RELAXED);
  if (unlikely(!rcu_sync_is_idle(&sem->rss))) ret = __percpu_down_read(sem, 1);
  barrier();
  return ret;
}

inline void percpu_up_read(percpu_rw_semaphore* sem) {
  barrier();
  if (likely(rcu_sync_is_idle(&sem->rss)))
    __atomic_fetch_sub(__this_cpu_read_count(sem), 1u, __ATOMIC_RELEASE);
  else
    __percpu_up_read(sem);
}

}  // namespace krevo
