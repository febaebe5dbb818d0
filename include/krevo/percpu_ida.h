// Per-processor tag pools: a global free list plus a small per-processor cache of free
// tags, tags moving between them in batches; a processor whose cache and the global
// list are empty steals another processor's whole cache.
#pragma once
#include <krevo/cpumask.h>
#include <krevo/spinlock.h>
#include <krevo/types.h>
#include <krevo/wait.h>

namespace krevo {

struct percpu_ida_cpu {
  spinlock_t lock;
  unsigned nr_free;
  unsigned freelist[];
};

constexpr unsigned IDA_DEFAULT_PCPU_BATCH_MOVE = 32;
constexpr unsigned IDA_DEFAULT_PCPU_SIZE = (IDA_DEFAULT_PCPU_BATCH_MOVE * 3) / 2;

struct percpu_ida {
  unsigned nr_tags;
  unsigned percpu_max_size;
  unsigned percpu_batch_size;
  percpu_ida_cpu* tag_cpu;  // per processor
  cpumask_t cpus_have_tags;
  char pad_[64 - 5 * 4];
  // Its own 64-byte line: the pool's shared state.
  spinlock_t lock;
  unsigned cpu_last_stolen;
  wait_queue_head_t wait;
  unsigned nr_free;
  unsigned* freelist;
};
static_assert(__builtin_offsetof(percpu_ida, lock) == 64);

using percpu_ida_cb = int (*)(unsigned tag, void* data);

[[nodiscard]] int __percpu_ida_init(percpu_ida* pool, unsigned long nr_tags, unsigned long max_size,
                                    unsigned long batch_size);
[[nodiscard]] inline int percpu_ida_init(percpu_ida* pool, unsigned long nr_tags) {
  return __percpu_ida_init(pool, nr_tags, IDA_DEFAULT_PCPU_SIZE, IDA_DEFAULT_PCPU_BATCH_MOVE);
}
[[nodiscard]] int percpu_ida_alloc(percpu_ida* pool, long state);
void percpu_ida_free(percpu_ida* pool, unsigned tag);
void percpu_ida_destroy(percpu_ida* pool);
unsigned percpu_ida_free_tags(percpu_ida* pool, unsigned cpu);
int percpu_ida_for_each_free(percpu_ida* pool, percpu_ida_cb fn, void* data);

}  // namespace krevo
