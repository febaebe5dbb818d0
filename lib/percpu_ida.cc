// Per-processor tag pools. A processor's cache is changed by its own processor with
// interrupts off (under the cache lock in the fast paths, under the pool lock in the
// refill and batch return); another processor touches it only when stealing, holding
// the pool lock and then the cache lock.
#include <krevo/errno.h>
#include <krevo/gfp.h>
#include <krevo/kernel.h>
#include <krevo/percpu.h>
#include <krevo/percpu_ida.h>
#include <krevo/string.h>

namespace krevo {

namespace {

constexpr u64 PAGE_BYTES = 4096;

// The smallest order of pages holding size bytes.
unsigned get_order(u64 size) {
  unsigned order = 0;
  while ((PAGE_BYTES << order) < size) order++;
  return order;
}

void move_tags(unsigned* dst, unsigned* dst_nr, unsigned* src, unsigned* src_nr, unsigned nr) {
  *src_nr -= nr;
  memcpy(dst + *dst_nr, src + *src_nr, sizeof(unsigned) * nr);
  *dst_nr += nr;
}

// Moves another processor's whole cache to tags; called with the pool lock held.
void steal_tags(percpu_ida* pool, percpu_ida_cpu* tags) {
  unsigned cpu = pool->cpu_last_stolen;
  for (unsigned cpus_have_tags = cpumask_weight(&pool->cpus_have_tags); cpus_have_tags; cpus_have_tags--) {
    cpu = cpumask_next(static_cast<int>(cpu), &pool->cpus_have_tags);
    if (cpu >= nr_cpu_ids) {
      cpu = cpumask_first(&pool->cpus_have_tags);
      BUG_ON(cpu >= nr_cpu_ids);
    }
    pool->cpu_last_stolen = cpu;
    percpu_ida_cpu* remote = per_cpu_ptr(pool->tag_cpu, cpu);
    cpumask_clear_cpu(cpu, &pool->cpus_have_tags);
    if (remote == tags) continue;
    {
      SpinLockGuard g(remote->lock);
      if (remote->nr_free) {
        memcpy(tags->freelist, remote->freelist, sizeof(unsigned) * remote->nr_free);
        tags->nr_free = remote->nr_free;
        remote->nr_free = 0;
      }
    }
    if (tags->nr_free) break;
  }
}

void alloc_global_tags(percpu_ida* pool, percpu_ida_cpu* tags) {
  move_tags(tags->freelist, &tags->nr_free, pool->freelist, &pool->nr_free, min(pool->nr_free, pool->percpu_batch_size));
}

int alloc_local_tag(percpu_ida_cpu* tags) {
  int tag = -ENOSPC;
  SpinLockGuard g(tags->lock);
  if (tags->nr_free) tag = static_cast<int>(tags->freelist[--tags->nr_free]);
  return tag;
}

}  // namespace

int __percpu_ida_init(percpu_ida* pool, unsigned long nr_tags, unsigned long max_size, unsigned long batch_size) {
  memset(pool, 0, sizeof(*pool));
  init_waitqueue_head(&pool->wait);
  spin_lock_init(&pool->lock);
  pool->nr_tags = static_cast<unsigned>(nr_tags);
  pool->percpu_max_size = static_cast<unsigned>(max_size);
  pool->percpu_batch_size = static_cast<unsigned>(batch_size);
  if (nr_tags > (1ul << 31)) {
    pr_err("percpu_ida_init(): nr_tags too large\n");
    return -EINVAL;
  }
  // A cache must have room, and a batch must fit in it.
  if (!max_size || !batch_size || batch_size > max_size)
    return -EINVAL;
  unsigned long addr = __get_free_pages(GFP_KERNEL, get_order(static_cast<u64>(nr_tags) * sizeof(unsigned)));
  pool->freelist = reinterpret_cast<unsigned*>(addr);
  if (!pool->freelist) return -ENOMEM;
  for (unsigned i = 0; i < nr_tags; i++) pool->freelist[i] = i;
  pool->nr_free = static_cast<unsigned>(nr_tags);
  pool->tag_cpu = static_cast<percpu_ida_cpu*>(
      __alloc_percpu(sizeof(percpu_ida_cpu) + pool->percpu_max_size * sizeof(unsigned), sizeof(unsigned)));
  if (!pool->tag_cpu) {
    percpu_ida_destroy(pool);
    return -ENOMEM;
  }
  unsigned cpu;
  for_each_possible_cpu(cpu) spin_lock_init(&per_cpu_ptr(pool->tag_cpu, cpu)->lock);
  return 0;
}

void percpu_ida_destroy(percpu_ida* pool) {
  free_percpu(pool->tag_cpu);
  pool->tag_cpu = nullptr;
  free_pages(reinterpret_cast<unsigned long>(pool->freelist), get_order(static_cast<u64>(pool->nr_tags) * sizeof(unsigned)));
  pool->freelist = nullptr;
}

int percpu_ida_alloc(percpu_ida* pool, long state) {
  wait_queue_entry wait;
  init_wait_entry(&wait, 0);
  unsigned long flags;
  local_irq_save(flags);
  percpu_ida_cpu* tags = this_cpu_ptr(pool->tag_cpu);
  int tag = alloc_local_tag(tags);
  if (likely(tag >= 0)) {
    local_irq_restore(flags);
    return tag;
  }
  for (;;) {
    {
      SpinLockGuard g(pool->lock);
      // Queued before looking, so that a free on another processor is not missed.
      if (state != TASK_RUNNING) prepare_to_wait(&pool->wait, &wait, state);
      if (!tags->nr_free) alloc_global_tags(pool, tags);
      if (!tags->nr_free) steal_tags(pool, tags);
      if (tags->nr_free) {
        tag = static_cast<int>(tags->freelist[--tags->nr_free]);
        if (tags->nr_free) cpumask_set_cpu(smp_processor_id(), &pool->cpus_have_tags);
      }
    }
    local_irq_restore(flags);
    if (tag >= 0 || state == TASK_RUNNING) break;
    if (signal_pending_state(state, current)) {
      tag = -ERESTARTSYS;
      break;
    }
    schedule();
    local_irq_save(flags);
    tags = this_cpu_ptr(pool->tag_cpu);
  }
  if (state != TASK_RUNNING) finish_wait(&pool->wait, &wait);
  return tag;
}

void percpu_ida_free(percpu_ida* pool, unsigned tag) {
  BUG_ON(tag >= pool->nr_tags);
  unsigned long flags;
  local_irq_save(flags);
  percpu_ida_cpu* tags = this_cpu_ptr(pool->tag_cpu);
  unsigned nr_free;
  {
    SpinLockGuard g(tags->lock);
    tags->freelist[tags->nr_free++] = tag;
    nr_free = tags->nr_free;
  }
  if (nr_free == 1) {
    cpumask_set_cpu(smp_processor_id(), &pool->cpus_have_tags);
    wake_up(&pool->wait);
  }
  if (nr_free == pool->percpu_max_size) {
    SpinLockGuard g(pool->lock);
    // The pool lock and interrupts off keep the cache still.
    if (tags->nr_free == pool->percpu_max_size) {
      move_tags(pool->freelist, &pool->nr_free, tags->freelist, &tags->nr_free, pool->percpu_batch_size);
      wake_up(&pool->wait);
    }
  }
  local_irq_restore(flags);
}

unsigned percpu_ida_free_tags(percpu_ida* pool, unsigned cpu) {
  if (cpu == nr_cpu_ids) return pool->nr_free;
  if (cpu > nr_cpu_ids) return 0;
  return per_cpu_ptr(pool->tag_cpu, cpu)->nr_free;
}

int percpu_ida_for_each_free(percpu_ida* pool, percpu_ida_cb fn, void* data) {
  int err = 0;
  unsigned long flags;
  local_irq_save(flags);
  unsigned cpu;
  for_each_possible_cpu(cpu) {
    percpu_ida_cpu* remote = per_cpu_ptr(pool->tag_cpu, cpu);
    {
      SpinLockGuard g(remote->lock);
      for (unsigned i = 0; i < remote->nr_free && !err; i++) err = fn(remote->freelist[i], data);
    }
    if (err) break;
  }
  if (!err) {
    SpinLockGuard g(pool->lock);
    for (unsigned i = 0; i < pool->nr_free && !err; i++) err = fn(pool->freelist[i], data);
  }
  local_irq_restore(flags);
  return err;
}

}  // namespace krevo
