// The page allocator's set-up: zone and node sizes at start-up, the memory map, the zone
// lists, watermarks, reserves and per-CPU list sizes, the memory reports and the
// boot-time hash tables.
#include <krevo/cpuhotplug.h>
#include <krevo/cpumask.h>
#include <krevo/cpuset.h>
#include <krevo/kernel.h>
#include <krevo/math64.h>
#include <krevo/mm.h>
#include <krevo/mutex.h>
#include <krevo/percpu.h>
#include <krevo/printk.h>
#include <krevo/string.h>
#include <krevo/swap.h>
#include <krevo/vmstat.h>
#include <krevo/bootmem.h>
#include <krevo/memblock.h>
#include "page_alloc_internal.h"

namespace krevo {

int min_free_kbytes = 1024;
int user_min_free_kbytes = -1;
int watermark_scale_factor = 10;
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1] = {32};
int percpu_pagelist_fraction;
unsigned long highest_memmap_pfn;
unsigned long nr_kernel_pages, nr_all_pages;
int movable_zone;
int current_zonelist_order = 2;
const char* const zonelist_order_name[3] = {"Default", "Node", "Zone"};
gfp_t saved_gfp_mask;

namespace {

unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
unsigned long zone_movable_pfn[MAX_NUMNODES];
unsigned long required_kernelcore, required_movablecore;
bool mirrored_kernelcore;
unsigned long dma_reserve;

DEFINE_MUTEX(zonelists_mutex);
DEFINE_MUTEX(pcp_batch_high_lock);

}  // namespace

// ---- Allowed allocation flags around suspend ----

void pm_restrict_gfp_mask() {
  WARN_ON(saved_gfp_mask);
  saved_gfp_mask = gfp_allowed_mask;
  gfp_allowed_mask &= ~(__GFP_IO | __GFP_FS);
}

void pm_restore_gfp_mask() {
  if (saved_gfp_mask) {
    gfp_allowed_mask = saved_gfp_mask;
    saved_gfp_mask = 0;
  }
}

bool pm_suspended_storage() { return (gfp_allowed_mask & (__GFP_IO | __GFP_FS)) != (__GFP_IO | __GFP_FS); }

// ---- Zone lists ----

namespace {

void build_zonelists(pglist_data* pgdat) {
  zoneref* zr = pgdat->node_zonelists[0]._zonerefs;
  for (int zt = MAX_NR_ZONES - 1; zt >= 0; zt--) {
    zone* z = &pgdat->node_zones[zt];
    if (managed_zone(z)) *zr++ = {z, zt};
  }
  *zr = {nullptr, 0};
}

// Boot sets: every freed page goes straight back to the buddy lists.
void pageset_update(per_cpu_pages* pcp, unsigned long high, unsigned long batch) {
  WRITE_ONCE(pcp->batch, 1);
  atomic_fence();
  WRITE_ONCE(pcp->high, static_cast<int>(high));
  atomic_fence();
  WRITE_ONCE(pcp->batch, static_cast<int>(batch));
}

void pageset_init(per_cpu_pageset* p) {
  memset(p, 0, sizeof(*p));
  for (list_head& l : p->pcp.lists) INIT_LIST_HEAD(&l);
}

void setup_pageset(per_cpu_pageset* p, unsigned long batch) {
  pageset_init(p);
  pageset_update(&p->pcp, 6 * batch, max(1ul, batch));
}

void __build_all_zonelists(pglist_data* self) {
  if (self && self->node_id != 0) build_zonelists(self);
  build_zonelists(&contig_page_data);
  unsigned cpu;
  for_each_possible_cpu(cpu) setup_pageset(&per_cpu(boot_pageset, cpu), 0);
}

}  // namespace

void build_all_zonelists(pglist_data* pgdat, zone*) {
  current_zonelist_order = 2;
  // One processor during boot; later changes would run under stop_machine.
  __build_all_zonelists(system_state == SYSTEM_BOOTING ? nullptr : pgdat);
  if (system_state == SYSTEM_BOOTING) cpuset_init_current_mems_allowed();
  vm_total_pages = nr_free_pagecache_pages();
  page_group_by_mobility_disabled = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;
  pr_info("Built %i zonelists in %s order, mobility grouping %s.  Total pages: %ld\n", 1,
          zonelist_order_name[current_zonelist_order], page_group_by_mobility_disabled ? "off" : "on",
          static_cast<long>(vm_total_pages));
}

// ---- Free-page summaries ----

unsigned long nr_free_zone_pages(int offset) {
  unsigned long sum = 0;
  zonelist* zl = node_zonelist(0, GFP_KERNEL);
  zoneref* zr;
  zone* z;
  for_each_zone_zonelist(z, zr, zl, offset) {
    unsigned long size = z->managed_pages, high = high_wmark_pages(z);
    if (size > high) sum += size - high;
  }
  return sum;
}

