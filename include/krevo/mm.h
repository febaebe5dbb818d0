// Page frames, their records and address spaces (interim: the memory model and the
// calls the library relies on).
//
// All RAM is directly mapped (physical 0-0x0FFFFFFF at 0x80000000, 0x20000000-0x4FFFFFFF
// at 0xA0000000), so a page's kernel address is computed from its frame number; there
// is no high memory. Frames of both RAM ranges have page records.
#pragma once
#include <krevo/atomic.h>
#include <krevo/mm_types.h>
#include <krevo/types.h>
#include "asm/page.h"

namespace krevo {

struct task_struct;

// The page record of a frame, or null for a frame that is no RAM.
page* pfn_to_page(unsigned long pfn);
unsigned long page_to_pfn(const page* p);
bool pfn_valid(unsigned long pfn);

inline phys_addr_t page_to_phys(const page* p) { return static_cast<phys_addr_t>(page_to_pfn(p) << PAGE_SHIFT); }
inline void* page_address(const page* p) { return __va(page_to_phys(p)); }
inline page* virt_to_page(const void* v) { return pfn_to_page(__pa(v) >> PAGE_SHIFT); }
inline bool virt_addr_valid(const void* v) {
  uintptr_t a = reinterpret_cast<uintptr_t>(v);
  return a >= PAGE_OFFSET && pfn_valid(__pa(v) >> PAGE_SHIFT);
}
// The page n frames after p.
inline page* nth_page(page* p, unsigned long n) { return pfn_to_page(page_to_pfn(p) + n); }

inline bool PageSlab(const page* p) { return (p->flags >> PG_slab) & 1; }
inline int page_count(const page* p) { return atomic_read(&p->_refcount); }
inline void get_page(page* p) { atomic_inc(&p->_refcount); }
// Drops a reference; the last one hands an allocated page back to the page allocator.
void put_page(page* p);

// Pins nr_pages pages of the current task from the page-aligned user address start
// (write access when write is set) into pages, each with a reference; returns the
// number pinned (possibly fewer) or a negative error.
[[nodiscard]] int get_user_pages_fast(unsigned long start, int nr_pages, int write, page** pages);

// Copies at most buflen bytes of the task's argument area into buffer; returns the
// count (0 for a task without an address space).
int get_cmdline(task_struct* task, char* buffer, int buflen);

}  // namespace krevo
