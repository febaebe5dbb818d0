// Swap entries: an area number and a slot offset in one word, and their page-table form.
#pragma once
#include <krevo/types.h>
#include "asm/pgtable.h"

namespace krevo {

// Bits 29-25 the area, bits 24-0 the slot; 0 names no page.
struct swp_entry_t {
  unsigned long val;
};
constexpr unsigned SWP_AREA_SHIFT = 25;
constexpr unsigned long SWP_OFFSET_MASK = (1ul << SWP_AREA_SHIFT) - 1;
constexpr swp_entry_t swp_entry(unsigned long type, unsigned long offset) {
  return {(type << SWP_AREA_SHIFT) | (offset & SWP_OFFSET_MASK)};
}
constexpr unsigned swp_type(swp_entry_t e) { return static_cast<unsigned>(e.val >> SWP_AREA_SHIFT); }
constexpr unsigned long swp_offset(swp_entry_t e) { return e.val & SWP_OFFSET_MASK; }

// The non-present page-table form: the area in bits 12-8, the offset in bits 31-13 (offset
// bits above 18 are lost).
constexpr pte_t swp_entry_to_pte(swp_entry_t e) {
  return {static_cast<u32>(swp_type(e) << SWP_TYPE_SHIFT | swp_offset(e) << SWP_OFFSET_SHIFT)};
}
constexpr swp_entry_t pte_to_swp_entry(pte_t p) {
  return swp_entry((p.pte >> SWP_TYPE_SHIFT) & ((1u << SWP_TYPE_BITS) - 1), p.pte >> SWP_OFFSET_SHIFT);
}
static_assert(swp_entry_to_pte(swp_entry(3, 5)).pte == 0xA300);
static_assert(pte_to_swp_entry({0xA300}).val == swp_entry(3, 5).val);

// One more reference on the entry's slot for a new page-table entry; 0 or a negative error.
int swap_duplicate(swp_entry_t entry);
// Gives the slot's count room to grow past its limit; 0 or -ENOMEM.
int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp);
// Drops a page-table entry's reference on the slot (and its cached page when that was the
// last); 0 when the entry names no valid slot.
int free_swap_and_cache(swp_entry_t entry);

// The list of address spaces holding swap entries (headed by init_mm) is changed under it.
struct spinlock_t;
extern spinlock_t mmlist_lock;

// The swap cache and slot references as the fault path uses them (no swap cache yet:
// nothing is found or read, and there are no references to drop).
struct page;
struct vm_area_struct;
page* lookup_swap_cache(swp_entry_t entry);
page* swapin_readahead(swp_entry_t entry, gfp_t gfp, vm_area_struct* area, unsigned long addr);
void swap_free(swp_entry_t entry);
int try_to_free_swap(page* pg);

}  // namespace krevo
