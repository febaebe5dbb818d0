// Page reclaim as the page allocator calls it (interim: reclaim and the reclaim thread
// free nothing; tests script what reclaim reports).
#pragma once
#include <krevo/types.h>

namespace krevo {

struct zone;
struct zonelist;
struct pglist_data;
struct nodemask_t;

// Swap pages free and in all (no swap areas yet: both 0).
extern long nr_swap_pages, total_swap_pages;

struct reclaim_state {
  unsigned long reclaimed_slab;
};

// Direct reclaim: pages reclaimed.
unsigned long try_to_free_pages(zonelist* zl, int order, gfp_t gfp, const nodemask_t* nodes);
// Wakes the node's reclaim thread for the zone.
void wakeup_kswapd(zone* z, int order, int classzone_idx);
// Pages of the zone that reclaim could free.
unsigned long zone_reclaimable_pages(zone* z);
// Whether reclaim still makes progress on the node.
bool pgdat_reclaimable(pglist_data* pgdat);
// Whether the running task is the node's reclaim thread.
bool current_is_kswapd();
// Moves a dead CPU's LRU page vectors onto the lists.
void lru_add_drain_cpu(int cpu);

// What the interim reclaim reports, for tests: null hooks report nothing reclaimed,
// nothing reclaimable.
struct reclaim_script {
  unsigned long (*free_pages)(int order, gfp_t gfp);
  unsigned long (*reclaimable)(zone* z);
  unsigned long direct_calls;  // direct reclaim passes made
  unsigned long kswapd_wakeups;
};
extern reclaim_script interim_reclaim;

}  // namespace krevo
