// VM statistics: per-CPU 8-bit differentials folded into the zone, node and global
// totals when they pass their CPU's threshold, by the periodic fold, or when a CPU goes
// away; the thresholds; the texts of /proc/vmstat, zoneinfo, buddyinfo, pagetypeinfo.
#include <krevo/vmstat.h>
#include <krevo/cpuhotplug.h>
#include <krevo/cpumask.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/list.h>
#include <krevo/lock_guard.h>
#include <krevo/mm.h>
#include <krevo/mmzone.h>
#include <krevo/percpu.h>
#include <krevo/seq_file.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>
#include <krevo/swap.h>
#include <krevo/writeback.h>
#include "asm/irqflags.h"

namespace krevo {

DEFINE_PER_CPU(vm_event_state, vm_event_states);
atomic_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
int sysctl_stat_interval = 1000;  // HZ: one second

const char* const vmstat_text[NR_VMSTAT_ITEMS] = {
    // Zone counters.
    "nr_free_pages", "nr_zone_inactive_anon", "nr_zone_active_anon", "nr_zone_inactive_file",
    "nr_zone_active_file", "nr_zone_unevictable", "nr_zone_write_pending", "nr_mlock",
    "nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_page_table_pages", "nr_kernel_stack",
    "nr_bounce", "nr_zspages", "nr_free_cma",
    // Node counters.
    "nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file", "nr_unevictable",
    "nr_isolated_anon", "nr_isolated_file", "nr_pages_scanned", "workingset_refault",
    "workingset_activate", "workingset_nodereclaim", "nr_anon_pages", "nr_mapped", "nr_file_pages",
    "nr_dirty", "nr_writeback", "nr_writeback_temp", "nr_shmem", "nr_shmem_hugepages",
    "nr_shmem_pmdmapped", "nr_anon_transparent_hugepages", "nr_unstable", "nr_vmscan_write",
    "nr_vmscan_immediate_reclaim", "nr_dirtied", "nr_written",
    // The dirty thresholds.
    "nr_dirty_threshold", "nr_dirty_background_threshold",
    // Events.
    "pgpgin", "pgpgout", "pswpin", "pswpout", "pgalloc_normal", "pgalloc_movable",
    "allocstall_normal", "allocstall_movable", "pgskip_normal", "pgskip_movable", "pgfree",
    "pgactivate", "pgdeactivate", "pgfault", "pgmajfault", "pglazyfreed", "pgrefill",
    "pgsteal_kswapd", "pgsteal_direct", "pgscan_kswapd", "pgscan_direct", "pgscan_direct_throttle",
    "pginodesteal", "slabs_scanned", "kswapd_inodesteal", "kswapd_low_wmark_hit_quickly",
    "kswapd_high_wmark_hit_quickly", "pageoutrun", "pgrotated", "drop_pagecache", "drop_slab",
    "unevictable_pgs_culled", "unevictable_pgs_scanned", "unevictable_pgs_rescued",
    "unevictable_pgs_mlocked", "unevictable_pgs_munlocked", "unevictable_pgs_cleared",
    "unevictable_pgs_stranded",
};

namespace {

constexpr int NODE_TEXT = NR_VM_ZONE_STAT_ITEMS;
constexpr int DIRTY_TEXT = NODE_TEXT + NR_VM_NODE_STAT_ITEMS;
constexpr int EVENT_TEXT = DIRTY_TEXT + 2;
static_assert(EVENT_TEXT + NR_VM_EVENT_ITEMS == NR_VMSTAT_ITEMS);

// Interrupts off for a scope, on this CPU.
class [[nodiscard]] IrqOff {
 public:
  IrqOff() { local_irq_save(flags_); }
  ~IrqOff() { local_irq_restore(flags_); }
  IrqOff(const IrqOff&) = delete;
  IrqOff& operator=(const IrqOff&) = delete;

