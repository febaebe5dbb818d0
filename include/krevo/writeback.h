// Writeback and dirty-page limits.
#pragma once

#include <krevo/types.h>

namespace krevo {

struct address_space;
struct page;

// What a writeback pass is asked to do.
struct writeback_control {
  long nr_to_write;     // pages still to write; decremented per page written
  long pages_skipped;
  loff_t range_start;   // byte range; range_cyclic passes ignore it
  loff_t range_end;
  int sync_mode;        // WB_SYNC_NONE or WB_SYNC_ALL (krevo/pagemap.h)
  unsigned for_kupdate : 1, for_background : 1, tagged_writepages : 1, for_reclaim : 1, range_cyclic : 1;
};

// Writes a mapping's dirty pages as the pass asks (the mapping's write-pages operation).
int do_writepages(address_space* mapping, writeback_control* wbc);
// Throttling of a task that dirtied pages of the mapping (nothing yet: no dirty limits).
void balance_dirty_pages_ratelimited(address_space* mapping);
// Waits until a page may be changed while under writeback (no device asks for stable
// pages yet: at once).
void wait_for_stable_page(page* pg);

// The global dirty thresholds in pages: where background writeback starts and where
// writers are throttled.
void global_dirty_limits(unsigned long* pbackground, unsigned long* pdirty);

}  // namespace krevo
