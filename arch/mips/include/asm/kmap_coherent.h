// Coloured kernel mappings, the zero pages and the copies of user pages.
//
// The data cache aliases (16 KB ways, colour mask shm_align_mask 0x3FFF), so a user page
// is touched by the kernel at an address of the user mapping's colour. The colour slots
// lie at 0xDF1F0000-0xDF1FFFFF (slot s at 0xDF200000 - (16 - s) x 4096). Both threads
// share the TLB and native code sees one host address space, so each processor has
// slots of its own: processor c, in interrupt context i (0 or 1), colour k (0-3) uses
// slot 8c + 4i + k, whose address has colour k. Each processor's mappings take wired
// entries of a block of its own, below the Wired both threads keep.
#pragma once
#include <krevo/types.h>
#include "asm/cacheflush.h"

namespace krevo {

struct page;
struct vm_area_struct;

constexpr unsigned long COLOUR_SLOT_TOP = 0xDF200000ul;
constexpr unsigned KMAP_COLOURS = 4;      // the colours the data cache tells apart
constexpr unsigned KMAP_SLOTS = 16;       // slots in all
constexpr unsigned KMAP_DEPTH = 4;        // nested mappings per processor
constexpr unsigned long colour_slot_address(unsigned slot) {
  return COLOUR_SLOT_TOP - (KMAP_SLOTS - slot) * 4096ul;
}
static_assert(colour_slot_address(0) == 0xDF1F0000ul && colour_slot_address(15) == 0xDF1FF000ul);

// The first wired index of the processors' blocks (KMAP_DEPTH entries per processor).
extern unsigned kmap_wired_base;
// Reserves the blocks at the boot processor's Wired and raises Wired past them.
void kmap_coherent_init();

// kmap_coherent (asm/cacheflush.h) with cache attribute 3, and the common body.
void* kmap_noncoherent(page* pg, unsigned long addr);
void* __kmap_pgprot(page* pg, unsigned long addr, u32 prot);

void copy_user_highpage(page* to, page* from, unsigned long vaddr, vm_area_struct* vma);
void copy_to_user_page(vm_area_struct* vma, page* pg, unsigned long vaddr, void* dst, const void* src,
                       unsigned long len);
void copy_from_user_page(vm_area_struct* vma, page* pg, unsigned long vaddr, void* dst, const void* src,
                         unsigned long len);
// Clears a page that will be mapped at vaddr, writing it back when the colours differ.
void clear_user_page(void* addr, unsigned long vaddr, page* pg);

// The zero page(s) and the mask that picks the one of a user address's colour.
extern unsigned long empty_zero_page;
extern unsigned long zero_page_mask;
void setup_zero_pages();

}  // namespace krevo