 private:
  unsigned long flags_;
};

// Whether each CPU's periodic fold is queued (the work item runs `vmstat_update_cpu`).
DEFINE_PER_CPU(bool, vmstat_work_pending);

unsigned long clamped(long x) { return x < 0 ? 0 : static_cast<unsigned long>(x); }

void zone_page_state_add(long x, zone* z, zone_stat_item item) {
  atomic_add(static_cast<int>(x), &z->vm_stat[item]);
  atomic_add(static_cast<int>(x), &vm_zone_stat[item]);
}
void node_page_state_add(long x, pglist_data* pgdat, node_stat_item item) {
  atomic_add(static_cast<int>(x), &pgdat->vm_stat[item]);
  atomic_add(static_cast<int>(x), &vm_node_stat[item]);
}

// The node differentials serve from a static set until the per-CPU sets are installed.
DEFINE_PER_CPU(per_cpu_nodestat, boot_nodestats);

per_cpu_pageset* zone_set(const zone* z, unsigned cpu) { return zone_pageset(z, cpu); }
per_cpu_nodestat* node_set(pglist_data* pgdat, unsigned cpu) {
  return pgdat->per_cpu_nodestats ? per_cpu_ptr(pgdat->per_cpu_nodestats, cpu) : &boot_nodestats.on(cpu);
}

// Adds the folded per-item sums to the global totals; the number of items that changed.
int fold_diff(const int* zone_diff, const int* node_diff) {
  int changes = 0;
  for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
    if (zone_diff[i]) {
      atomic_add(zone_diff[i], &vm_zone_stat[i]);
      changes++;
    }
  for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
    if (node_diff[i]) {
      atomic_add(node_diff[i], &vm_node_stat[i]);
      changes++;
    }
  return changes;
}

// Moves n differentials into their totals and adds what moved to the per-item sums: a
// CPU's own (each byte exchanged with interrupts off), or those of a CPU that can no
// longer touch them.
void fold_diffs(s8* diff, atomic_t* total, int* moved, int n, bool own) {
  for (int i = 0; i < n; i++) {
    int v;
    if (own) {
      IrqOff irq;
      v = __atomic_exchange_n(&diff[i], 0, __ATOMIC_RELAXED);
    } else {
      v = diff[i];
      diff[i] = 0;
    }
    if (v) {
      atomic_add(v, &total[i]);
      moved[i] += v;
    }
  }
}

// Folds one CPU's differentials of every populated zone and every node.
int fold_cpu(unsigned cpu, bool own) {
  int zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
  int node_diff[NR_VM_NODE_STAT_ITEMS] = {};
  zone* z;
  for_each_populated_zone(z) {
    fold_diffs(zone_set(z, cpu)->vm_stat_diff, z->vm_stat, zone_diff, NR_VM_ZONE_STAT_ITEMS, own);
  }
  for (pglist_data* pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat)) {
    fold_diffs(node_set(pgdat, cpu)->vm_node_stat_diff, pgdat->vm_stat, node_diff, NR_VM_NODE_STAT_ITEMS,
               own);
  }
  return fold_diff(zone_diff, node_diff);
}

// The update rules shared by zone and node differentials.
void mod_state(s8* diff, s8 threshold, long delta, long* fold) {
  long x = delta + *diff;
  long t = threshold;
  if (unlikely(x > t || x < -t)) {
    *fold = x;
    x = 0;
  }
  *diff = static_cast<s8>(x);
}
// Increment (dir 1) or decrement (dir -1): past the threshold the differential jumps to
// half the threshold on the other side, so the next folds come later.
long step_state(s8* diff, s8 threshold, int dir) {
  int v = *diff + dir;
  int t = threshold;
  if (unlikely(dir > 0 ? v > t : v < -t)) {
    int overstep = t >> 1;
    *diff = static_cast<s8>(-dir * overstep);
    return v + dir * overstep;
  }
  *diff = static_cast<s8>(v);
  return 0;
}

}  // namespace

unsigned long zone_page_state(const zone* z, zone_stat_item item) {
  return clamped(atomic_read(&z->vm_stat[item]));
}
long zone_page_state_raw(const zone* z, zone_stat_item item) { return atomic_read(&z->vm_stat[item]); }

unsigned long zone_page_state_snapshot(const zone* z, zone_stat_item item) {
  long x = atomic_read(&z->vm_stat[item]);
  unsigned cpu;
  for_each_online_cpu(cpu) x += zone_set(z, cpu)->vm_stat_diff[item];
  return clamped(x);
}

unsigned long node_page_state(pglist_data* pgdat, node_stat_item item) {
  return clamped(atomic_read(&pgdat->vm_stat[item]));
}

unsigned long node_page_state_snapshot(pglist_data* pgdat, node_stat_item item) {
  long x = atomic_read(&pgdat->vm_stat[item]);
  unsigned cpu;
  for_each_online_cpu(cpu) x += node_set(pgdat, cpu)->vm_node_stat_diff[item];
  return clamped(x);
}