unsigned long nr_free_buffer_pages() { return nr_free_zone_pages(gfp_zone(GFP_USER)); }
unsigned long nr_free_pagecache_pages() { return nr_free_zone_pages(gfp_zone(GFP_HIGHUSER_MOVABLE)); }

// ---- Watermarks and reserves ----

void calculate_totalreserve_pages() {
  unsigned long reserve_pages = 0;
  pglist_data* pgdat;
  for_each_online_pgdat(pgdat) {
    pgdat->totalreserve_pages = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
      zone* z = pgdat->node_zones + i;
      long max_reserve = 0;
      for (int j = i; j < MAX_NR_ZONES; j++) max_reserve = max(max_reserve, z->lowmem_reserve[j]);
      unsigned long m = static_cast<unsigned long>(max_reserve) + high_wmark_pages(z);
      if (m > z->managed_pages) m = z->managed_pages;
      pgdat->totalreserve_pages += m;
      reserve_pages += m;
    }
  }
  totalreserve_pages = reserve_pages;
}

void setup_per_zone_lowmem_reserve() {
  pglist_data* pgdat;
  for_each_online_pgdat(pgdat) {
    for (int j = 0; j < MAX_NR_ZONES; j++) {
      zone* z = pgdat->node_zones + j;
      unsigned long managed_pages = z->managed_pages;
      z->lowmem_reserve[j] = 0;
      for (int idx = j - 1; idx >= 0; idx--) {
        if (sysctl_lowmem_reserve_ratio[idx] < 1) sysctl_lowmem_reserve_ratio[idx] = 1;
        zone* lower = pgdat->node_zones + idx;
        lower->lowmem_reserve[j] = static_cast<long>(managed_pages / static_cast<unsigned long>(sysctl_lowmem_reserve_ratio[idx]));
        managed_pages += lower->managed_pages;
      }
    }
  }
  calculate_totalreserve_pages();
}

void __setup_per_zone_wmarks() {
  unsigned long pages_min = static_cast<unsigned long>(min_free_kbytes) >> (PAGE_SHIFT - 10);
  unsigned long lowmem_pages = 0;
  zone* z;
  for_each_zone(z) lowmem_pages += z->managed_pages;
  for_each_zone(z) {
    SpinLockIrqSave g(z->lock);
    u64 tmp = lowmem_pages ? div64_u64(static_cast<u64>(pages_min) * z->managed_pages, lowmem_pages) : 0;
    z->watermark[WMARK_MIN] = static_cast<unsigned long>(tmp);
    unsigned long wsf = static_cast<unsigned long>(watermark_scale_factor);
    unsigned long scaled = (z->managed_pages / 10000) * wsf + ((z->managed_pages % 10000) * wsf) / 10000;
    unsigned long gap = max(static_cast<unsigned long>(tmp >> 2), scaled);
    z->watermark[WMARK_LOW] = z->watermark[WMARK_MIN] + gap;
    z->watermark[WMARK_HIGH] = z->watermark[WMARK_MIN] + gap * 2;
  }
  calculate_totalreserve_pages();
}

void setup_per_zone_wmarks() {
  MutexGuard g(zonelists_mutex);
  __setup_per_zone_wmarks();
}

int init_per_zone_wmark_min() {
  unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
  int new_min_free_kbytes = static_cast<int>(int_sqrt(lowmem_kbytes * 16));
  if (new_min_free_kbytes > user_min_free_kbytes) {
    min_free_kbytes = clamp(new_min_free_kbytes, 128, 65536);
  } else {
    pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
            new_min_free_kbytes, user_min_free_kbytes);
  }
  setup_per_zone_wmarks();
  refresh_zone_stat_thresholds();
  setup_per_zone_lowmem_reserve();
  return 0;
}

// ---- Per-CPU list sizes ----

int zone_batchsize(unsigned long managed_pages) {
  unsigned long batch = managed_pages / 1024;
  if (batch * PAGE_SIZE > 512 * 1024) batch = (512 * 1024) / PAGE_SIZE;
  batch /= 4;
  if (batch < 1) batch = 1;
  return static_cast<int>((1ul << __fls(batch + batch / 2)) - 1);
}

void pageset_set_high_and_batch(zone* z, per_cpu_pageset* p) {
  if (percpu_pagelist_fraction) {
    unsigned long high = z->managed_pages / static_cast<unsigned long>(percpu_pagelist_fraction);
    unsigned long batch = max(1ul, high / 4);
    if (high / 4 > PAGE_SHIFT * 8) batch = PAGE_SHIFT * 8;
    pageset_update(&p->pcp, high, batch);
  } else {
    unsigned long batch = static_cast<unsigned long>(zone_batchsize(z->managed_pages));
    pageset_update(&p->pcp, 6 * batch, max(1ul, batch));
  }
}

