// Memory nodes, zones, free areas, per-CPU page lists and the memory sections.
//
// One node (node 0, `contig_page_data`) with the zones "Normal" and "Movable". Frames
// map to page records through 128 sections of 65536 frames; a page block is 1024 frames
// and carries a migrate type.
#pragma once
#include <krevo/list.h>
#include <krevo/mm_types.h>
#include <krevo/nodemask.h>
#include <krevo/percpu.h>
#include <krevo/smp.h>
#include <krevo/spinlock.h>
#include <krevo/types.h>
#include <krevo/vmstat.h>
#include <krevo/wait.h>

namespace krevo {

struct task_struct;
struct bootmem_data;

constexpr unsigned MAX_ORDER = 11;
constexpr unsigned pageblock_order = 10;
constexpr unsigned long pageblock_nr_pages = 1ul << pageblock_order;

// Migrate types; the first three have per-CPU lists.
enum migratetype : int {
  MIGRATE_UNMOVABLE,
  MIGRATE_MOVABLE,
  MIGRATE_RECLAIMABLE,
  MIGRATE_HIGHATOMIC,
  MIGRATE_TYPES,
  MIGRATE_PCPTYPES = MIGRATE_HIGHATOMIC,
};
extern const char* const migratetype_names[MIGRATE_TYPES];
extern int page_group_by_mobility_disabled;

enum zone_type : int { ZONE_NORMAL, ZONE_MOVABLE, MAX_NR_ZONES };
extern const char* const zone_names[MAX_NR_ZONES];

enum zone_watermarks : int { WMARK_MIN, WMARK_LOW, WMARK_HIGH, NR_WMARK };

struct free_area {
  list_head free_list[MIGRATE_TYPES];
  unsigned long nr_free;
};

struct per_cpu_pages {
  int count;  // pages on the lists
  int high;   // drain threshold
  int batch;  // pages moved per refill or drain
  list_head lists[MIGRATE_PCPTYPES];
};

struct per_cpu_pageset {
  per_cpu_pages pcp;
  s8 stat_threshold;
  s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
};

struct pglist_data;

struct zone {
  unsigned long watermark[NR_WMARK];
  unsigned long reserved_highatomic;
  long lowmem_reserve[MAX_NR_ZONES];
  pglist_data* pgdat;
  per_cpu_pageset* pageset;  // per-CPU area
  unsigned long start_pfn;
  unsigned long managed_pages;
  unsigned long spanned_pages;
  unsigned long present_pages;
  const char* name;
  int initialized;

  alignas(64) struct free_area free_area[MAX_ORDER];
  unsigned long flags;
  spinlock_t lock;

  alignas(64) unsigned long percpu_drift_mark;
  bool contiguous;

  alignas(64) atomic_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
};

struct zoneref {
  struct zone* zone;
  int zone_idx;
};

constexpr int MAX_ZONES_PER_ZONELIST = MAX_NUMNODES * MAX_NR_ZONES;
struct zonelist {
  zoneref _zonerefs[MAX_ZONES_PER_ZONELIST + 1];
};

struct lruvec {
  list_head lists[5];
  unsigned long reclaim_stat[4];
  atomic_t inactive_age;
  pglist_data* pgdat;
};

struct pglist_data {
  zone node_zones[MAX_NR_ZONES];
  zonelist node_zonelists[1];
  int nr_zones;
  bootmem_data* bdata;
  unsigned long node_start_pfn;
  unsigned long node_present_pages;
  unsigned long node_spanned_pages;
  int node_id;
  wait_queue_head_t kswapd_wait;
  wait_queue_head_t pfmemalloc_wait;
  task_struct* kswapd;
  int kswapd_order;
  int kswapd_classzone_idx;
  unsigned long totalreserve_pages;

  alignas(64) spinlock_t lru_lock;
  struct lruvec lruvec;
  unsigned int inactive_ratio;
  unsigned long flags;

