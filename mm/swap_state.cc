// The swap cache (interim: no swap; the summary lines only).
#include <krevo/printk.h>
#include "page_alloc_internal.h"
#include <krevo/swapops.h>

namespace krevo {

void show_swap_cache_info() {
  printk("%lu pages in swap cache\n", 0ul);
  printk("Swap cache stats: add %lu, delete %lu, find %lu/%lu\n", 0ul, 0ul, 0ul, 0ul);
  printk("Free swap  = %ldkB\n", 0l);
  printk("Total swap = %lukB\n", 0ul);
}

}  // namespace krevo

namespace krevo {

// No swap cache yet: nothing is found there or read into it.
page* lookup_swap_cache(swp_entry_t) { return nullptr; }
page* swapin_readahead(swp_entry_t, gfp_t, vm_area_struct*, unsigned long) { return nullptr; }

}  // namespace krevo
