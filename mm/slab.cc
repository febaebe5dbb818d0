// General-purpose allocation (interim): power-of-two size classes carved from one
// region of low RAM just above the kernel image, with a free list per class. Each block
// carries a 16-byte header that records its class.
#include <krevo/kernel.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>
#include "asm/io.h"

namespace krevo {

namespace {

constexpr u32 POOL_SIZE = 32u << 20;
constexpr unsigned MIN_SHIFT = 4, MAX_SHIFT = 25;

struct block_header {
  u32 shift;
  u32 magic;
  u32 size;  // bytes asked for
  u32 pad;
};
static_assert(sizeof(block_header) == 16);
constexpr u32 LIVE = 0x6b6d616c, FREE = 0x66726565;

struct free_block { free_block* next; };

DEFINE_SPINLOCK(pool_lock);
uintptr_t pool_next, pool_end;
free_block* free_lists[MAX_SHIFT + 1];

void pool_init() {
  phys_addr_t start = (0x1000 + hw_image_size() + 0xFFFFF) & ~0xFFFFFu;
  pool_next = phys_to_kseg0(start);
  pool_end = pool_next + POOL_SIZE;
}

}  // namespace

void* __kmalloc(size_t size, gfp_t flags) {
  if (size == 0) return reinterpret_cast<void*>(16);  // the zero-size pointer
  unsigned shift = MIN_SHIFT;
  while ((1u << shift) < size + sizeof(block_header)) {
    if (++shift > MAX_SHIFT) return nullptr;
  }
  block_header* h = nullptr;
  {
    SpinLockIrqSave g(pool_lock);
    if (!pool_next) pool_init();
    if (free_lists[shift]) {
      free_block* b = free_lists[shift];
      free_lists[shift] = b->next;
      h = reinterpret_cast<block_header*>(b);
    } else {
      uintptr_t align = 1u << (shift < 12 ? shift : 12);
      uintptr_t p = (pool_next + align - 1) & ~(align - 1);
      if (p + (1u << shift) > pool_end) {
        if (!(flags & __GFP_NOWARN)) pr_warn("kmalloc: out of memory for %u bytes\n", static_cast<unsigned>(size));
        return nullptr;
      }
      pool_next = p + (1u << shift);
      h = reinterpret_cast<block_header*>(p);
    }
  }
  h->shift = shift;
  h->magic = LIVE;
  h->size = static_cast<u32>(size);
  void* p = h + 1;
  if (flags & __GFP_ZERO) memset(p, 0, size);
  return p;
}

void kfree(const void* p) {
  if (reinterpret_cast<uintptr_t>(p) <= 16) return;
  auto* h = reinterpret_cast<block_header*>(const_cast<void*>(p)) - 1;
  if (h->magic != LIVE) {
    pr_err("kfree: bad or double free of %p\n", p);
    BUG();
  }
  h->magic = FREE;
  u32 shift = h->shift;  // the free-list link below overwrites it
  SpinLockIrqSave g(pool_lock);
  auto* b = reinterpret_cast<free_block*>(h);
  b->next = free_lists[shift];
  free_lists[shift] = b;
}

size_t ksize(const void* p) {
  if (reinterpret_cast<uintptr_t>(p) <= 16) return 0;
  auto* h = reinterpret_cast<const block_header*>(p) - 1;
  return (1u << h->shift) - sizeof(block_header);
}

void* krealloc(const void* p, size_t new_size, gfp_t flags) {
  if (!new_size) {
    kfree(p);
    return reinterpret_cast<void*>(16);
  }
  if (reinterpret_cast<uintptr_t>(p) > 16 && ksize(p) >= new_size) return const_cast<void*>(p);
  void* n = __kmalloc(new_size, flags);
  if (n && reinterpret_cast<uintptr_t>(p) > 16) {
    memcpy(n, p, reinterpret_cast<const block_header*>(p)[-1].size);
    kfree(p);
  }
  return n;
}

}  // namespace krevo