  alignas(64) per_cpu_nodestat* per_cpu_nodestats;  // per-CPU area
  atomic_t vm_stat[NR_VM_NODE_STAT_ITEMS];
};
using pg_data_t = pglist_data;

extern pglist_data contig_page_data;
#define NODE_DATA(nid) (&::krevo::contig_page_data)

inline pglist_data* first_online_pgdat() { return &contig_page_data; }
inline pglist_data* next_online_pgdat(pglist_data*) { return nullptr; }
// The next zone of the node, or the first of the next node, or null.
zone* next_zone(zone* z);
#define for_each_online_pgdat(pgdat) \
  for (pgdat = ::krevo::first_online_pgdat(); pgdat; pgdat = ::krevo::next_online_pgdat(pgdat))
#define for_each_zone(z) \
  for (z = ::krevo::contig_page_data.node_zones; z; z = ::krevo::next_zone(z))
#define for_each_populated_zone(z) \
  for_each_zone(z) if (!::krevo::populated_zone(z)) {} else

inline int zone_idx(const zone* z) { return static_cast<int>(z - z->pgdat->node_zones); }
inline int zone_to_nid(const zone*) { return 0; }
inline bool populated_zone(const zone* z) { return z->present_pages != 0; }
inline bool managed_zone(const zone* z) { return z->managed_pages != 0; }
inline unsigned long zone_end_pfn(const zone* z) { return z->start_pfn + z->spanned_pages; }
inline bool zone_spans_pfn(const zone* z, unsigned long pfn) {
  return z->start_pfn <= pfn && pfn < zone_end_pfn(z);
}
inline bool zone_is_empty(const zone* z) { return z->spanned_pages == 0; }
inline unsigned long min_wmark_pages(const zone* z) { return z->watermark[WMARK_MIN]; }
inline unsigned long low_wmark_pages(const zone* z) { return z->watermark[WMARK_LOW]; }
inline unsigned long high_wmark_pages(const zone* z) { return z->watermark[WMARK_HIGH]; }
// A CPU's set of the zone: the boot sets until the per-CPU sets are installed.
DECLARE_PER_CPU(per_cpu_pageset, boot_pageset);
inline per_cpu_pageset* zone_pageset(const zone* z, unsigned cpu) {
  if (z->pageset == &boot_pageset.on(0)) return &boot_pageset.on(cpu);
  return __per_cpu_ptr(z->pageset, cpu);
}
inline per_cpu_pageset* this_zone_pageset(const zone* z) { return zone_pageset(z, smp_processor_id()); }
inline lruvec* node_lruvec(pglist_data* pgdat) { return &pgdat->lruvec; }

// Zone lists.
inline zone* zonelist_zone(zoneref* z) { return z->zone; }
inline int zonelist_zone_idx(zoneref* z) { return z->zone_idx; }
// The first entry at or after z whose zone index is at most highest_zoneidx (and whose
// node is in nodes, when given); the terminator when none is.
zoneref* __next_zones_zonelist(zoneref* z, int highest_zoneidx, const nodemask_t* nodes);
inline zoneref* next_zones_zonelist(zoneref* z, int highest_zoneidx, const nodemask_t* nodes) {
  if (!nodes && z->zone_idx <= highest_zoneidx) return z;
  return __next_zones_zonelist(z, highest_zoneidx, nodes);
}
inline zoneref* first_zones_zonelist(zonelist* zl, int highest_zoneidx, const nodemask_t* nodes) {
  return next_zones_zonelist(zl->_zonerefs, highest_zoneidx, nodes);
}
#define for_each_zone_zonelist_nodemask(zn, zr, zlist, highidx, nodemask)                    \
  for (zr = ::krevo::first_zones_zonelist(zlist, highidx, nodemask),                         \
      zn = ::krevo::zonelist_zone(zr);                                                         \
       zn; zr = ::krevo::next_zones_zonelist(zr + 1, highidx, nodemask), zn = ::krevo::zonelist_zone(zr))
#define for_each_zone_zonelist(zn, zr, zlist, highidx) \
  for_each_zone_zonelist_nodemask(zn, zr, zlist, highidx, nullptr)

void lruvec_init(lruvec* lv);

// Memory sections.
constexpr unsigned SECTION_SIZE_BITS = 28;
constexpr unsigned PFN_SECTION_SHIFT = SECTION_SIZE_BITS - 12;
constexpr unsigned long PAGES_PER_SECTION = 1ul << PFN_SECTION_SHIFT;
constexpr unsigned long PAGE_SECTION_MASK = ~(PAGES_PER_SECTION - 1);
constexpr unsigned NR_MEM_SECTIONS = 128;
constexpr unsigned long MAX_PHYSMEM_PFN = NR_MEM_SECTIONS * PAGES_PER_SECTION;
static_assert(MAX_PHYSMEM_PFN == 0x800000);
constexpr unsigned long SECTION_MARKED_PRESENT = 1ul << 0;
constexpr unsigned long SECTION_HAS_MEM_MAP = 1ul << 1;
constexpr unsigned long SECTION_MAP_MASK = ~3ul;
constexpr unsigned SECTION_NID_SHIFT = 2;
constexpr unsigned long SECTION_BLOCKFLAGS_BITS = (PAGES_PER_SECTION / pageblock_nr_pages) * 4;

struct mem_section {
  unsigned long section_mem_map;
  unsigned long* pageblock_flags;
};
static_assert(sizeof(mem_section) == 8);
extern mem_section mem_section_[NR_MEM_SECTIONS];

constexpr unsigned long pfn_to_section_nr(unsigned long pfn) { return pfn >> PFN_SECTION_SHIFT; }
constexpr unsigned long section_nr_to_pfn(unsigned long sec) { return sec << PFN_SECTION_SHIFT; }
inline mem_section* __nr_to_section(unsigned long nr) {
  return nr < NR_MEM_SECTIONS ? &mem_section_[nr] : nullptr;
}
inline mem_section* __pfn_to_section(unsigned long pfn) { return __nr_to_section(pfn_to_section_nr(pfn)); }
inline unsigned long __section_nr(const mem_section* ms) { return static_cast<unsigned long>(ms - mem_section_); }
inline page* __section_mem_map_addr(const mem_section* ms) {
  return reinterpret_cast<page*>(ms->section_mem_map & SECTION_MAP_MASK);
}
inline bool present_section(const mem_section* ms) { return ms && (ms->section_mem_map & SECTION_MARKED_PRESENT); }
inline bool valid_section(const mem_section* ms) { return ms && (ms->section_mem_map & SECTION_HAS_MEM_MAP); }
inline bool present_section_nr(unsigned long nr) { return present_section(__nr_to_section(nr)); }
inline bool valid_section_nr(unsigned long nr) { return valid_section(__nr_to_section(nr)); }
inline bool pfn_valid(unsigned long pfn) {
  return pfn_to_section_nr(pfn) < NR_MEM_SECTIONS && valid_section(__pfn_to_section(pfn));
}
inline bool pfn_present(unsigned long pfn) {
  return pfn_to_section_nr(pfn) < NR_MEM_SECTIONS && present_section(__pfn_to_section(pfn));
}

// Section set-up at start-up.
void memory_present(int nid, unsigned long start, unsigned long end);
void sparse_memory_present_with_active_regions(int nid);
void mminit_validate_memmodel_limits(unsigned long* start_pfn, unsigned long* end_pfn);
void sparse_init();
page* sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum);
unsigned long usemap_size();
unsigned long node_memmap_size_bytes(int nid, unsigned long start_pfn, unsigned long end_pfn);
void vmemmap_populate_print_last();

// The free-area report; with this filter bit only the nodes the task may use.
constexpr unsigned SHOW_MEM_FILTER_NODES = 1;
void show_free_areas(unsigned int filter);
bool skip_free_areas_node(unsigned int flags, int nid);

}  // namespace krevo
