// Memory locking: who may lock memory, and the mlocked state of pages.
#include <krevo/kernel.h>
#include <krevo/capability.h>
#include <krevo/mm.h>
#include <krevo/page-flags.h>
#include <krevo/sched.h>
#include <krevo/vmstat.h>

namespace krevo {

bool can_do_mlock() {
  if (task_rlimit(current, RLIMIT_MEMLOCK) != 0) return true;
  return capable(CAP_IPC_LOCK);
}

// The page moves to no unevictable list yet: only its flag and the counts change.
void mlock_vma_page(page* pg) {
  BUG_ON(!PageLocked(pg));
  if (!test_and_set_bit(PG_mlocked, &pg->flags)) {
    mod_zone_page_state(page_zone(pg), NR_MLOCK, 1);
    count_vm_event(UNEVICTABLE_PGMLOCKED);
  }
}

void clear_page_mlock(page* pg) {
  if (!test_and_clear_bit(PG_mlocked, &pg->flags)) return;
  mod_zone_page_state(page_zone(pg), NR_MLOCK, -1);
  count_vm_event(UNEVICTABLE_PGCLEARED);
}

// No page is on an unevictable list yet: the area's locked flags go, the pages keep their
// state until they are unmapped.
__attribute__((weak)) void munlock_vma_pages_range(vm_area_struct* vma, unsigned long, unsigned long) {
  vma->flags &= ~(VM_LOCKED | VM_LOCKONFAULT);
}

}  // namespace krevo
