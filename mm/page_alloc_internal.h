// What the page allocator's files share: allocation modes and context, the block free
// paths, and the calls of services that are not here yet.
#pragma once
#include <krevo/mm.h>
#include <krevo/preempt.h>
#include <krevo/sched.h>

namespace krevo {

// Internal allocation modes: the low two bits choose the watermark.
constexpr unsigned ALLOC_WMARK_MIN = WMARK_MIN, ALLOC_WMARK_LOW = WMARK_LOW, ALLOC_WMARK_HIGH = WMARK_HIGH;
constexpr unsigned ALLOC_NO_WATERMARKS = 0x04, ALLOC_WMARK_MASK = ALLOC_NO_WATERMARKS - 1;
constexpr unsigned ALLOC_HARDER = 0x10, ALLOC_HIGH = 0x20, ALLOC_CPUSET = 0x40;
// Orders above this are costly: they give up early.
constexpr unsigned PAGE_ALLOC_COSTLY_ORDER = 3;

struct alloc_context {
  zonelist* zonelist_;
  const nodemask_t* nodemask;
  zoneref* preferred_zoneref;
  int migratetype;
  int high_zoneidx;
  bool spread_dirty_pages;
};

void __free_pages_ok(page* p, unsigned order);
void __free_one_page(page* p, unsigned long pfn, zone* z, unsigned order, int migratetype);
void free_pcppages_bulk(zone* z, int count, per_cpu_pages* pcp);
void drain_pages_zone(unsigned cpu, zone* z);
void bad_page(page* p, const char* reason, unsigned long bad_flags);
// Bad-page reports come in bursts of 60 a minute; the rest are counted and the count is
// reported when the next burst starts.
struct bad_page_ratelimit {
  unsigned long resume;
  unsigned long nr_shown;
  unsigned long nr_unshown;
};
extern bad_page_ratelimit bad_page_state;
int move_freepages(zone* z, page* start_page, page* end_page, int migratetype);
int move_freepages_block(zone* z, page* p, int migratetype);
int find_suitable_fallback(free_area* area, unsigned order, int migratetype, bool only_stealable, bool* can_steal);
bool unreserve_highatomic_pageblock(const alloc_context* ac, bool force);
page* get_page_from_freelist(gfp_t gfp, unsigned order, unsigned alloc_flags, const alloc_context* ac);
bool __zone_watermark_ok(zone* z, unsigned order, unsigned long mark, int classzone_idx, unsigned alloc_flags,
                         long free_pages);
bool zone_watermark_ok(zone* z, unsigned order, unsigned long mark, int classzone_idx, unsigned alloc_flags);
bool zone_watermark_ok_safe(zone* z, unsigned order, unsigned long mark, int classzone_idx);
void warn_alloc(gfp_t gfp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Dumps a page record with the reason it is dumped.
void dump_page_badflags(page* p, const char* reason, unsigned long badflags);

// Services of subsystems that are not here yet, with the least they must do now.
inline bool rt_task(const task_struct*) { return false; }  // no priorities yet
constexpr int BLK_RW_ASYNC = 0;
inline void congestion_wait(int, long) { schedule(); }
inline bool node_dirty_ok(pglist_data*) { return true; }  // no dirty limits yet
inline void print_modules() {}                              // no modules yet
void show_swap_cache_info();

}  // namespace krevo