void __mod_zone_page_state(zone* z, zone_stat_item item, long delta) {
  per_cpu_pageset* p = this_zone_pageset(z);
  long fold = 0;
  mod_state(&p->vm_stat_diff[item], p->stat_threshold, delta, &fold);
  if (fold) zone_page_state_add(fold, z, item);
}

void __mod_node_page_state(pglist_data* pgdat, node_stat_item item, long delta) {
  per_cpu_nodestat* p = node_set(pgdat, smp_processor_id());
  long fold = 0;
  mod_state(&p->vm_node_stat_diff[item], p->stat_threshold, delta, &fold);
  if (fold) node_page_state_add(fold, pgdat, item);
}

void __inc_zone_state(zone* z, zone_stat_item item) {
  per_cpu_pageset* p = this_zone_pageset(z);
  if (long fold = step_state(&p->vm_stat_diff[item], p->stat_threshold, 1)) zone_page_state_add(fold, z, item);
}
void __dec_zone_state(zone* z, zone_stat_item item) {
  per_cpu_pageset* p = this_zone_pageset(z);
  if (long fold = step_state(&p->vm_stat_diff[item], p->stat_threshold, -1)) zone_page_state_add(fold, z, item);
}
void __inc_node_state(pglist_data* pgdat, node_stat_item item) {
  per_cpu_nodestat* p = node_set(pgdat, smp_processor_id());
  if (long fold = step_state(&p->vm_node_stat_diff[item], p->stat_threshold, 1))
    node_page_state_add(fold, pgdat, item);
}
void __dec_node_state(pglist_data* pgdat, node_stat_item item) {
  per_cpu_nodestat* p = node_set(pgdat, smp_processor_id());
  if (long fold = step_state(&p->vm_node_stat_diff[item], p->stat_threshold, -1))
    node_page_state_add(fold, pgdat, item);
}

void __inc_zone_page_state(page* p, zone_stat_item item) { __inc_zone_state(page_zone(p), item); }
void __dec_zone_page_state(page* p, zone_stat_item item) { __dec_zone_state(page_zone(p), item); }
void __inc_node_page_state(page* p, node_stat_item item) { __inc_node_state(page_pgdat(p), item); }
void __dec_node_page_state(page* p, node_stat_item item) { __dec_node_state(page_pgdat(p), item); }

namespace {

// The interrupt-safe forms: the same update with interrupts off around it.
template <auto update, class... Args>
void irq_safe(Args... args) {
  IrqOff irq;
  update(args...);
}

}  // namespace

void mod_zone_page_state(zone* z, zone_stat_item item, long delta) { irq_safe<__mod_zone_page_state>(z, item, delta); }
void inc_zone_page_state(page* p, zone_stat_item item) { irq_safe<__inc_zone_page_state>(p, item); }
void dec_zone_page_state(page* p, zone_stat_item item) { irq_safe<__dec_zone_page_state>(p, item); }
void inc_zone_state(zone* z, zone_stat_item item) { irq_safe<__inc_zone_state>(z, item); }
void mod_node_page_state(pglist_data* pgdat, node_stat_item item, long delta) {
  irq_safe<__mod_node_page_state>(pgdat, item, delta);
}
void inc_node_state(pglist_data* pgdat, node_stat_item item) { irq_safe<__inc_node_state>(pgdat, item); }
void inc_node_page_state(page* p, node_stat_item item) { irq_safe<__inc_node_page_state>(p, item); }
void dec_node_page_state(page* p, node_stat_item item) { irq_safe<__dec_node_page_state>(p, item); }

void all_vm_events(unsigned long* ret) {
  memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
  unsigned cpu;
  for_each_online_cpu(cpu) {
    const vm_event_state& s = vm_event_states.on(cpu);
    for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) ret[i] += s.event[i];
  }
}

void vm_events_fold_cpu(int cpu) {
  vm_event_state& dead = vm_event_states.on(static_cast<unsigned>(cpu));
  for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
    count_vm_events(static_cast<vm_event_item>(i), static_cast<long>(dead.event[i]));
    dead.event[i] = 0;
  }
}

int refresh_cpu_vm_stats() { return fold_cpu(smp_processor_id(), true); }
void cpu_vm_stats_fold(int cpu) { (void)fold_cpu(static_cast<unsigned>(cpu), false); }

void drain_zonestat(zone* z, per_cpu_pageset* pset) {
  for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
    if (pset->vm_stat_diff[i]) {
      int v = pset->vm_stat_diff[i];
      pset->vm_stat_diff[i] = 0;
      zone_page_state_add(v, z, static_cast<zone_stat_item>(i));
    }
}

