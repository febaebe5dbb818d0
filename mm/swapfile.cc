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

}  // namespace krevo
