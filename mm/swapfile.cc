// Swap areas (none yet: the counters of free and total swap pages stay 0).
#include <krevo/spinlock.h>
#include <krevo/swap.h>
#include <krevo/swapops.h>
#include <krevo/mm.h>
#include <krevo/mm_fault.h>

namespace krevo {

long nr_swap_pages, total_swap_pages;

spinlock_t mmlist_lock;

// With no areas every entry names a missing area; that failure of the counting step is
// reported as success, as it is for a switched-off area.
int swap_duplicate(swp_entry_t) { return 0; }
int add_swap_count_continuation(swp_entry_t, gfp_t) { return 0; }
// The same for dropping a reference: nothing is held, and no entry is reported.
int free_swap_and_cache(swp_entry_t) { return 1; }

// Without areas no slot holds a reference.
void swap_free(swp_entry_t) {}
int try_to_free_swap(page*) { return 0; }

// A page may be reused in place when this mapping is its only user: at most one mapping
// and no swap slot reference (no page is in a swap cache yet, so there is no slot to
// free and no stale swap copy to forget by dirtying the page).
bool reuse_swap_page(page* pg, int* mapcount) {
  int count = page_mapcount(pg);
  if (mapcount) *mapcount = count;
  return count <= 1;
}

}  // namespace krevo
