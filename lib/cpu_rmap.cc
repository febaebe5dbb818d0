// CPU affinity reverse maps.
#include <krevo/cpu_rmap.h>
#include <krevo/interrupt.h>
#include <krevo/kernel.h>
#include <krevo/slab.h>
#include <krevo/topology.h>

namespace krevo {

namespace {

struct irq_glue {
  irq_affinity_notify notify;
  cpu_rmap* rmap;
  u16 index;
};

void cpu_rmap_release(kref* ref) { kfree(container_of(ref, cpu_rmap, refcount)); }

void cpu_rmap_get(cpu_rmap* rmap) {
  WARN_ON_ONCE(kref_read(&rmap->refcount) < 1);
  kref_get(&rmap->refcount);
}

// Lends cpu the nearest object of the first processor of mask within dist, when that
// makes cpu nearer.
bool cpu_rmap_copy_neigh(cpu_rmap* rmap, unsigned cpu, const cpumask* mask, u16 dist) {
  unsigned neigh;
  for_each_cpu(neigh, mask) {
    if (rmap->near[cpu].dist > dist && rmap->near[neigh].dist <= dist) {
      rmap->near[cpu].index = rmap->near[neigh].index;
      rmap->near[cpu].dist = dist;
      return true;
    }
  }
  return false;
}

void irq_cpu_rmap_notify(irq_affinity_notify* notify, const cpumask_t* mask) {
  irq_glue* glue = container_of(notify, irq_glue, notify);
  int rc = cpu_rmap_update(glue->rmap, glue->index, mask);
  if (rc) pr_warn("irq_cpu_rmap_notify: update failed: %d\n", rc);
}

void irq_cpu_rmap_release(kref* ref) {
  irq_glue* glue = container_of(ref, irq_glue, notify.kref);
  cpu_rmap_put(glue->rmap);
  kfree(glue);
}

}  // namespace

cpu_rmap* alloc_cpu_rmap(unsigned size, gfp_t flags) {
  // A map needs at least one object slot to name.
  if (!size || size > 0xFFFF) return nullptr;
  size_t obj_offset = ALIGN(sizeof(cpu_rmap) + nr_cpu_ids * sizeof(cpu_rmap::near[0]), sizeof(void*));
  auto* rmap = static_cast<cpu_rmap*>(kzalloc(obj_offset + size * sizeof(void*), flags));
  if (!rmap) return nullptr;
  kref_init(&rmap->refcount);
  rmap->obj = reinterpret_cast<void**>(reinterpret_cast<char*>(rmap) + obj_offset);
  // Objects on a rota to begin with, at an unknown distance, so that any known one wins.
  unsigned cpu;
  for_each_possible_cpu(cpu) {
    rmap->near[cpu].index = static_cast<u16>(cpu % size);
    rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
  }
  rmap->size = static_cast<u16>(size);
  return rmap;
}

int cpu_rmap_put(cpu_rmap* rmap) { return kref_put(&rmap->refcount, cpu_rmap_release); }

int cpu_rmap_add(cpu_rmap* rmap, void* obj) {
  BUG_ON(rmap->used >= rmap->size);
  u16 index = rmap->used++;
  rmap->obj[index] = obj;
  return index;
}

int cpu_rmap_update(cpu_rmap* rmap, u16 index, const cpumask* affinity) {
  if (index >= rmap->used) return -EINVAL;
  cpumask update_mask = {};
  unsigned cpu;
  // Processors for which this was the nearest object lose it, and are looked at again.
  for_each_online_cpu(cpu) {
    if (rmap->near[cpu].index == index) {
      rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
      cpumask_set_cpu(cpu, &update_mask);
    }
  }
  // The processors of the mask have it at distance 0; every online one is looked at.
  for_each_cpu(cpu, affinity) {
    rmap->near[cpu].index = index;
    rmap->near[cpu].dist = 0;
    unsigned other;
    for_each_online_cpu(other) cpumask_set_cpu(other, &update_mask);
  }
  for_each_cpu(cpu, &update_mask) {
    if (cpu_rmap_copy_neigh(rmap, cpu, topology_sibling_cpumask(cpu), 1)) continue;
    if (cpu_rmap_copy_neigh(rmap, cpu, topology_core_cpumask(cpu), 2)) continue;
    cpu_rmap_copy_neigh(rmap, cpu, cpu_online_mask, 3);
  }
  return 0;
}

void free_irq_cpu_rmap(cpu_rmap* rmap) {
  if (!rmap) return;
  for (u16 index = 0; index < rmap->used; index++) {
    auto* glue = static_cast<irq_glue*>(rmap->obj[index]);
    // The notifier was set on this interrupt when it was added, so clearing it succeeds.
    (void)irq_set_affinity_notifier(glue->notify.irq, nullptr);
  }
  cpu_rmap_put(rmap);
}

int irq_cpu_rmap_add(cpu_rmap* rmap, int irq) {
  auto* glue = static_cast<irq_glue*>(kzalloc(sizeof(irq_glue), GFP_KERNEL));
  if (!glue) return -ENOMEM;
  glue->notify.notify = irq_cpu_rmap_notify;
  glue->notify.release = irq_cpu_rmap_release;
  glue->rmap = rmap;
  cpu_rmap_get(rmap);
  glue->index = static_cast<u16>(cpu_rmap_add(rmap, glue));
  int rc = irq_set_affinity_notifier(static_cast<unsigned>(irq), &glue->notify);
  if (rc) {
    // The slot just taken is given back, so that no used slot names a freed glue.
    rmap->obj[glue->index] = nullptr;
    rmap->used--;
    cpu_rmap_put(glue->rmap);
    kfree(glue);
  }
  return rc;
}

}  // namespace krevo