bool need_update(int cpu) {
  zone* z;
  for_each_populated_zone(z) {
    const per_cpu_pageset* p = zone_set(z, static_cast<unsigned>(cpu));
    for (s8 d : p->vm_stat_diff)
      if (d) return true;
  }
  return false;
}

void quiet_vmstat() {
  if (system_state != SYSTEM_RUNNING) return;
  unsigned cpu = smp_processor_id();
  if (!vmstat_work_pending.on(cpu) || !need_update(static_cast<int>(cpu))) return;
  (void)refresh_cpu_vm_stats();
}

int calculate_normal_threshold(const zone* z) {
  unsigned long mem = z->managed_pages >> (27 - PAGE_SHIFT);  // 128 MB units
  int threshold = 2 * fls(num_online_cpus()) * (1 + fls(static_cast<unsigned>(mem)));
  return min(threshold, 125);
}

int calculate_pressure_threshold(const zone* z) {
  long distance = static_cast<long>(low_wmark_pages(z) - min_wmark_pages(z));
  long threshold = max(1l, distance / static_cast<long>(num_online_cpus()));
  return static_cast<int>(min(threshold, 125l));
}

void refresh_zone_stat_thresholds() {
  unsigned cpu;
  for (pglist_data* pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))
    for_each_online_cpu(cpu) node_set(pgdat, cpu)->stat_threshold = 0;
  zone* z;
  for_each_populated_zone(z) {
    int threshold = calculate_normal_threshold(z);
    for_each_online_cpu(cpu) {
      zone_set(z, cpu)->stat_threshold = static_cast<s8>(threshold);
      per_cpu_nodestat* n = node_set(z->pgdat, cpu);
      n->stat_threshold = static_cast<s8>(max<int>(threshold, n->stat_threshold));
    }
    unsigned long tolerate = low_wmark_pages(z) - min_wmark_pages(z);
    unsigned long max_drift = num_online_cpus() * static_cast<unsigned long>(threshold);
    if (max_drift > tolerate) z->percpu_drift_mark = high_wmark_pages(z) + max_drift;
  }
}

void set_pgdat_percpu_threshold(pglist_data* pgdat, int (*calculate)(const zone*)) {
  for (int i = 0; i < pgdat->nr_zones; i++) {
    zone* z = &pgdat->node_zones[i];
    if (!z->percpu_drift_mark) continue;
    int threshold = calculate(z);
    unsigned cpu;
    for_each_online_cpu(cpu) zone_set(z, cpu)->stat_threshold = static_cast<s8>(threshold);
  }
}

void vmstat_update_cpu(int cpu) {
  BUG_ON(static_cast<unsigned>(cpu) != smp_processor_id());
  // Something changed: fold again after the interval; otherwise this CPU stops folding.
  vmstat_work_pending.on(static_cast<unsigned>(cpu)) = refresh_cpu_vm_stats() != 0;
}

void vmstat_shepherd_round() {
  unsigned cpu;
  for_each_online_cpu(cpu) {
    if (!vmstat_work_pending.on(cpu) && need_update(static_cast<int>(cpu))) vmstat_work_pending.on(cpu) = true;
  }
}

namespace {

void refresh_vm_stats(void*) { (void)refresh_cpu_vm_stats(); }

}  // namespace

int vmstat_refresh_all() {
  on_each_cpu(refresh_vm_stats, nullptr, 1);
  int err = 0;
  for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
    long val = atomic_read(&vm_zone_stat[i]);
    // "nr_mlock" is known to drift negative for a while.
    if (val < 0 && i != NR_MLOCK) {
      pr_warn("%s: %s %ld\n", "vmstat_refresh", vmstat_text[i], val);
      err = -EINVAL;
    }
  }
  return err;
}

int vmstat_cpu_online(unsigned) {
  refresh_zone_stat_thresholds();
  return 0;
}
int vmstat_cpu_down_prep(unsigned cpu) {
  vmstat_work_pending.on(cpu) = false;
  return 0;
}
int vmstat_cpu_dead(unsigned) {
  refresh_zone_stat_thresholds();
  return 0;
}

