// Pages mapped by hand into a test address space, as the fault path would map them, and
// reading entries back. Include after area_board.h.
#pragma once
#include <gtest/gtest.h>

#include "area_board.h"
#include <krevo/mm.h>
#include <krevo/rmap.h>
#include "asm/pgtable.h"

namespace area_test {

// An entry a write fault leaves: present, writable, young and dirty.
constexpr krevo::u32 kWritten = krevo::_PAGE_PRESENT | krevo::_PAGE_WRITE | krevo::_PAGE_ACCESSED |
                                krevo::_PAGE_MODIFIED | krevo::_PAGE_VALID | krevo::_PAGE_DIRTY;

// A fresh anonymous page mapped at addr of vma with the entry bits given; the page keeps
// one reference of the caller's besides the mapping's.
inline krevo::page* map_new(krevo::vm_area_struct* vma, unsigned long addr, krevo::u32 bits = kWritten) {
  using namespace krevo;
  EXPECT_EQ(anon_vma_prepare(vma), 0);
  page* pg = alloc_page(GFP_KERNEL);
  pte_t* e = entry_of(vma->owner, addr);
  set_pte_at(vma->owner, addr, e, pfn_pte(page_to_pfn(pg), bits));
  get_page(pg);
  page_add_new_anon_rmap(pg, vma, addr, false);
  atomic_inc(&vma->owner->rss_stat[MM_ANONPAGES]);
  return pg;
}

// The entry of addr in m, 0 without a table.
inline krevo::u32 entry(krevo::mm_struct* m, unsigned long addr) {
  krevo::pgd_t* pgd = krevo::pgd_offset(m, addr);
  return krevo::pgd_none(pgd) ? 0 : krevo::pte_offset_map(pgd, addr)->pte;
}

}  // namespace area_test