void setup_per_cpu_pageset() {
  zone* z;
  for_each_populated_zone(z) {
    z->pageset = alloc_percpu<per_cpu_pageset>();
    if (!z->pageset) panic("setup_per_cpu_pageset: no per-CPU sets\n");
    unsigned cpu;
    for_each_possible_cpu(cpu) {
      per_cpu_pageset* p = zone_pageset(z, cpu);
      pageset_init(p);
      pageset_set_high_and_batch(z, p);
    }
  }
  pglist_data* pgdat;
  for_each_online_pgdat(pgdat) {
    pgdat->per_cpu_nodestats = alloc_percpu<per_cpu_nodestat>();
    if (!pgdat->per_cpu_nodestats) panic("setup_per_cpu_pageset: no per-CPU node counters\n");
  }
}

// Writes of "percpu_pagelist_fraction": 0 or 8 and more.
int percpu_pagelist_fraction_update(int value) {
  MutexGuard g(pcp_batch_high_lock);
  if (value && value < 8) return -EINVAL;
  if (value == percpu_pagelist_fraction) return 0;
  percpu_pagelist_fraction = value;
  zone* z;
  for_each_populated_zone(z) {
    unsigned cpu;
    for_each_possible_cpu(cpu) pageset_set_high_and_batch(z, zone_pageset(z, cpu));
  }
  return 0;
}

// ---- Memory summaries and the report ----

void si_meminfo(sysinfo* val) {
  val->totalram = totalram_pages;
  val->sharedram = global_node_page_state(NR_SHMEM);
  val->freeram = global_page_state(NR_FREE_PAGES);
  val->bufferram = 0;  // no block devices yet
  val->totalhigh = 0;
  val->freehigh = 0;
  val->mem_unit = PAGE_SIZE;
}

long si_mem_available() {
  unsigned long wmark_low = 0;
  zone* z;
  for_each_zone(z) wmark_low += z->watermark[WMARK_LOW];
  long available = static_cast<long>(global_page_state(NR_FREE_PAGES)) - static_cast<long>(totalreserve_pages);
  unsigned long pagecache = global_node_page_state(NR_ACTIVE_FILE) + global_node_page_state(NR_INACTIVE_FILE);
  pagecache -= min(pagecache / 2, wmark_low);
  available += static_cast<long>(pagecache);
  unsigned long slab = global_page_state(NR_SLAB_RECLAIMABLE);
  available += static_cast<long>(slab - min(slab / 2, wmark_low));
  return available < 0 ? 0 : available;
}

bool skip_free_areas_node(unsigned int flags, int nid) {
  if (!(flags & SHOW_MEM_FILTER_NODES)) return false;
  unsigned cookie;
  bool ret;
  do {
    cookie = read_mems_allowed_begin();
    ret = !cpuset_current_mems_allowed_has_node(nid);
  } while (read_mems_allowed_retry(cookie));
  return ret;
}

