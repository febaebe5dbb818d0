// Allocation flags (25 bits defined, mask 0x1ffffff).
#pragma once
#include <krevo/types.h>

namespace krevo {

constexpr gfp_t __GFP_DMA = 0x01u, __GFP_HIGHMEM = 0x02u, __GFP_DMA32 = 0x04u,
                __GFP_MOVABLE = 0x08u, __GFP_RECLAIMABLE = 0x10u, __GFP_HIGH = 0x20u,
                __GFP_IO = 0x40u, __GFP_FS = 0x80u, __GFP_COLD = 0x100u,
                __GFP_NOWARN = 0x200u, __GFP_REPEAT = 0x400u, __GFP_NOFAIL = 0x800u,
                __GFP_NORETRY = 0x1000u, __GFP_MEMALLOC = 0x2000u, __GFP_COMP = 0x4000u,
                __GFP_ZERO = 0x8000u, __GFP_NOMEMALLOC = 0x10000u, __GFP_HARDWALL = 0x20000u,
                __GFP_THISNODE = 0x40000u, __GFP_ATOMIC = 0x80000u, __GFP_ACCOUNT = 0x100000u,
                __GFP_NOTRACK = 0x200000u, __GFP_DIRECT_RECLAIM = 0x400000u,
                __GFP_WRITE = 0x800000u, __GFP_KSWAPD_RECLAIM = 0x1000000u;
constexpr gfp_t __GFP_RECLAIM = __GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM;
constexpr gfp_t GFP_ATOMIC = __GFP_HIGH | __GFP_ATOMIC | __GFP_KSWAPD_RECLAIM;
constexpr gfp_t GFP_KERNEL = __GFP_RECLAIM | __GFP_IO | __GFP_FS;
constexpr gfp_t GFP_KERNEL_ACCOUNT = GFP_KERNEL | __GFP_ACCOUNT;
constexpr gfp_t GFP_NOWAIT = __GFP_KSWAPD_RECLAIM;
constexpr gfp_t GFP_NOIO = __GFP_RECLAIM;
constexpr gfp_t GFP_NOFS = __GFP_RECLAIM | __GFP_IO;
constexpr gfp_t GFP_TEMPORARY = __GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_RECLAIMABLE;
constexpr gfp_t GFP_USER = __GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_HARDWALL;
constexpr gfp_t GFP_DMA = __GFP_DMA, GFP_DMA32 = __GFP_DMA32;
constexpr gfp_t GFP_HIGHUSER = GFP_USER | __GFP_HIGHMEM;
constexpr gfp_t GFP_HIGHUSER_MOVABLE = GFP_HIGHUSER | __GFP_MOVABLE;
static_assert(GFP_KERNEL == 0x14000C0u && GFP_ATOMIC == 0x1080020u && GFP_NOFS == 0x1400040u &&
              GFP_TEMPORARY == 0x14000D0u && GFP_HIGHUSER_MOVABLE == 0x14200CAu);

constexpr gfp_t __GFP_BITS_MASK = 0x1ffffffu;
constexpr gfp_t GFP_ZONEMASK = __GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32 | __GFP_MOVABLE;
constexpr gfp_t GFP_MOVABLE_MASK = __GFP_RECLAIMABLE | __GFP_MOVABLE;
constexpr unsigned GFP_MOVABLE_SHIFT = 3;
// Lacks reclaim, I/O and file-system bits until the first kernel thread widens it.
constexpr gfp_t GFP_BOOT_MASK = __GFP_BITS_MASK & ~(__GFP_RECLAIM | __GFP_IO | __GFP_FS);
static_assert(GFP_BOOT_MASK == 0xbfff3fu);
extern gfp_t gfp_allowed_mask;

inline bool gfpflags_allow_blocking(gfp_t f) { return (f & __GFP_DIRECT_RECLAIM) != 0; }

// The highest zone an allocation may use: only highmem with movable reaches "Movable".
inline int gfp_zone(gfp_t f) { return (0x400 >> (f & GFP_ZONEMASK)) & 1; }
// The migrate type an allocation asks for ("Unmovable" while mobility grouping is off).
int gfpflags_to_migratetype(gfp_t f);

// Suspend narrows the allowed flags (no I/O, no file systems) and puts them back.
void pm_restrict_gfp_mask();
void pm_restore_gfp_mask();
bool pm_suspended_storage();

}  // namespace krevo

namespace krevo {

struct page;
struct zonelist;
struct nodemask_t;
struct list_head;

// Blocks of 2^order physically contiguous pages (order 0 to 10), by page record (null
// when none is to be had); the pages carry one reference.
page* __alloc_pages_nodemask(gfp_t gfp, unsigned order, zonelist* zl, const nodemask_t* nodes);
zonelist* node_zonelist(int nid, gfp_t gfp);
inline page* __alloc_pages(gfp_t gfp, unsigned order, zonelist* zl) {
  return __alloc_pages_nodemask(gfp, order, zl, nullptr);
}
inline page* alloc_pages(gfp_t gfp, unsigned order) {
  return __alloc_pages(gfp, order, node_zonelist(0, gfp));
}
inline page* alloc_page(gfp_t gfp) { return alloc_pages(gfp, 0); }
inline page* alloc_pages_node(int nid, gfp_t gfp, unsigned order) {
  return __alloc_pages(gfp, order, node_zonelist(nid, gfp));
}
void __free_pages(page* p, unsigned order);
inline void __free_page(page* p) { __free_pages(p, 0); }
void free_hot_cold_page(page* p, bool cold);
void free_hot_cold_page_list(list_head* list, bool cold);

// The same by kernel address (0 when none); free_pages ignores address 0.
unsigned long __get_free_pages(gfp_t gfp, unsigned order);
unsigned long get_zeroed_page(gfp_t gfp);
inline unsigned long __get_free_page(gfp_t gfp) { return __get_free_pages(gfp, 0); }
void free_pages(unsigned long addr, unsigned order);
inline void free_page(unsigned long addr) { free_pages(addr, 0); }

struct zone;
// Empties this CPU's (or a given CPU's, or every CPU's) per-CPU lists of the zone (null:
// every populated zone) into the buddy lists.
void drain_local_pages(zone* z);
void drain_pages(unsigned cpu);
void drain_all_pages(zone* z);
int page_alloc_cpu_dead(unsigned cpu);

bool gfp_pfmemalloc_allowed(gfp_t gfp);
void page_alloc_init();
void page_alloc_init_late();

}  // namespace krevo
