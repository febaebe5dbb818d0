// Dirty-page limits (interim: no dirty accounting yet, so both thresholds are 0), and
// marking pages dirty (interim: no mapping has a dirtying operation, so only the flag).
#include <krevo/bitops.h>
#include <krevo/mm.h>
#include <krevo/page-flags.h>
#include <krevo/writeback.h>

namespace krevo {

void global_dirty_limits(unsigned long* pbackground, unsigned long* pdirty) {
  *pbackground = 0;
  *pdirty = 0;
}

void balance_dirty_pages_ratelimited(address_space*) {}

void wait_for_stable_page(page*) {}

bool set_page_dirty(page* pg) {
  pg = compound_head(pg);
  return !PageDirty(pg) && !test_and_set_bit(PG_dirty, &pg->flags);
}

int __set_page_dirty_no_writeback(page* pg) {
  if (PageDirty(pg)) return 0;
  return !test_and_set_bit(PG_dirty, &pg->flags);
}

}  // namespace krevo
