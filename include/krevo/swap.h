// Page reclaim as the page allocator calls it (interim: reclaim and the reclaim thread
// free nothing; tests script what reclaim reports).
#pragma once
#include <krevo/types.h>

namespace krevo {

struct zone;
struct zonelist;
struct pglist_data;
struct nodemask_t;
struct page;
struct vm_area_struct;
struct kvec;
struct list_head;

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
// LRU lists: the kinds, in their order.
enum lru_list : int { LRU_INACTIVE_ANON, LRU_ACTIVE_ANON, LRU_INACTIVE_FILE, LRU_ACTIVE_FILE, LRU_UNEVICTABLE,
                      NR_LRU_LISTS };
constexpr int LRU_BASE = 0, LRU_ACTIVE = 1, LRU_FILE = 2;
// Queues a page for an LRU list (the batch holds a reference until it is drained).
void lru_cache_add(page* pg);
void lru_cache_add_file(page* pg);
void lru_cache_add_anon(page* pg);
void __lru_cache_add(page* pg);
void lru_cache_add_active_or_unevictable(page* pg, vm_area_struct* vma);
void add_page_to_unevictable_list(page* pg);
// Aging: the two-touch promotion, activation, rotation and deactivation hints.
void mark_page_accessed(page* pg);
void activate_page(page* pg);
void rotate_reclaimable_page(page* pg);
void deactivate_file_page(page* pg);
void deactivate_page(page* pg);
// Draining the per-CPU vectors: this CPU's, one (also a dead) CPU's, every online CPU's.
void lru_add_drain();
void lru_add_drain_cpu(int cpu);
void lru_add_drain_all();
// Releasing references: pages whose count reaches zero leave their list and are freed.
void release_pages(page** pages, int nr, bool cold);
void put_pages_list(list_head* pages);
void __put_page(page* pg);
// Kernel buffers of whole pages: the segments done.
int get_kernel_pages(const kvec* kiov, int nr_segs, int write, page** pages);
int get_kernel_page(unsigned long start, int write, page** pages);
int lru_init();
void swap_setup();
extern int page_cluster;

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
