// Boot memory (interim): the early region arrays without merging, and a boot allocator
// over one bitmap of low memory kept in the image. Reservations are real: a reserved or
// allocated frame is never handed out again. The stretch of low RAM the interim pools
// (interim_pools.h) use stays reserved whatever is freed over it. Nothing hands boot
// memory over to the page allocator yet.
#include <krevo/bootmem.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/memblock.h>
#include <krevo/mmzone.h>
#include <krevo/string.h>
#include "asm/bootinfo.h"
#include "asm/page.h"
#include "interim_pools.h"

namespace krevo {

unsigned long min_low_pfn, max_low_pfn, max_pfn;

namespace {

memblock_region memory_regions[INIT_MEMBLOCK_REGIONS];
memblock_region reserved_regions[INIT_MEMBLOCK_REGIONS];

int memblock_append(memblock_type* type, phys_addr_t base, phys_addr_t size, int nid) {
  if (type->cnt == type->max) return -ENOMEM;
  type->regions[type->cnt++] = {base, size, 0, nid};
  type->total_size += size;
  return 0;
}

constexpr unsigned long BITMAP_WORDS = MAX_LOW_PFN_LIMIT / 32;
u32 bitmap[BITMAP_WORDS];
unsigned long node_min_pfn, node_low_pfn;
bool bootmem_ready;

bool test_frame(unsigned long pfn) { return bitmap[pfn / 32] >> (pfn % 32) & 1; }
void set_frame(unsigned long pfn) { bitmap[pfn / 32] |= 1u << (pfn % 32); }
void clear_frame(unsigned long pfn) { bitmap[pfn / 32] &= ~(1u << (pfn % 32)); }

bool in_interim_pools(unsigned long pfn) {
  unsigned long base = PFN_DOWN(interim::pools_base());
  return pfn >= base && pfn < base + PFN_UP(interim::POOLS_SIZE);
}

// Reserves frames [start, end), exclusively or not; an exclusive reservation that meets
// a reserved frame undoes itself.
int reserve_frames(unsigned long start, unsigned long end, int flags) {
  BUG_ON(!bootmem_ready || start < node_min_pfn || end > node_low_pfn);
  for (unsigned long pfn = start; pfn < end; pfn++) {
    if (test_frame(pfn) && (flags & BOOTMEM_EXCLUSIVE)) {
      for (unsigned long undo = start; undo < pfn; undo++) clear_frame(undo);
      return -EBUSY;
    }
    set_frame(pfn);
  }
  return 0;
}

// First fit of `pages` free frames aligned to `step`, from frame `from` on.
bool find_free(unsigned long from, unsigned long pages, unsigned long step, unsigned long* out) {
  unsigned long pfn = (from + step - 1) / step * step;
  while (pfn + pages <= node_low_pfn) {
    unsigned long i = 0;
    while (i < pages && !test_frame(pfn + i)) i++;
    if (i == pages) {
      *out = pfn;
      return true;
    }
    pfn = (pfn + i + 1 + step - 1) / step * step;
  }
  return false;
}

}  // namespace

memblock_t memblock = {
    false,
    0,
    {0, INIT_MEMBLOCK_REGIONS, 0, memory_regions, "memory"},
    {0, INIT_MEMBLOCK_REGIONS, 0, reserved_regions, "reserved"},
};

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid) {
  return memblock_append(&memblock.memory, base, size, nid);
}

int memblock_reserve(phys_addr_t base, phys_addr_t size) {
  return memblock_append(&memblock.reserved, base, size, 0);
}

unsigned long bootmem_bootmap_pages(unsigned long pages) {
  unsigned long bytes = ((pages + 7) / 8 + 3) & ~3ul;
  return PFN_UP(bytes);
}

unsigned long init_bootmem_node(pg_data_t*, unsigned long, unsigned long startpfn,
                                unsigned long endpfn) {
  BUG_ON(endpfn > MAX_LOW_PFN_LIMIT || startpfn > endpfn);
  node_min_pfn = startpfn;
  node_low_pfn = endpfn;
  memset(bitmap, 0xFF, sizeof(bitmap));
  bootmem_ready = true;
  return ((endpfn - startpfn + 7) / 8 + 3) & ~3ul;
}

void free_bootmem(unsigned long physaddr, unsigned long size) {
  unsigned long start = PFN_UP(physaddr), end = PFN_DOWN(physaddr + size);
  BUG_ON(!bootmem_ready || end > node_low_pfn);
  for (unsigned long pfn = max(start, node_min_pfn); pfn < end; pfn++)
    if (!in_interim_pools(pfn)) clear_frame(pfn);
}

int reserve_bootmem(unsigned long addr, unsigned long size, int flags) {
  return reserve_frames(PFN_DOWN(addr), PFN_UP(addr + size), flags);
}

void* __alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal) {
  if (!bootmem_ready || !size) return nullptr;
  unsigned long pages = PFN_UP(size);
  unsigned long step = max(align >> PAGE_SHIFT, 1ul);
  unsigned long goal_pfn = PFN_DOWN(goal);
  unsigned long pfn;
  bool found =
      goal_pfn > node_min_pfn && goal_pfn < node_low_pfn && find_free(goal_pfn, pages, step, &pfn);
  if (!found && !find_free(node_min_pfn, pages, step, &pfn)) return nullptr;
  if (reserve_frames(pfn, pfn + pages, BOOTMEM_EXCLUSIVE)) return nullptr;
  void* p = __va(PFN_PHYS(pfn));
  memset(p, 0, size);
  return p;
}

void* __alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal) {
  void* p = __alloc_bootmem_nopanic(size, align, goal);
  if (!p) {
    printk(KERN_ALERT "bootmem alloc of %lu bytes failed!", size);
    panic("Out of memory");
  }
  return p;
}

// Sparse memory (interim): the frames present are not recorded.
void memory_present(int, unsigned long, unsigned long) {}
void sparse_init() {}

}  // namespace krevo