// The /proc files.
namespace {

void* vmstat_start(seq_file* m, loff_t* pos) {
  if (*pos >= NR_VMSTAT_ITEMS) return nullptr;
  auto* v = static_cast<unsigned long*>(kmalloc(NR_VMSTAT_ITEMS * sizeof(unsigned long), GFP_KERNEL));
  m->priv = v;
  if (!v) return ERR_PTR<void>(-ENOMEM);
  for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) v[i] = global_page_state(static_cast<zone_stat_item>(i));
  for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
    v[NODE_TEXT + i] = global_node_page_state(static_cast<node_stat_item>(i));
  global_dirty_limits(&v[DIRTY_TEXT + 1], &v[DIRTY_TEXT]);
  all_vm_events(v + EVENT_TEXT);
  v[EVENT_TEXT + PGPGIN] /= 2;  // counted in sectors
  v[EVENT_TEXT + PGPGOUT] /= 2;
  return v + *pos;
}

void* vmstat_next(seq_file* m, void*, loff_t* pos) {
  (*pos)++;
  if (*pos >= NR_VMSTAT_ITEMS) return nullptr;
  return static_cast<unsigned long*>(m->priv) + *pos;
}

int vmstat_show(seq_file* m, void* arg) {
  auto* l = static_cast<unsigned long*>(arg);
  long off = l - static_cast<unsigned long*>(m->priv);
  seq_printf(m, "%s %lu\n", vmstat_text[off], *l);
  return 0;
}

void vmstat_stop(seq_file* m, void*) {
  kfree(m->priv);
  m->priv = nullptr;
}

// The node files walk the online nodes.
void* frag_start(seq_file*, loff_t* pos) {
  pglist_data* pgdat = first_online_pgdat();
  for (loff_t node = *pos; pgdat && node; node--) pgdat = next_online_pgdat(pgdat);
  return pgdat;
}
void* frag_next(seq_file*, void* arg, loff_t* pos) {
  (*pos)++;
  return next_online_pgdat(static_cast<pglist_data*>(arg));
}
void frag_stop(seq_file*, void*) {}

// Prints each populated zone of a node under its lock.
void walk_zones_in_node(seq_file* m, pglist_data* pgdat, void (*print)(seq_file*, pglist_data*, zone*)) {
  for (zone* z = pgdat->node_zones; z < pgdat->node_zones + MAX_NR_ZONES; z++) {
    if (!populated_zone(z)) continue;
    SpinLockIrqSave g(z->lock);
    print(m, pgdat, z);
  }
}

void frag_show_print(seq_file* m, pglist_data* pgdat, zone* z) {
  seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, z->name);
  for (unsigned order = 0; order < MAX_ORDER; ++order) seq_printf(m, "%6lu ", z->free_area[order].nr_free);
  seq_putc(m, '\n');
}

int frag_show(seq_file* m, void* arg) {
  walk_zones_in_node(m, static_cast<pglist_data*>(arg), frag_show_print);
  return 0;
}

void pagetypeinfo_showfree_print(seq_file* m, pglist_data* pgdat, zone* z) {
  for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++) {
    seq_printf(m, "Node %4d, zone %8s, type %12s ", pgdat->node_id, z->name, migratetype_names[mtype]);
    for (unsigned order = 0; order < MAX_ORDER; ++order) {
      unsigned long freecount = 0;
      list_head* curr;
      list_for_each(curr, &z->free_area[order].free_list[mtype]) freecount++;
      seq_printf(m, "%6lu ", freecount);
    }
    seq_putc(m, '\n');
  }
}

void pagetypeinfo_showblockcount_print(seq_file* m, pglist_data* pgdat, zone* z) {
  unsigned long count[MIGRATE_TYPES] = {};
  unsigned long end_pfn = zone_end_pfn(z);
  for (unsigned long pfn = z->start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
    if (!pfn_valid(pfn)) continue;
    page* p = pfn_to_page(pfn);
    if (page_zone(p) != z) continue;
    int mtype = get_pageblock_migratetype(p);
    if (mtype < MIGRATE_TYPES) count[mtype]++;
  }
  seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, z->name);
  for (unsigned long c : count) seq_printf(m, "%12lu ", c);
  seq_putc(m, '\n');
}

int pagetypeinfo_show(seq_file* m, void* arg) {
  auto* pgdat = static_cast<pglist_data*>(arg);
  if (!pgdat->node_present_pages) return 0;  // a node without memory
  seq_printf(m, "Page block order: %d\n", static_cast<int>(pageblock_order));
  seq_printf(m, "Pages per block:  %lu\n", pageblock_nr_pages);
  seq_putc(m, '\n');
  seq_printf(m, "%-43s ", "Free pages count per migrate type at order");
  for (unsigned order = 0; order < MAX_ORDER; ++order) seq_printf(m, "%6d ", static_cast<int>(order));
  seq_putc(m, '\n');
  walk_zones_in_node(m, pgdat, pagetypeinfo_showfree_print);
  seq_printf(m, "\n%-23s", "Number of blocks type ");
  for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++) seq_printf(m, "%12s ", migratetype_names[mtype]);
  seq_putc(m, '\n');
  walk_zones_in_node(m, pgdat, pagetypeinfo_showblockcount_print);
  return 0;
}