namespace {

inline unsigned long K(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

void show_migration_types(unsigned char type) {
  static const char types[MIGRATE_TYPES] = {'U', 'M', 'E', 'H'};
  char tmp[MIGRATE_TYPES + 1];
  char* p = tmp;
  for (int i = 0; i < MIGRATE_TYPES; i++)
    if (type & (1 << i)) *p++ = types[i];
  *p = '\0';
  pr_cont("(%s) ", tmp);
}

}  // namespace

void show_free_areas(unsigned int filter) {
  unsigned long free_pcp = 0;
  zone* z;
  for_each_populated_zone(z) {
    if (skip_free_areas_node(filter, zone_to_nid(z))) continue;
    unsigned cpu;
    for_each_online_cpu(cpu) free_pcp += static_cast<unsigned long>(zone_pageset(z, cpu)->pcp.count);
  }
  printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
         " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
         " unevictable:%lu dirty:%lu writeback:%lu unstable:%lu\n"
         " slab_reclaimable:%lu slab_unreclaimable:%lu\n"
         " mapped:%lu shmem:%lu pagetables:%lu bounce:%lu\n"
         " free:%lu free_pcp:%lu free_cma:%lu\n",
         global_node_page_state(NR_ACTIVE_ANON), global_node_page_state(NR_INACTIVE_ANON),
         global_node_page_state(NR_ISOLATED_ANON), global_node_page_state(NR_ACTIVE_FILE),
         global_node_page_state(NR_INACTIVE_FILE), global_node_page_state(NR_ISOLATED_FILE),
         global_node_page_state(NR_UNEVICTABLE), global_node_page_state(NR_FILE_DIRTY),
         global_node_page_state(NR_WRITEBACK), global_node_page_state(NR_UNSTABLE_NFS),
         global_page_state(NR_SLAB_RECLAIMABLE), global_page_state(NR_SLAB_UNRECLAIMABLE),
         global_node_page_state(NR_FILE_MAPPED), global_node_page_state(NR_SHMEM),
         global_page_state(NR_PAGETABLE), global_page_state(NR_BOUNCE), global_page_state(NR_FREE_PAGES),
         free_pcp, global_page_state(NR_FREE_CMA_PAGES));
  pglist_data* pgdat;
  for_each_online_pgdat(pgdat) {
    if (skip_free_areas_node(filter, pgdat->node_id)) continue;
    printk("Node %d active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB "
           "unevictable:%lukB isolated(anon):%lukB isolated(file):%lukB mapped:%lukB dirty:%lukB "
           "writeback:%lukB shmem:%lukB writeback_tmp:%lukB unstable:%lukB pages_scanned:%lu "
           "all_unreclaimable? %s\n",
           pgdat->node_id, K(node_page_state(pgdat, NR_ACTIVE_ANON)), K(node_page_state(pgdat, NR_INACTIVE_ANON)),
           K(node_page_state(pgdat, NR_ACTIVE_FILE)), K(node_page_state(pgdat, NR_INACTIVE_FILE)),
           K(node_page_state(pgdat, NR_UNEVICTABLE)), K(node_page_state(pgdat, NR_ISOLATED_ANON)),
           K(node_page_state(pgdat, NR_ISOLATED_FILE)), K(node_page_state(pgdat, NR_FILE_MAPPED)),
           K(node_page_state(pgdat, NR_FILE_DIRTY)), K(node_page_state(pgdat, NR_WRITEBACK)),
           K(node_page_state(pgdat, NR_SHMEM)), K(node_page_state(pgdat, NR_WRITEBACK_TEMP)),
           K(node_page_state(pgdat, NR_UNSTABLE_NFS)), node_page_state(pgdat, NR_PAGES_SCANNED),
           !pgdat_reclaimable(pgdat) ? "yes" : "no");
  }
  for_each_populated_zone(z) {
    if (skip_free_areas_node(filter, zone_to_nid(z))) continue;
    unsigned long zfree_pcp = 0;
    unsigned cpu;
    for_each_online_cpu(cpu) zfree_pcp += static_cast<unsigned long>(zone_pageset(z, cpu)->pcp.count);
    pr_cont("%s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:%lukB inactive_anon:%lukB "
            "active_file:%lukB inactive_file:%lukB unevictable:%lukB writepending:%lukB present:%lukB "
            "managed:%lukB mlocked:%lukB slab_reclaimable:%lukB slab_unreclaimable:%lukB "
            "kernel_stack:%lukB pagetables:%lukB bounce:%lukB free_pcp:%lukB local_pcp:%ukB "
            "free_cma:%lukB\n",
            z->name, K(zone_page_state(z, NR_FREE_PAGES)), K(min_wmark_pages(z)), K(low_wmark_pages(z)),
            K(high_wmark_pages(z)), K(zone_page_state(z, NR_ZONE_ACTIVE_ANON)),
            K(zone_page_state(z, NR_ZONE_INACTIVE_ANON)), K(zone_page_state(z, NR_ZONE_ACTIVE_FILE)),
            K(zone_page_state(z, NR_ZONE_INACTIVE_FILE)), K(zone_page_state(z, NR_ZONE_UNEVICTABLE)),
            K(zone_page_state(z, NR_ZONE_WRITE_PENDING)), K(z->present_pages), K(z->managed_pages),
            K(zone_page_state(z, NR_MLOCK)), K(zone_page_state(z, NR_SLAB_RECLAIMABLE)),
            K(zone_page_state(z, NR_SLAB_UNRECLAIMABLE)), zone_page_state(z, NR_KERNEL_STACK_KB),
            K(zone_page_state(z, NR_PAGETABLE)), K(zone_page_state(z, NR_BOUNCE)), K(zfree_pcp),
            static_cast<unsigned>(K(static_cast<unsigned long>(this_zone_pageset(z)->pcp.count))),
            K(zone_page_state(z, NR_FREE_CMA_PAGES)));
    printk("lowmem_reserve[]:");
    for (int i = 0; i < MAX_NR_ZONES; i++) pr_cont(" %ld", z->lowmem_reserve[i]);
    pr_cont("\n");
  }
  for_each_populated_zone(z) {
    if (skip_free_areas_node(filter, zone_to_nid(z))) continue;
    unsigned long nr[MAX_ORDER], total = 0;
    unsigned char types[MAX_ORDER];
    printk("%s: ", z->name);
    {
      SpinLockIrqSave g(z->lock);
      for (unsigned order = 0; order < MAX_ORDER; order++) {
        free_area* area = &z->free_area[order];
        nr[order] = area->nr_free;
        total += nr[order] << order;
        types[order] = 0;
        for (int t = 0; t < MIGRATE_TYPES; t++)
          if (!list_empty(&area->free_list[t])) types[order] |= static_cast<unsigned char>(1 << t);
      }
    }
    for (unsigned order = 0; order < MAX_ORDER; order++) {
      pr_cont("%lu*%lukB ", nr[order], K(1ul << order));
      if (nr[order]) show_migration_types(types[order]);
    }
    pr_cont("= %lukB\n", K(total));
  }
  printk("%ld total pagecache pages\n", static_cast<long>(global_node_page_state(NR_FILE_PAGES)));
  show_swap_cache_info();
}

