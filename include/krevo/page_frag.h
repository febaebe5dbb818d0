// Services built on the buddy allocator: byte-sized fragments carved from a cached
// block, allocations of an exact number of pages, splitting a block into single pages,
// managed-page accounting, returning reserved ranges at the end of start-up, and queries
// and operations on free blocks and page blocks.
#pragma once
#include <krevo/types.h>

namespace krevo {

struct page;
struct zone;

// A fragment cache: one per user, serialised by its owner. Fragments are carved downward
// from the end of the current block; the block's reference count is `pagecnt_bias` plus
// the fragments handed out and not yet freed.
struct page_frag_cache {
  void* va;
  u16 offset;
  u16 size;
  unsigned int pagecnt_bias;
  bool pfmemalloc;
};

constexpr unsigned PAGE_FRAG_CACHE_MAX_ORDER = 3;
constexpr unsigned PAGE_FRAG_CACHE_MAX_SIZE = 4096u << PAGE_FRAG_CACHE_MAX_ORDER;

// size bytes inside the cache's block, or null (also for a request larger than a block).
void* page_frag_alloc(page_frag_cache* nc, unsigned int fragsz, gfp_t gfp);
// Drops the reference a fragment holds; the last one frees the block.
void page_frag_free(void* addr);
void __page_frag_cache_drain(page* p, unsigned int count);

// ceil(size / 4096) contiguous pages at a kernel address, or null; freed page by page.
void* alloc_pages_exact(size_t size, gfp_t gfp);
void* alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp);
void* make_alloc_exact(unsigned long addr, unsigned order, size_t size);
void free_pages_exact(void* virt, size_t size);
// Gives every page of a non-compound block its own reference.
void split_page(page* p, unsigned int order);

// Managed pages: count added to the page's zone and to `totalram_pages`, under
// `managed_page_count_lock`.
void adjust_managed_page_count(page* p, long count);
// Frees the whole pages of [start, end) (filled with poison when it is 0-255) into the
// allocator as managed pages; returns the pages freed.
unsigned long free_reserved_area(void* start, void* end, int poison, const char* s);
void free_reserved_page(page* p);

bool is_free_buddy_page(page* p);
// With the zone lock held: takes a free block off its list unless that would break the
// zone's min watermark; 2^order, or 0 when refused.
int __isolate_free_page(page* p, unsigned int order);
bool has_unmovable_pages(zone* z, page* p, int count);
bool is_pageblock_removable_nolock(page* p);
void zone_pcp_reset(zone* z);

}  // namespace krevo
