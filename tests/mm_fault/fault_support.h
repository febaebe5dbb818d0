// The fault tests' address space: the test task's space with a directory, areas with the
// protection their flags give, four zero pages (one per colour), and file pages of a
// test file that an area's fault and map_pages operations hand out.
// Include after the host's headers and host_errno_off.h.
#pragma once
#include <cstring>
#include <vector>

#include "area_board.h"
#include <krevo/mm.h>
#include <krevo/mm_fault.h>
#include <krevo/page-flags.h>
#include <krevo/rmap.h>
#include <krevo/sched.h>
#include "asm/kmap_coherent.h"
#include "asm/pgtable.h"

namespace fault_test {

namespace k = krevo;
constexpr unsigned long P = k::PAGE_SIZE;
constexpr k::u32 kCached = 3u << k::_CACHE_SHIFT;
// The entry bits of new entries: present and cached; writes only through a fault.
constexpr k::u32 kProt = k::_PAGE_PRESENT | kCached;

// Four zero pages, so that the zero page of each colour is a frame of its own.
inline void colour_zero_pages() {
  k::page* zero = k::alloc_pages(k::GFP_KERNEL | k::__GFP_ZERO, 2);
  k::empty_zero_page = reinterpret_cast<unsigned long>(k::page_address(zero));
  k::zero_page_mask = 3 * P;
  k::init_zero_pfn();
}

// The current task's space with a directory of its own, hooked in as the running one.
inline k::mm_struct* space() {
  k::mm_struct* m = area_test::mm();
  if (!m->pgd) area_test::give_directory(m);
  return m;
}

inline k::vm_area_struct* area(k::mm_struct* m, unsigned long start, unsigned long end, unsigned long flags,
                               const k::vm_operations_struct* ops = nullptr, unsigned long pgoff = 0) {
  k::vm_area_struct* v = area_test::add_area(m, start, end, flags);
  v->hw_prot = kProt;
  v->ops = ops;
  if (ops) v->page_offset = pgoff;
  return v;
}

inline k::pte_t entry(k::mm_struct* m, unsigned long addr) {
  k::pgd_t* slot = k::pgd_offset(m, addr);
  return k::pgd_none(slot) ? k::pte_t{0} : *k::pte_offset_map(slot, addr);
}

inline int rss(k::mm_struct* m, int member) { return k::atomic_read(&m->rss_stat[member]); }

// A page cache stand-in for one file: pages by index, up to date, that the fault
// operation returns with a reference (locked) and map_pages installs.
struct FileCache {
  k::address_space* mapping = nullptr;
  std::vector<k::page*> pages;  // by index; null: not cached
  int faults = 0, mkwrites = 0;
  unsigned mkwrite_flags = 0;
  std::vector<std::pair<unsigned long, unsigned long>> around;  // map_pages ranges

  k::page* add(unsigned long index, unsigned char fill) {
    if (pages.size() <= index) pages.resize(index + 1);
    k::page* pg = k::alloc_page(k::GFP_KERNEL);
    std::memset(k::page_address(pg), fill, P);
    pg->mapping = mapping;
    pg->index = index;
    k::SetPageUptodate(pg);
    pages[index] = pg;
    return pg;
  }
};
inline FileCache* g_cache;

inline int cache_fault(k::vm_area_struct*, k::fault_context* fc) {
  g_cache->faults++;
  k::page* pg = fc->file_index < g_cache->pages.size() ? g_cache->pages[fc->file_index] : nullptr;
  if (!pg) return k::FR_SIGBUS;
  k::get_page(pg);
  fc->result_page = pg;
  return 0;
}

// Maps the cached pages of [first, last] the way the page cache's map_pages does: one
// alloc_set_pte per page, the address and entry moved along, the lock kept.
inline void cache_map_pages(k::fault_context* fc, unsigned long first, unsigned long last) {
  g_cache->around.emplace_back(first, last);
  const unsigned long start = fc->fault_address;
  for (unsigned long i = first; i <= last; i++) {
    k::page* pg = i < g_cache->pages.size() ? g_cache->pages[i] : nullptr;
    if (!pg) continue;
    unsigned long addr = start + (i - first) * P;
    if (fc->entry) fc->entry += (addr - fc->fault_address) / P;
    fc->fault_address = addr;
    k::get_page(pg);
    if (k::alloc_set_pte(fc, nullptr, pg)) k::put_page(pg);
  }
}

inline int cache_mkwrite(k::vm_area_struct*, k::fault_context* fc) {
  g_cache->mkwrites++;
  g_cache->mkwrite_flags = fc->fault_flags;
  return 0;
}

// A child space sharing the present pages of [start, start + pages) of area v as a fork
// leaves them: each entry write-protected in the parent, copied old into the child, each
// page mapped and referenced once more. The child's area.
inline k::vm_area_struct* share_as_fork(k::vm_area_struct* v, unsigned long start, unsigned pages) {
  k::mm_struct* child = area_test::make_mm();
  area_test::give_directory(child);
  k::vm_area_struct* c = area_test::add_area(child, v->start, v->end, v->flags);
  c->hw_prot = v->hw_prot;
  if (k::anon_vma_fork(c, v)) return nullptr;
  for (unsigned i = 0; i < pages; i++) {
    const unsigned long a = start + i * P;
    k::pte_t* pe = k::pte_offset_map(k::pgd_offset(v->owner, a), a);
    *pe = k::pte_wrprotect(*pe);
    area_test::entry_of(child, a)->pte = k::pte_mkold(*pe).pte;
    k::page* pg = k::pfn_to_page(k::pte_pfn(*pe));
    k::get_page(pg);
    k::page_add_anon_rmap(pg, c, a, false);
    k::atomic_inc(&child->rss_stat[k::MM_ANONPAGES]);
  }
  return c;
}

}  // namespace fault_test