// ---- Zone and node set-up ----

namespace {

unsigned long find_min_pfn_for_node(int nid) {
  unsigned long min_pfn = ~0ul, start_pfn;
  int i;
  for_each_mem_pfn_range(i, nid, &start_pfn, nullptr, nullptr) min_pfn = min(min_pfn, start_pfn);
  if (min_pfn == ~0ul) {
    pr_warn("Could not find start_pfn for node %d\n", nid);
    return 0;
  }
  return min_pfn;
}

}  // namespace

unsigned long find_min_pfn_with_active_regions() { return find_min_pfn_for_node(MAX_NUMNODES); }

void get_pfn_range_for_nid(int nid, unsigned long* start_pfn, unsigned long* end_pfn) {
  unsigned long this_start, this_end;
  int i;
  *start_pfn = ~0ul;
  *end_pfn = 0;
  for_each_mem_pfn_range(i, nid, &this_start, &this_end, nullptr) {
    *start_pfn = min(*start_pfn, this_start);
    *end_pfn = max(*end_pfn, this_end);
  }
  if (*start_pfn == ~0ul) *start_pfn = 0;
}

unsigned long __absent_pages_in_range(int nid, unsigned long range_start_pfn, unsigned long range_end_pfn) {
  unsigned long nr_absent = range_end_pfn - range_start_pfn, start_pfn, end_pfn;
  int i;
  for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
    start_pfn = clamp(start_pfn, range_start_pfn, range_end_pfn);
    end_pfn = clamp(end_pfn, range_start_pfn, range_end_pfn);
    nr_absent -= end_pfn - start_pfn;
  }
  return nr_absent;
}

unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn) {
  return __absent_pages_in_range(MAX_NUMNODES, start_pfn, end_pfn);
}

void set_dma_reserve(unsigned long new_dma_reserve) { dma_reserve = new_dma_reserve; }

namespace {

// Where "Movable" starts, from "kernelcore" and "movablecore".
void find_zone_movable_pfns_for_nodes() {
  unsigned long totalpages = 0, start_pfn, end_pfn;
  int i, nid;
  for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr) totalpages += end_pfn - start_pfn;
  // "Movable" takes its pages from "Normal".
  movable_zone = arch_zone_highest_possible_pfn[ZONE_NORMAL] > arch_zone_lowest_possible_pfn[ZONE_NORMAL]
                     ? ZONE_NORMAL
                     : -1;
  if (mirrored_kernelcore) {
    pr_warn("This configuration results in unmirrored kernel memory.\n");
    return;
  }
  if (required_movablecore) {
    required_movablecore = (required_movablecore + pageblock_nr_pages - 1) & ~(pageblock_nr_pages - 1);
    required_movablecore = min(totalpages, required_movablecore);
    required_kernelcore = max(required_kernelcore, totalpages - required_movablecore);
  }
  if (!required_kernelcore || required_kernelcore >= totalpages || movable_zone < 0) return;
  unsigned long usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone], counted = 0;
  for_each_mem_pfn_range(i, 0, &start_pfn, &end_pfn, &nid) {
    start_pfn = max(start_pfn, usable_startpfn);
    if (start_pfn >= end_pfn) continue;
    unsigned long size = end_pfn - start_pfn;
    if (counted + size >= required_kernelcore) {
      zone_movable_pfn[0] = start_pfn + (required_kernelcore - counted);
      break;
    }
    counted += size;
  }
  if (zone_movable_pfn[0])
    zone_movable_pfn[0] = (zone_movable_pfn[0] + pageblock_nr_pages - 1) & ~(pageblock_nr_pages - 1);
}

void adjust_zone_range_for_zone_movable(int nid, int zone_type, unsigned long node_start_pfn,
                                        unsigned long node_end_pfn, unsigned long* zone_start_pfn,
                                        unsigned long* zone_end_pfn) {
  if (!zone_movable_pfn[nid]) return;
  if (zone_type == ZONE_MOVABLE) {
    *zone_start_pfn = zone_movable_pfn[nid];
    *zone_end_pfn = min(node_end_pfn, arch_zone_highest_possible_pfn[movable_zone]);
  } else if (!mirrored_kernelcore && *zone_start_pfn < zone_movable_pfn[nid] &&
             *zone_end_pfn > zone_movable_pfn[nid]) {
    *zone_end_pfn = zone_movable_pfn[nid];
  } else if (*zone_start_pfn >= zone_movable_pfn[nid]) {
    *zone_start_pfn = *zone_end_pfn;
  }
  (void)node_start_pfn;
}

