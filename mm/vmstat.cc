// VM statistics: the counting, fold and threshold rules the page allocator uses.
#include <krevo/vmstat.h>

#include <krevo/cpumask.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include "asm/irqflags.h"
#include <krevo/mm.h>

namespace krevo {

DEFINE_PER_CPU(vm_event_state, vm_event_states);
atomic_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
int sysctl_stat_interval = HZ;

namespace {

inline void zone_page_state_add(long x, zone* z, zone_stat_item item) {
  atomic_add(static_cast<int>(x), &z->vm_stat[item]);
  atomic_add(static_cast<int>(x), &vm_zone_stat[item]);
}
inline void node_page_state_add(long x, pglist_data* pgdat, node_stat_item item) {
  atomic_add(static_cast<int>(x), &pgdat->vm_stat[item]);
  atomic_add(static_cast<int>(x), &vm_node_stat[item]);
}

}  // namespace

long zone_page_state_raw(const zone* z, zone_stat_item item) { return atomic_read(&z->vm_stat[item]); }

unsigned long zone_page_state(const zone* z, zone_stat_item item) {
  long x = atomic_read(&z->vm_stat[item]);
  return x < 0 ? 0 : static_cast<unsigned long>(x);
}

unsigned long zone_page_state_snapshot(const zone* z, zone_stat_item item) {
  long x = atomic_read(&z->vm_stat[item]);
  unsigned cpu;
  for_each_online_cpu(cpu) x += zone_pageset(z, cpu)->vm_stat_diff[item];
  return x < 0 ? 0 : static_cast<unsigned long>(x);
}

unsigned long node_page_state(pglist_data* pgdat, node_stat_item item) {
  long x = atomic_read(&pgdat->vm_stat[item]);
  return x < 0 ? 0 : static_cast<unsigned long>(x);
}

unsigned long node_page_state_snapshot(pglist_data* pgdat, node_stat_item item) {
  long x = atomic_read(&pgdat->vm_stat[item]);
  if (pgdat->per_cpu_nodestats) {
    unsigned cpu;
    for_each_online_cpu(cpu) x += __per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->vm_node_stat_diff[item];
  }
  return x < 0 ? 0 : static_cast<unsigned long>(x);
}

void __mod_zone_page_state(zone* z, zone_stat_item item, long delta) {
  per_cpu_pageset* pcp = this_zone_pageset(z);
  long x = delta + pcp->vm_stat_diff[item];
  long t = pcp->stat_threshold;
  if (x > t || x < -t) {
    zone_page_state_add(x, z, item);
    x = 0;
  }
  pcp->vm_stat_diff[item] = static_cast<s8>(x);
}

void mod_zone_page_state(zone* z, zone_stat_item item, long delta) {
  unsigned long flags;
  local_irq_save(flags);
  __mod_zone_page_state(z, item, delta);
  local_irq_restore(flags);
}

void __mod_node_page_state(pglist_data* pgdat, node_stat_item item, long delta) {
  if (!pgdat->per_cpu_nodestats) {  // before the per-CPU records exist
    node_page_state_add(delta, pgdat, item);
    return;
  }
  per_cpu_nodestat* pcp = __per_cpu_ptr(pgdat->per_cpu_nodestats, smp_processor_id());
  long x = delta + pcp->vm_node_stat_diff[item];
  long t = pcp->stat_threshold;
  if (x > t || x < -t) {
    node_page_state_add(x, pgdat, item);
    x = 0;
  }
  pcp->vm_node_stat_diff[item] = static_cast<s8>(x);
}

void vm_events_fold_cpu(int cpu) {
  vm_event_state& dead = vm_event_states.on(static_cast<unsigned>(cpu));
  for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
    vm_event_states.mine().event[i] += dead.event[i];
    dead.event[i] = 0;
  }
}

void all_vm_events(unsigned long* ret) {
  for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) ret[i] = 0;
  unsigned cpu;
  for_each_online_cpu(cpu) for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) ret[i] += vm_event_states.on(cpu).event[i];
}

void drain_zonestat(zone* z, per_cpu_pageset* pset) {
  for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
    if (pset->vm_stat_diff[i]) {
      int v = pset->vm_stat_diff[i];
      pset->vm_stat_diff[i] = 0;
      zone_page_state_add(v, z, static_cast<zone_stat_item>(i));
    }
  }
}

void cpu_vm_stats_fold(int cpu) {
  zone* z;
  for_each_populated_zone(z) drain_zonestat(z, per_cpu_ptr(z->pageset, static_cast<unsigned>(cpu)));
  pglist_data* pgdat;
  for_each_online_pgdat(pgdat) {
    if (!pgdat->per_cpu_nodestats) continue;
    per_cpu_nodestat* p = __per_cpu_ptr(pgdat->per_cpu_nodestats, static_cast<unsigned>(cpu));
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
      if (p->vm_node_stat_diff[i]) {
        int v = p->vm_node_stat_diff[i];
        p->vm_node_stat_diff[i] = 0;
        node_page_state_add(v, pgdat, static_cast<node_stat_item>(i));
      }
    }
  }
}

int calculate_normal_threshold(const zone* z) {
  int threshold = 2 * fls(num_online_cpus()) * (1 + fls(static_cast<unsigned>(z->managed_pages >> 15)));
  return min(threshold, 125);
}

void refresh_zone_stat_thresholds() {
  pglist_data* pgdat;
  unsigned cpu;
  for_each_online_pgdat(pgdat) {
    if (!pgdat->per_cpu_nodestats) continue;
    for_each_online_cpu(cpu) __per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->stat_threshold = 0;
  }
  zone* z;
  for_each_populated_zone(z) {
    int threshold = calculate_normal_threshold(z);
    for_each_online_cpu(cpu) {
      zone_pageset(z, cpu)->stat_threshold = static_cast<s8>(threshold);
      per_cpu_nodestat* np = z->pgdat->per_cpu_nodestats ? __per_cpu_ptr(z->pgdat->per_cpu_nodestats, cpu) : nullptr;
      if (np && np->stat_threshold < threshold) np->stat_threshold = static_cast<s8>(threshold);
    }
    unsigned long tolerate_drift = low_wmark_pages(z) - min_wmark_pages(z);
    unsigned long max_drift = num_online_cpus() * static_cast<unsigned long>(threshold);
    if (max_drift > tolerate_drift) z->percpu_drift_mark = high_wmark_pages(z) + max_drift;
  }
}

}  // namespace krevo
