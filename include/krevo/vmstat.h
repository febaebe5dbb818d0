// VM statistics: the zone, node and event counters, their per-CPU differentials and the
// fold rules.
//
// A zone (node) counter's true value is its zone (node) total plus every CPU's signed
// 8-bit differential; the global total is the sum of the zone (node) totals. A
// differential is folded into the totals when it passes its CPU's threshold, by the
// periodic fold, or when a CPU goes away. Events are per-CPU unsigned counts only.
#pragma once
#include <krevo/atomic.h>
#include <krevo/smp.h>
#include <krevo/types.h>

namespace krevo {

struct zone;
struct pglist_data;
struct page;
struct per_cpu_pageset;
struct seq_file;

// Zone counters (`vm_stat` of a zone, `vm_zone_stat`), in /proc/vmstat order.
enum zone_stat_item : int {
  NR_FREE_PAGES,
  NR_ZONE_INACTIVE_ANON,
  NR_ZONE_ACTIVE_ANON,
  NR_ZONE_INACTIVE_FILE,
  NR_ZONE_ACTIVE_FILE,
  NR_ZONE_UNEVICTABLE,
  NR_ZONE_WRITE_PENDING,
  NR_MLOCK,
  NR_SLAB_RECLAIMABLE,
  NR_SLAB_UNRECLAIMABLE,
  NR_PAGETABLE,
  NR_KERNEL_STACK_KB,
  NR_BOUNCE,
  NR_ZSPAGES,
  NR_FREE_CMA_PAGES,
  NR_VM_ZONE_STAT_ITEMS
};
static_assert(NR_VM_ZONE_STAT_ITEMS == 15);

// Node counters (`vm_stat` of a node, `vm_node_stat`), in /proc/vmstat order.
enum node_stat_item : int {
  NR_INACTIVE_ANON,
  NR_ACTIVE_ANON,
  NR_INACTIVE_FILE,
  NR_ACTIVE_FILE,
  NR_UNEVICTABLE,
  NR_ISOLATED_ANON,
  NR_ISOLATED_FILE,
  NR_PAGES_SCANNED,
  WORKINGSET_REFAULT,
  WORKINGSET_ACTIVATE,
  WORKINGSET_NODERECLAIM,
  NR_ANON_MAPPED,
  NR_FILE_MAPPED,
  NR_FILE_PAGES,
  NR_FILE_DIRTY,
  NR_WRITEBACK,
  NR_WRITEBACK_TEMP,
  NR_SHMEM,
  NR_SHMEM_THPS,
  NR_SHMEM_PMDMAPPED,
  NR_ANON_THPS,
  NR_UNSTABLE_NFS,
  NR_VMSCAN_WRITE,
  NR_VMSCAN_IMMEDIATE,
  NR_DIRTIED,
  NR_WRITTEN,
  NR_VM_NODE_STAT_ITEMS
};
static_assert(NR_VM_NODE_STAT_ITEMS == 26);

// Event counters (per CPU only), in /proc/vmstat order. The per-zone groups have one
// entry per zone type, "Normal" first: group start + zone number.
enum vm_event_item : int {
  PGPGIN,
  PGPGOUT,
  PSWPIN,
  PSWPOUT,
  PGALLOC_NORMAL,
  PGALLOC_MOVABLE,
  ALLOCSTALL_NORMAL,
  ALLOCSTALL_MOVABLE,
  PGSKIP_NORMAL,
  PGSKIP_MOVABLE,
  PGFREE,
  PGACTIVATE,
  PGDEACTIVATE,
  PGFAULT,
  PGMAJFAULT,
  PGLAZYFREED,
  PGREFILL,
  PGSTEAL_KSWAPD,
  PGSTEAL_DIRECT,
  PGSCAN_KSWAPD,
  PGSCAN_DIRECT,
  PGSCAN_DIRECT_THROTTLE,
  PGINODESTEAL,
  SLABS_SCANNED,
  KSWAPD_INODESTEAL,
  KSWAPD_LOW_WMARK_HIT_QUICKLY,
  KSWAPD_HIGH_WMARK_HIT_QUICKLY,
  PAGEOUTRUN,
  PGROTATED,
  DROP_PAGECACHE,
  DROP_SLAB,
  UNEVICTABLE_PGCULLED,
  UNEVICTABLE_PGSCANNED,
  UNEVICTABLE_PGRESCUED,
  UNEVICTABLE_PGMLOCKED,
  UNEVICTABLE_PGMUNLOCKED,
  UNEVICTABLE_PGCLEARED,
  UNEVICTABLE_PGSTRANDED,
  NR_VM_EVENT_ITEMS
};
static_assert(NR_VM_EVENT_ITEMS == 38);
constexpr int PGALLOC = PGALLOC_NORMAL, ALLOCSTALL = ALLOCSTALL_NORMAL, PGSKIP = PGSKIP_NORMAL;

// Lines of /proc/vmstat: the zone and node counters, the two dirty thresholds, the events.
constexpr int NR_VMSTAT_ITEMS = int{NR_VM_ZONE_STAT_ITEMS} + int{NR_VM_NODE_STAT_ITEMS} + 2 +
                                int{NR_VM_EVENT_ITEMS};
static_assert(NR_VMSTAT_ITEMS == 81);
// The /proc/vmstat names, in line order.
extern const char* const vmstat_text[NR_VMSTAT_ITEMS];

// A CPU's node differentials (reached through the node's `per_cpu_nodestats`).
struct per_cpu_nodestat {
  s8 stat_threshold;
  s8 vm_node_stat_diff[NR_VM_NODE_STAT_ITEMS];
};
static_assert(sizeof(per_cpu_nodestat) == 27);

// A CPU's event counts.
struct vm_event_state {
  unsigned long event[NR_VM_EVENT_ITEMS];
};
DECLARE_PER_CPU(vm_event_state, vm_event_states);

// Events are counted by their callers on the current CPU, with no lock.
inline void __count_vm_event(vm_event_item item) { vm_event_states.mine().event[item]++; }
inline void count_vm_event(vm_event_item item) { __count_vm_event(item); }
inline void __count_vm_events(vm_event_item item, long delta) {
  vm_event_states.mine().event[item] += static_cast<unsigned long>(delta);
}
inline void count_vm_events(vm_event_item item, long delta) { __count_vm_events(item, delta); }
// The per-zone event groups (`PGALLOC`, `ALLOCSTALL`, `PGSKIP`) at a zone index.
inline void __count_zid_vm_events(int group, int zid, long delta) {
  __count_vm_events(static_cast<vm_event_item>(group + zid), delta);
}

// Sums every online CPU's events into ret.
void all_vm_events(unsigned long* ret);
// Adds a dead CPU's events to the current CPU's and zeroes them.
void vm_events_fold_cpu(int cpu);

// The global totals (sums of the zone and node totals).
extern atomic_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];