unsigned long zone_spanned_pages_in_node(int nid, int zone_type, unsigned long node_start_pfn,
                                         unsigned long node_end_pfn, unsigned long* zone_start_pfn,
                                         unsigned long* zone_end_pfn) {
  if (!node_start_pfn && !node_end_pfn) return 0;
  *zone_start_pfn = arch_zone_lowest_possible_pfn[zone_type];
  *zone_end_pfn = arch_zone_highest_possible_pfn[zone_type];
  adjust_zone_range_for_zone_movable(nid, zone_type, node_start_pfn, node_end_pfn, zone_start_pfn, zone_end_pfn);
  if (*zone_end_pfn < node_start_pfn || *zone_start_pfn > node_end_pfn) return 0;
  *zone_end_pfn = min(*zone_end_pfn, node_end_pfn);
  *zone_start_pfn = max(*zone_start_pfn, node_start_pfn);
  return *zone_end_pfn - *zone_start_pfn;
}

void calculate_node_totalpages(pglist_data* pgdat, unsigned long node_start_pfn, unsigned long node_end_pfn) {
  unsigned long realtotalpages = 0, totalpages = 0;
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    zone* z = pgdat->node_zones + i;
    unsigned long zone_start_pfn = 0, zone_end_pfn = 0;
    unsigned long size =
        zone_spanned_pages_in_node(pgdat->node_id, i, node_start_pfn, node_end_pfn, &zone_start_pfn, &zone_end_pfn);
    unsigned long real_size = size ? size - __absent_pages_in_range(pgdat->node_id, zone_start_pfn, zone_end_pfn) : 0;
    z->start_pfn = size ? zone_start_pfn : 0;
    z->spanned_pages = size;
    z->present_pages = real_size;
    totalpages += size;
    realtotalpages += real_size;
  }
  pgdat->node_spanned_pages = totalpages;
  pgdat->node_present_pages = realtotalpages;
  pr_debug("On node %d totalpages: %lu\n", pgdat->node_id, realtotalpages);
}

unsigned long calc_memmap_size(unsigned long spanned_pages, unsigned long present_pages) {
  unsigned long pages = spanned_pages;
  if (spanned_pages > present_pages + (present_pages >> 4)) pages = present_pages;
  return PAGE_ALIGN(pages * sizeof(page)) >> PAGE_SHIFT;
}

void free_area_init_core(pglist_data* pgdat) {
  int nid = pgdat->node_id;
  init_waitqueue_head(&pgdat->kswapd_wait);
  init_waitqueue_head(&pgdat->pfmemalloc_wait);
  spin_lock_init(&pgdat->lru_lock);
  lruvec_init(node_lruvec(pgdat));
  for (int j = 0; j < MAX_NR_ZONES; j++) {
    zone* z = pgdat->node_zones + j;
    unsigned long size = z->spanned_pages, freesize = z->present_pages;
    unsigned long memmap_pages = calc_memmap_size(size, freesize);
    if (freesize >= memmap_pages) {
      freesize -= memmap_pages;
      if (memmap_pages) pr_debug("  %s zone: %lu pages used for memmap\n", zone_names[j], memmap_pages);
    } else {
      pr_warn("  %s zone: %lu pages exceeds freesize %lu\n", zone_names[j], memmap_pages, freesize);
    }
    if (j == 0 && freesize > dma_reserve) {
      freesize -= dma_reserve;
      pr_debug("  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
    }
    nr_kernel_pages += freesize;
    nr_all_pages += freesize;
    z->managed_pages = freesize;
    z->name = zone_names[j];
    z->pgdat = pgdat;
    spin_lock_init(&z->lock);
    z->pageset = boot_pageset.ptr();
    if (size) pr_debug("  %s zone: %lu pages, LIFO batch:%u\n", zone_names[j], z->present_pages,
                       static_cast<unsigned>(zone_batchsize(z->present_pages)));
    if (!size) continue;
    init_currently_empty_zone(z, z->start_pfn, size);
    memmap_init_zone(size, nid, static_cast<unsigned long>(j), z->start_pfn, MEMMAP_EARLY);
  }
}

}  // namespace