bool is_zone_first_populated(pglist_data* pgdat, zone* z) {
  for (zone* compare = pgdat->node_zones; compare < pgdat->node_zones + MAX_NR_ZONES; compare++)
    if (populated_zone(compare)) return z == compare;
  return false;
}

void zoneinfo_show_print(seq_file* m, pglist_data* pgdat, zone* z) {
  seq_printf(m, "Node %d, zone %8s", pgdat->node_id, z->name);
  if (is_zone_first_populated(pgdat, z)) {
    seq_printf(m, "\n  per-node stats");
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
      seq_printf(m, "\n      %-12s %lu", vmstat_text[NODE_TEXT + i], node_page_state(pgdat, static_cast<node_stat_item>(i)));
  }
  seq_printf(m,
             "\n  pages free     %lu"
             "\n        min      %lu"
             "\n        low      %lu"
             "\n        high     %lu"
             "\n   node_scanned  %lu"
             "\n        spanned  %lu"
             "\n        present  %lu"
             "\n        managed  %lu",
             zone_page_state(z, NR_FREE_PAGES), min_wmark_pages(z), low_wmark_pages(z), high_wmark_pages(z),
             node_page_state(z->pgdat, NR_PAGES_SCANNED), z->spanned_pages, z->present_pages, z->managed_pages);
  for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
    seq_printf(m, "\n      %-12s %lu", vmstat_text[i], zone_page_state(z, static_cast<zone_stat_item>(i)));
  seq_printf(m, "\n        protection: (%ld", z->lowmem_reserve[0]);
  for (int i = 1; i < MAX_NR_ZONES; i++) seq_printf(m, ", %ld", z->lowmem_reserve[i]);
  seq_printf(m, ")\n  pagesets");
  unsigned cpu;
  for_each_online_cpu(cpu) {
    const per_cpu_pageset* p = zone_set(z, cpu);
    seq_printf(m,
               "\n    cpu: %i"
               "\n              count: %i"
               "\n              high:  %i"
               "\n              batch: %i",
               static_cast<int>(cpu), p->pcp.count, p->pcp.high, p->pcp.batch);
    seq_printf(m, "\n  vm stats threshold: %d", p->stat_threshold);
  }
  seq_printf(m,
             "\n  node_unreclaimable:  %u"
             "\n  start_pfn:           %lu"
             "\n  node_inactive_ratio: %u",
             static_cast<unsigned>(!pgdat_reclaimable(z->pgdat)), z->start_pfn, z->pgdat->inactive_ratio);
  seq_putc(m, '\n');
}

int zoneinfo_show(seq_file* m, void* arg) {
  walk_zones_in_node(m, static_cast<pglist_data*>(arg), zoneinfo_show_print);
  return 0;
}

constexpr seq_operations vmstat_op = {vmstat_start, vmstat_stop, vmstat_next, vmstat_show};
constexpr seq_operations fragmentation_op = {frag_start, frag_stop, frag_next, frag_show};
constexpr seq_operations pagetypeinfo_op = {frag_start, frag_stop, frag_next, pagetypeinfo_show};
constexpr seq_operations zoneinfo_op = {frag_start, frag_stop, frag_next, zoneinfo_show};

}  // namespace

const seq_operations* vmstat_file_ops(vmstat_file file) {
  return file == vmstat_file::vmstat      ? &vmstat_op
         : file == vmstat_file::zoneinfo  ? &zoneinfo_op
         : file == vmstat_file::buddyinfo ? &fragmentation_op
                                          : &pagetypeinfo_op;
}

namespace {

int setup_vmstat() {
  if (cpuhp_setup_state_nocalls(CPUHP_MM_VMSTAT_DEAD, "mm/vmstat:dead", nullptr, vmstat_cpu_dead) < 0)
    pr_err("vmstat: failed to register 'dead' hotplug state\n");
  if (cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "mm/vmstat:online", vmstat_cpu_online, vmstat_cpu_down_prep) < 0)
    pr_err("vmstat: failed to register 'online' hotplug state\n");
  return 0;
}

}  // namespace
device_initcall(setup_vmstat);

}  // namespace krevo
