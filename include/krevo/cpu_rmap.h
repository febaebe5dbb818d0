// CPU affinity reverse map: for every processor, the nearest of a set of objects
// (device queues) by interrupt affinity and topology.
#pragma once
#include <krevo/cpumask.h>
#include <krevo/gfp.h>
#include <krevo/kref.h>
#include <krevo/types.h>

namespace krevo {

constexpr u16 CPU_RMAP_DIST_INF = 0xFFFF;

struct cpu_rmap {
  kref refcount;
  u16 size;
  u16 used;
  void** obj;
  struct {
    u16 index;
    u16 dist;  // 0 in the object's mask, 1 a thread sibling is, 2 a core sibling, 3 any
  } near[];
};

cpu_rmap* alloc_cpu_rmap(unsigned size, gfp_t flags);
int cpu_rmap_put(cpu_rmap* rmap);
[[nodiscard]] int cpu_rmap_add(cpu_rmap* rmap, void* obj);
[[nodiscard]] int cpu_rmap_update(cpu_rmap* rmap, u16 index, const cpumask* affinity);

inline u16 cpu_rmap_lookup_index(cpu_rmap* rmap, unsigned cpu) { return rmap->near[cpu].index; }
inline void* cpu_rmap_lookup_obj(cpu_rmap* rmap, unsigned cpu) { return rmap->obj[rmap->near[cpu].index]; }

// Maps of interrupts: each object is an interrupt whose affinity notifier keeps the map
// up to date.
inline cpu_rmap* alloc_irq_cpu_rmap(unsigned size) { return alloc_cpu_rmap(size, GFP_KERNEL); }
void free_irq_cpu_rmap(cpu_rmap* rmap);
[[nodiscard]] int irq_cpu_rmap_add(cpu_rmap* rmap, int irq);

}  // namespace krevo