// Interval of the periodic fold, in jiffies (one second).
extern int sysctl_stat_interval;

// Reads: the totals as they stand (clamped at 0), and the precise forms that add every
// CPU's differential (also clamped).
inline unsigned long global_page_state(zone_stat_item item) {
  long x = atomic_read(&vm_zone_stat[item]);
  return x < 0 ? 0 : static_cast<unsigned long>(x);
}
inline unsigned long global_node_page_state(node_stat_item item) {
  long x = atomic_read(&vm_node_stat[item]);
  return x < 0 ? 0 : static_cast<unsigned long>(x);
}
unsigned long zone_page_state(const zone* z, zone_stat_item item);
unsigned long zone_page_state_snapshot(const zone* z, zone_stat_item item);
unsigned long node_page_state(pglist_data* pgdat, node_stat_item item);
unsigned long node_page_state_snapshot(pglist_data* pgdat, node_stat_item item);
// The raw zone total, which may be negative.
long zone_page_state_raw(const zone* z, zone_stat_item item);

// Updates. The double-underscore forms need interrupts off (or no other updater on this
// CPU); the others disable interrupts themselves.
void __mod_zone_page_state(zone* z, zone_stat_item item, long delta);
void __inc_zone_state(zone* z, zone_stat_item item);
void __dec_zone_state(zone* z, zone_stat_item item);
void __inc_zone_page_state(page* p, zone_stat_item item);
void __dec_zone_page_state(page* p, zone_stat_item item);
void __mod_node_page_state(pglist_data* pgdat, node_stat_item item, long delta);
void __inc_node_state(pglist_data* pgdat, node_stat_item item);
void __dec_node_state(pglist_data* pgdat, node_stat_item item);
void __inc_node_page_state(page* p, node_stat_item item);
void __dec_node_page_state(page* p, node_stat_item item);
void mod_zone_page_state(zone* z, zone_stat_item item, long delta);
void inc_zone_page_state(page* p, zone_stat_item item);
void dec_zone_page_state(page* p, zone_stat_item item);
void inc_zone_state(zone* z, zone_stat_item item);
void mod_node_page_state(pglist_data* pgdat, node_stat_item item, long delta);
void inc_node_state(pglist_data* pgdat, node_stat_item item);
void inc_node_page_state(page* p, node_stat_item item);
void dec_node_page_state(page* p, node_stat_item item);
// Free-page accounting of the buddy allocator.
inline void __mod_zone_freepage_state(zone* z, int nr_pages, int /*migratetype*/) {
  __mod_zone_page_state(z, NR_FREE_PAGES, nr_pages);
}

// Folds: one CPU's differentials of every populated zone and every node (the CPU is dead
// or cannot touch them); one zone's differentials of one per-CPU set; the current CPU's
// (returns the number of counters that changed).
void cpu_vm_stats_fold(int cpu);
void drain_zonestat(zone* z, per_cpu_pageset* pset);
int refresh_cpu_vm_stats();
// True when any populated zone's differential of that CPU is non-zero.
bool need_update(int cpu);
// Folds this CPU's differentials at once when its periodic fold is pending.
void quiet_vmstat();

// Thresholds.
int calculate_normal_threshold(const zone* z);
int calculate_pressure_threshold(const zone* z);
void refresh_zone_stat_thresholds();
void set_pgdat_percpu_threshold(pglist_data* pgdat, int (*calculate)(const zone*));

// The periodic fold (per CPU) and its shepherd; each runs one round.
void vmstat_update_cpu(int cpu);
void vmstat_shepherd_round();
// Runs the fold on every CPU, then reports every negative zone total but "nr_mlock" and
// returns -EINVAL when there was one (the "stat_refresh" file's action).
[[nodiscard]] int vmstat_refresh_all();

// Hot-plug steps.
int vmstat_cpu_online(unsigned cpu);
int vmstat_cpu_down_prep(unsigned cpu);
int vmstat_cpu_dead(unsigned cpu);

// The four /proc files, as the sequence-file operations that produce their text.
enum class vmstat_file { vmstat, zoneinfo, buddyinfo, pagetypeinfo };
struct seq_operations;
const seq_operations* vmstat_file_ops(vmstat_file file);

}  // namespace krevo
