// Per-CPU read-write semaphores.
#include <krevo/errno.h>
#include <krevo/percpu-rwsem.h>
#include <krevo/smp.h>

namespace krevo {

int __percpu_init_rwsem(percpu_rw_semaphore* sem, const char*, lock_class_key*) {
  sem->read_count = static_cast<unsigned*>(__alloc_percpu(sizeof(unsigned), alignof(unsigned)));
  if (unlikely(!sem->read_count)) return -ENOMEM;
  rcu_sync_init(&sem->rss, RCU_SCHED_SYNC);
  init_rwsem(&sem->rw_sem);
  init_waitqueue_head(&sem->writer);
  sem->readers_block = 0;
  return 0;
}

void percpu_free_rwsem(percpu_rw_semaphore* sem) {
  if (!sem->read_count) return;
  rcu_sync_dtor(&sem->rss);
  free_percpu(sem->read_count);
  sem->read_count = nullptr;
}

__sched int __percpu_down_read(percpu_rw_semaphore* sem, int try_) {
  // Either the writer sees this reader's count or the reader sees readers_block.
  smp_mb();
  if (likely(!READ_ONCE(sem->readers_block))) return 1;
  __percpu_up_read(sem);
  if (try_) return 0;
  down_read(&sem->rw_sem);
  {
    unsigned long flags;
    local_irq_save(flags);
    __atomic_fetch_add(__this_cpu_read_count(sem), 1u, __ATOMIC_RELAXED);
    local_irq_restore(flags);
  }
  up_read(&sem->rw_sem);
  return 1;
}

void __percpu_up_read(percpu_rw_semaphore* sem) {
  smp_mb();
  __atomic_fetch_sub(__this_cpu_read_count(sem), 1u, __ATOMIC_RELAXED);
  __wake_up(&sem->writer, TASK_NORMAL, 1, nullptr);
}

namespace {

bool readers_active_check(percpu_rw_semaphore* sem) {
  unsigned sum = 0;
  for (unsigned cpu = 0; cpu < NR_CPUS; ++cpu)
    sum += __atomic_load_n(__per_cpu_ptr(sem->read_count, cpu), __ATOMIC_RELAXED);
  if (sum) return false;
  smp_mb();
  return true;
}

}  // namespace

__sched void percpu_down_write(percpu_rw_semaphore* sem) {
  rcu_sync_enter(&sem->rss);
  down_write(&sem->rw_sem);
  WRITE_ONCE(sem->readers_block, 1);
  smp_mb();
  wait_event(sem->writer, [sem] { return readers_active_check(sem); });
}

void percpu_up_write(percpu_rw_semaphore* sem) {
  smp_mb();
  WRITE_ONCE(sem->readers_block, 0);
  up_write(&sem->rw_sem);
  rcu_sync_exit(&sem->rss);
}

}  // namespace krevo
