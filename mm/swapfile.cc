// Swap areas (none yet: the counters of free and total swap pages stay 0).
#include <krevo/swap.h>

namespace krevo {

long nr_swap_pages, total_swap_pages;

}  // namespace krevo
