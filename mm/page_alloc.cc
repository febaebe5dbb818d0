// Page records and whole-page allocation (interim).
//
// Every frame of both RAM ranges has a record (the first 256 MB, frames 0x00000-0x0FFFF,
// and the upper range, frames 0x20000-0x4FFFF). Pages are handed out from one 16 MB pool
// of low RAM (mm/interim_pools.h), first fit at a multiple of the block size; a bitmap
// marks the frames in use. A block's first record keeps its order, and a free names the
// same order or is a kernel bug.
#include <krevo/kernel.h>
#include <krevo/gfp.h>
#include <krevo/mm.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>
#include "interim_pools.h"

namespace krevo {

namespace {

constexpr unsigned long LOW_FRAMES = 0x10000;                   // 256 MB
constexpr unsigned long UPPER_FIRST = 0x20000, UPPER_END = 0x50000;
page low_map[LOW_FRAMES];
page upper_map[UPPER_END - UPPER_FIRST];

constexpr unsigned long POOL_FRAMES = interim::PAGE_POOL_SIZE / PAGE_SIZE;
u32 pool_bitmap[POOL_FRAMES / 32];
unsigned long pool_first;  // first frame of the pool, 0 until set up
DEFINE_SPINLOCK(pool_lock);

void pool_init() { pool_first = (interim::pools_base() + interim::PAGE_POOL_OFFSET) >> PAGE_SHIFT; }

bool frame_used(unsigned long i) { return (pool_bitmap[i / 32] >> (i % 32)) & 1; }
void mark(unsigned long i, unsigned long n, bool used) {
  for (unsigned long k = i; k < i + n; k++) {
    if (used) pool_bitmap[k / 32] |= 1u << (k % 32);
    else pool_bitmap[k / 32] &= ~(1u << (k % 32));
  }
}

}  // namespace

bool pfn_valid(unsigned long pfn) {
  return pfn < LOW_FRAMES || (pfn >= UPPER_FIRST && pfn < UPPER_END);
}

page* pfn_to_page(unsigned long pfn) {
  if (pfn < LOW_FRAMES) return &low_map[pfn];
  if (pfn >= UPPER_FIRST && pfn < UPPER_END) return &upper_map[pfn - UPPER_FIRST];
  return nullptr;
}

unsigned long page_to_pfn(const page* p) {
  if (p >= low_map && p < low_map + LOW_FRAMES) return static_cast<unsigned long>(p - low_map);
  if (p >= upper_map && p < upper_map + (UPPER_END - UPPER_FIRST))
    return UPPER_FIRST + static_cast<unsigned long>(p - upper_map);
  pr_err("page_to_pfn: %p is no page record\n", static_cast<const void*>(p));
  BUG();
}

page* alloc_pages(gfp_t gfp, unsigned order) {
  if (order >= MAX_ORDER) return nullptr;
  unsigned long n = 1ul << order;
  page* first = nullptr;
  {
    SpinLockIrqSave g(pool_lock);
    if (!pool_first) pool_init();
    for (unsigned long i = 0; i + n <= POOL_FRAMES && !first; i += n) {
      unsigned long k = 0;
      while (k < n && !frame_used(i + k)) k++;
      if (k == n) {
        mark(i, n, true);
        first = pfn_to_page(pool_first + i);
      }
    }
  }
  if (!first) {
    if (!(gfp & __GFP_NOWARN)) pr_warn("page allocation failure: order:%u\n", order);
    return nullptr;
  }
  for (unsigned long k = 0; k < n; k++) {
    page* p = first + k;
    p->flags = 0;
    p->private_ = 0;
    p->order = 0;
    atomic_set(&p->_refcount, k == 0 ? 1 : 0);
  }
  first->flags = 1ul << PG_allocated;
  first->order = order;
  if (gfp & __GFP_ZERO) memset(page_address(first), 0, PAGE_SIZE << order);
  return first;
}

static void release_frames(page* p, unsigned order) {
  unsigned long pfn = page_to_pfn(p);
  if (!(p->flags & (1ul << PG_allocated)) || pfn < pool_first || pfn + (1ul << order) > pool_first + POOL_FRAMES) {
    pr_err("free_pages: frame %lx was not allocated\n", pfn);
    BUG();
  }
  p->flags = 0;
  SpinLockIrqSave g(pool_lock);
  mark(pfn - pool_first, 1ul << order, false);
}

void __free_pages(page* p, unsigned order) {
  if ((p->flags & (1ul << PG_allocated)) && p->order != order) {
    pr_err("free_pages: frame %lx heads an order-%u block, freed as order %u\n", page_to_pfn(p),
           static_cast<unsigned>(p->order), order);
    BUG();
  }
  if (atomic_dec_and_test(&p->_refcount)) release_frames(p, order);
}

void put_page(page* p) {
  if (atomic_dec_and_test(&p->_refcount) && (p->flags & (1ul << PG_allocated))) release_frames(p, p->order);
}

unsigned long __get_free_pages(gfp_t gfp, unsigned order) {
  page* p = alloc_pages(gfp, order);
  return p ? reinterpret_cast<unsigned long>(page_address(p)) : 0;
}

void free_pages(unsigned long addr, unsigned order) {
  if (addr) __free_pages(virt_to_page(reinterpret_cast<void*>(addr)), order);
}

}  // namespace krevo
