// Page-table mappings of device memory: ranges that the platform's fixed windows
// (plat_ioremap) decline are mapped through the kernel page tables in an I/O-remap area
// of the vmalloc range. Registers mapped that way are reached by the I/O accessors,
// which translate the address through the same tables (ioremap_register).
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/page-flags.h>
#include <krevo/printk.h>
#include <krevo/slab.h>
#include <krevo/vmalloc.h>
#include "asm/cacheflush.h"
#include "asm/io.h"
#include "asm/page.h"
#include "asm/pgtable.h"
#include "asm/smp.h"

namespace krevo {

// The virtual base of the port space; set by the platform (no port devices on this box).
unsigned long mips_io_port_base;

namespace {

constexpr u32 IOREMAP_PTE_BITS = _PAGE_PRESENT | _PAGE_WRITE | _PAGE_ACCESSED | _PAGE_MODIFIED | _PAGE_GLOBAL |
                                 _PAGE_VALID | _PAGE_DIRTY;
static_assert(IOREMAP_PTE_BITS == 0x1CF);

// Entries for [address, address + size) mapping phys_addr up; -ENOMEM when a page table
// cannot be had.
int remap_area_pages(unsigned long address, phys_addr_t phys_addr, unsigned long size, unsigned long flags) {
  unsigned long end = address + size;
  BUG_ON(address >= end);
  flush_cache_all();
  u32 pfn = phys_addr >> PAGE_SHIFT;
  while (address < end) {
    unsigned long next = (address + PGDIR_SIZE) & PGDIR_MASK;
    if (next - 1 >= end - 1) next = end;
    pgd_t* pgd = pgd_offset_k(address);
    if (pgd_none(pgd) && __pte_alloc_kernel(pgd, address)) return -ENOMEM;
    for (; address < next; address += PAGE_SIZE, pfn++) {
      pte_t* pte = pte_offset_kernel(pgd, address);
      if (READ_ONCE(pte->pte) & ~_PAGE_GLOBAL) {
        pr_err("remap_area_pte: page already exists\n");
        BUG();
      }
      set_kernel_pte(address, pte, (pfn << _PFN_SHIFT) | static_cast<u32>(flags) | IOREMAP_PTE_BITS);
    }
  }
  flush_tlb_all();
  return 0;
}

}  // namespace

void __iomem* __ioremap(phys_addr_t phys_addr, phys_addr_t size, unsigned long flags) {
  phys_addr_t last_addr = phys_addr + size - 1;
  if (!size || last_addr < phys_addr) return nullptr;
  // Ordinary RAM is never remapped. Frames without a page record (the register hole)
  // are device space.
  phys_addr_t high = static_cast<phys_addr_t>(reinterpret_cast<uintptr_t>(high_memory) - KSEG0);
  if (phys_addr < high) {
    for (unsigned long pfn = phys_addr >> PAGE_SHIFT; pfn <= (last_addr >> PAGE_SHIFT); pfn++) {
      page* pg = pfn_to_page(pfn);
      if (pg && !PageReserved(pg)) return nullptr;
    }
  }
  unsigned long offset = phys_addr & ~PAGE_MASK;
  phys_addr &= PAGE_MASK;
  unsigned long map_size = PAGE_ALIGN(last_addr + 1) - phys_addr;
  vm_struct* area = get_vm_area(map_size, AREA_IOREMAP);
  if (!area) return nullptr;
  unsigned long addr = reinterpret_cast<unsigned long>(area->addr);
  if (remap_area_pages(addr, phys_addr, map_size, flags)) {
    flush_tlb_all();
    vunmap(area->addr);
    return nullptr;
  }
  return reinterpret_cast<void __iomem*>(addr + offset);
}

void __iounmap(const volatile void __iomem* addr) {
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  // The platform's direct addresses have nothing to undo.
  if ((a & 0xE0000000u) == 0x80000000u) return;
  // Only a region's own start (within its first page) names it.
  const void* start = reinterpret_cast<const void*>(a & PAGE_MASK);
  vm_struct* area = find_vm_area(start);
  vm_struct* p = area && area->addr == start ? remove_vm_area(start) : nullptr;
  if (!p) pr_err("iounmap: bad address %p\n", const_cast<void*>(addr));
  kfree(p);
}

bool ioremap_register(uintptr_t a, u32* phys) {
  pte_t* pte = kernel_pte_lookup(a);
  if (!pte) return false;
  u32 v = READ_ONCE(pte->pte);
  if (!(v & _PAGE_PRESENT)) return false;
  u32 p = (v & ~0xFFFu) | static_cast<u32>(a & 0xFFF);
  if (p - IO_REG_PHYS >= IO_REG_END - IO_REG_PHYS) return false;
  *phys = p;
  return true;
}

}  // namespace krevo
