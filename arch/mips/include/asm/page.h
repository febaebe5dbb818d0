// Pages: 4 KB, and the direct mapping of low memory (physical = virtual - 0x80000000 for
// every RAM address below 0x50000000).
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>

namespace krevo {

constexpr unsigned PAGE_SHIFT = 12;
constexpr unsigned long PAGE_SIZE = 1ul << PAGE_SHIFT;
constexpr unsigned long PAGE_MASK = ~(PAGE_SIZE - 1);
constexpr unsigned long PAGE_OFFSET = 0x80000000ul;

__always_inline phys_addr_t __pa(const void* v) {
  return static_cast<phys_addr_t>(reinterpret_cast<uintptr_t>(v) - PAGE_OFFSET);
}
// True for the physical addresses of RAM that the kernel reaches directly (the first
// 256 MB and 0x20000000-0x4FFFFFFF).
constexpr bool phys_is_direct_ram(phys_addr_t p) { return p < 0x10000000u || (p >= 0x20000000u && p < 0x50000000u); }
__always_inline void* __va(phys_addr_t p) { return reinterpret_cast<void*>(p + PAGE_OFFSET); }
__always_inline unsigned long offset_in_page(const void* p) {
  return reinterpret_cast<uintptr_t>(p) & ~PAGE_MASK;
}
// The smallest order whose block (PAGE_SIZE << order) holds size bytes.
constexpr unsigned get_order(unsigned long size) {
  unsigned order = 0;
  while (order < 20 && (PAGE_SIZE << order) < size) order++;
  return order;
}
constexpr unsigned long PAGE_ALIGN(unsigned long x) { return (x + PAGE_SIZE - 1) & PAGE_MASK; }
// Page frames of physical addresses: the one holding x, the first at or above x, and
// the address of frame n.
constexpr unsigned long PFN_DOWN(phys_addr_t x) { return x >> PAGE_SHIFT; }
constexpr unsigned long PFN_UP(phys_addr_t x) { return (x + PAGE_SIZE - 1) >> PAGE_SHIFT; }
constexpr phys_addr_t PFN_PHYS(unsigned long n) {
  return static_cast<phys_addr_t>(n << PAGE_SHIFT);
}

// Page clear and copy: MIPS routines that start-up generates for the processor
// (`build_clear_page`, `build_copy_page`, once each, before any page is cleared or
// copied) into code spaces of the image, run on the calling processor. Both take
// page-aligned kernel addresses.
void clear_page(void* page);
void copy_page(void* to, void* from);
void build_clear_page();
void build_copy_page();
// The code spaces (in words), and the generators behind the builders: they write the
// routine for processor description `c` at buf (whose space ends at end) and return the
// first word after it.
struct cpu_data_entry;
constexpr unsigned CLEAR_PAGE_WORDS = 74, COPY_PAGE_WORDS = 338;
extern u32 __clear_page_start[CLEAR_PAGE_WORDS];
extern u32 __copy_page_start[COPY_PAGE_WORDS];
u32* gen_clear_page(u32* buf, u32* end, const cpu_data_entry& c);
u32* gen_copy_page(u32* buf, u32* end, const cpu_data_entry& c);

}  // namespace krevo
