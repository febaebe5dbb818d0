// Swap areas (none yet: the counters of free and total swap pages stay 0).
#include <krevo/spinlock.h>
#include <krevo/swap.h>
#include <krevo/swapops.h>

namespace krevo {

long nr_swap_pages, total_swap_pages;

spinlock_t mmlist_lock;

// With no areas every entry names a missing area; that failure of the counting step is
// reported as success, as it is for a switched-off area.
int swap_duplicate(swp_entry_t) { return 0; }
int add_swap_count_continuation(swp_entry_t, gfp_t) { return 0; }
// The same for dropping a reference: nothing is held, and no entry is reported.
int free_swap_and_cache(swp_entry_t) { return 1; }

}  // namespace krevo