void init_currently_empty_zone(zone* z, unsigned long start_pfn, unsigned long) {
  z->pgdat->nr_zones = zone_idx(z) + 1;
  z->start_pfn = start_pfn;
  for (unsigned order = 0; order < MAX_ORDER; order++) {
    for (list_head& l : z->free_area[order].free_list) INIT_LIST_HEAD(&l);
    z->free_area[order].nr_free = 0;
  }
  z->initialized = 1;
}

void memmap_init_zone(unsigned long size, int nid, unsigned long zone_nr, unsigned long start_pfn, int context) {
  unsigned long end_pfn = start_pfn + size;
  if (highest_memmap_pfn < end_pfn - 1) highest_memmap_pfn = end_pfn - 1;
  for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
    if (context == MEMMAP_EARLY && !pfn_valid(pfn)) {
      // Skip the rest of a section without records.
      pfn = (pfn | (PAGES_PER_SECTION - 1));
      continue;
    }
    page* p = pfn_to_page(pfn);
    set_page_links(p, static_cast<int>(zone_nr), nid, pfn);
    init_page_count(p);
    page_mapcount_reset(p);
    INIT_LIST_HEAD(&p->lru);
    if (!(pfn & (pageblock_nr_pages - 1))) set_pageblock_migratetype(p, MIGRATE_MOVABLE);
  }
}

void reserve_bootmem_region(phys_addr_t start, phys_addr_t end) {
  unsigned long start_pfn = start >> PAGE_SHIFT, end_pfn = PAGE_ALIGN(end) >> PAGE_SHIFT;
  for (; start_pfn < end_pfn; start_pfn++) {
    if (!pfn_valid(start_pfn)) continue;
    page* p = pfn_to_page(start_pfn);
    INIT_LIST_HEAD(&p->lru);
    SetPageReserved(p);
  }
}

void free_area_init_node(int nid, unsigned long*, unsigned long node_start_pfn, unsigned long*) {
  pglist_data* pgdat = NODE_DATA(nid);
  WARN_ON(pgdat->nr_zones || pgdat->kswapd_classzone_idx);
  pgdat->node_id = nid;
  pgdat->node_start_pfn = node_start_pfn;
  pgdat->per_cpu_nodestats = nullptr;
  unsigned long start_pfn = 0, end_pfn = 0;
  get_pfn_range_for_nid(nid, &start_pfn, &end_pfn);
  pr_info("Initmem setup node %d [mem %#018Lx-%#018Lx]\n", nid, static_cast<u64>(start_pfn) << PAGE_SHIFT,
          end_pfn ? (static_cast<u64>(end_pfn) << PAGE_SHIFT) - 1 : 0);
  calculate_node_totalpages(pgdat, start_pfn, end_pfn);
  free_area_init_core(pgdat);
}

void free_area_init(unsigned long* zones_size) { free_area_init_node(0, zones_size, 0, nullptr); }

void free_area_init_nodes(unsigned long* max_zone_pfn) {
  memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
  memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));
  memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
  arch_zone_lowest_possible_pfn[ZONE_NORMAL] = find_min_pfn_with_active_regions();
  arch_zone_highest_possible_pfn[ZONE_NORMAL] = max(max_zone_pfn[ZONE_NORMAL], arch_zone_lowest_possible_pfn[ZONE_NORMAL]);
  find_zone_movable_pfns_for_nodes();

  pr_info("Zone ranges:\n");
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    if (i == ZONE_MOVABLE) continue;
    pr_info("  %-8s ", zone_names[i]);
    if (arch_zone_lowest_possible_pfn[i] == arch_zone_highest_possible_pfn[i])
      pr_cont("empty\n");
    else
      pr_cont("[mem %#018Lx-%#018Lx]\n", static_cast<u64>(arch_zone_lowest_possible_pfn[i]) << PAGE_SHIFT,
              (static_cast<u64>(arch_zone_highest_possible_pfn[i]) << PAGE_SHIFT) - 1);
  }
  pr_info("Movable zone start for each node\n");
  for (int i = 0; i < MAX_NUMNODES; i++)
    if (zone_movable_pfn[i]) pr_info("  Node %d: %#018Lx\n", i, static_cast<u64>(zone_movable_pfn[i]) << PAGE_SHIFT);

  pr_info("Early memory node ranges\n");
  unsigned long start_pfn, end_pfn;
  int i, nid;
  for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid)
    pr_info("  node %3d: [mem %#018Lx-%#018Lx]\n", nid, static_cast<u64>(start_pfn) << PAGE_SHIFT,
            (static_cast<u64>(end_pfn) << PAGE_SHIFT) - 1);

  free_area_init_node(0, nullptr, find_min_pfn_for_node(0), nullptr);
}

// "kernelcore=" and "movablecore=": a size, or "mirror" for kernelcore.
namespace {

int cmdline_parse_core(char* p, unsigned long* core) {
  if (!p) return -EINVAL;
  unsigned long long coremem = memparse(p, &p);
  u64 pages = coremem >> PAGE_SHIFT;
  WARN_ON(pages > 0xfffffffful);
  *core = static_cast<unsigned long>(pages);
  return 0;
}

}  // namespace

int cmdline_parse_kernelcore(char* p) {
  if (p && !strcmp(p, "mirror")) {
    mirrored_kernelcore = true;
    return 0;
  }
  return cmdline_parse_core(p, &required_kernelcore);
}

int cmdline_parse_movablecore(char* p) { return cmdline_parse_core(p, &required_movablecore); }

void page_alloc_init() {
  int ret = cpuhp_setup_state_nocalls(CPUHP_PAGE_ALLOC_DEAD, "mm/page_alloc:dead", nullptr,
                                      [](unsigned cpu) { return page_alloc_cpu_dead(cpu); });
  WARN_ON(ret < 0);
}

void page_alloc_init_late() {
  zone* z;
  for_each_populated_zone(z) set_zone_contiguous(z);
}

// ---- The summary line ----

extern "C" char __executable_start[], etext[], edata[], end[];

void mem_init_print_info(const char* str) {
  unsigned long physpages = 0;
  pglist_data* pgdat;
  for_each_online_pgdat(pgdat) physpages += pgdat->node_present_pages;
  // The host link gives the text, data and zero-initialised ends; the image keeps no
  // separate read-only or start-up sections.
  unsigned long codesize = static_cast<unsigned long>(etext - __executable_start);
  unsigned long datasize = static_cast<unsigned long>(edata - etext);
  unsigned long bss_size = static_cast<unsigned long>(end - edata);
  unsigned long rosize = 0, init_data_size = 0, init_code_size = 0;
  pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, "
          "%luK reserved, %luK cma-reserved%s%s)\n",
          K(global_page_state(NR_FREE_PAGES)), K(physpages), codesize >> 10, datasize >> 10, rosize >> 10,
          (init_data_size + init_code_size) >> 10, bss_size >> 10, K(physpages - totalram_pages - totalcma_pages),
          K(totalcma_pages), str ? ", " : "", str ? str : "");
}

// ---- Boot-time hash tables ----

void* alloc_large_system_hash(const char* tablename, unsigned long bucketsize, unsigned long numentries,
                              int scale, int flags, unsigned* _hash_shift, unsigned* _hash_mask,
                              unsigned long low_limit, unsigned long high_limit) {
  u64 numentries64 = numentries;
  if (!numentries64) {
    numentries64 = nr_kernel_pages;
    numentries64 = (numentries64 + 255) & ~255ull;  // whole megabytes
    if (scale > static_cast<int>(PAGE_SHIFT))
      numentries64 >>= (scale - PAGE_SHIFT);
    else
      numentries64 <<= (PAGE_SHIFT - static_cast<unsigned>(scale));
    if (flags & HASH_SMALL) {
      if (!(numentries64 >> *_hash_shift)) {
        numentries64 = 1ull << *_hash_shift;
        WARN_ON(!(flags & HASH_EARLY));
      }
    } else if (numentries64 * bucketsize < PAGE_SIZE) {
      numentries64 = PAGE_SIZE / bucketsize;
    }
  }
  u64 pow = 1;
  while (pow < numentries64) pow <<= 1;
  numentries64 = pow;
  u64 max64 = high_limit;
  if (!max64) max64 = ((static_cast<u64>(nr_all_pages) << PAGE_SHIFT) / 16) / bucketsize;
  max64 = min<u64>(max64, 0x80000000ull);
  numentries64 = max<u64>(numentries64, low_limit);
  numentries64 = min(numentries64, max64);

  unsigned log2qty = numentries64 ? static_cast<unsigned>(63 - __builtin_clzll(numentries64)) : 0;
  void* table = nullptr;
  u64 size;
  do {
    size = static_cast<u64>(bucketsize) << log2qty;
    if (flags & HASH_EARLY)
      table = __alloc_bootmem_nopanic(static_cast<unsigned long>(size), 64, 16ul << 20);
    else if (get_order(static_cast<unsigned long>(size)) < MAX_ORDER)
      table = alloc_pages_exact(static_cast<size_t>(size), GFP_ATOMIC);
  } while (!table && size > PAGE_SIZE && --log2qty);
  if (!table) panic("Failed to allocate %s hash table\n", tablename);
  pr_info("%s hash table entries: %ld (order: %d, %lu bytes)\n", tablename, 1l << log2qty,
          static_cast<int>(__fls(static_cast<unsigned long>(size))) - static_cast<int>(PAGE_SHIFT), static_cast<unsigned long>(size));
  if (_hash_shift) *_hash_shift = log2qty;
  if (_hash_mask) *_hash_mask = (1u << log2qty) - 1;
  return table;
}

}  // namespace krevo
