// General-purpose allocation (interim): power-of-two size classes carved from one
// region of low RAM just above the kernel image (mm/interim_pools.h), with a free list
// per class. Each block carries a 16-byte header that records its class, its state and
// the bytes asked for; the header's state is read and changed under the pool lock only.
#include <krevo/kernel.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>
#include "asm/io.h"
#include "interim_pools.h"

namespace krevo {

namespace {

constexpr u32 POOL_SIZE = interim::GENERAL_POOL_SIZE;
constexpr unsigned MIN_SHIFT = 4, MAX_SHIFT = 25;
static_assert((1u << MAX_SHIFT) <= POOL_SIZE);

struct block_header {
  u32 shift;
  u32 magic;
  u32 size;  // bytes asked for (what a move keeps)
  u32 pad;
};
static_assert(sizeof(block_header) == 16);
constexpr u32 LIVE = 0x6b6d616c, FREE = 0x66726565;
// The largest request a class holds: sizes above it never reach the class search (whose
// size + header would wrap for the largest sizes).
constexpr size_t MAX_SIZE = (1u << MAX_SHIFT) - sizeof(block_header);

struct free_block { free_block* next; };

DEFINE_SPINLOCK(pool_lock);
uintptr_t pool_next, pool_end;
free_block* free_lists[MAX_SHIFT + 1];

bool slab_up;

void pool_init() {
  pool_next = phys_to_kseg0(interim::pools_base() + interim::GENERAL_POOL_OFFSET);
  pool_end = pool_next + POOL_SIZE;
}

}  // namespace

bool slab_is_available() { return slab_up; }
void kmem_cache_init() { slab_up = true; }

void* __kmalloc(size_t size, gfp_t flags) {
  if (size == 0) return reinterpret_cast<void*>(16);  // the zero-size pointer
  if (size > MAX_SIZE) {
    if (!(flags & __GFP_NOWARN))
      pr_warn("kmalloc: %u bytes is past the largest size\n", static_cast<unsigned>(size));
    return nullptr;
  }
  unsigned shift = MIN_SHIFT;
  while ((1u << shift) < size + sizeof(block_header)) shift++;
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
      if (p + (1u << shift) <= pool_end) {
        pool_next = p + (1u << shift);
        h = reinterpret_cast<block_header*>(p);
      }
    }
  }
  if (!h) {  // reported outside the lock: the console path may allocate
    if (!(flags & __GFP_NOWARN))
      pr_warn("kmalloc: out of memory for %u bytes\n", static_cast<unsigned>(size));
    return nullptr;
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
  // Checked and marked under the lock: two processors freeing the same block must not
  // both find it live and put it on the list twice.
  SpinLockIrqSave g(pool_lock);
  if (h->magic != LIVE) {
    pr_err("kfree: bad or double free of %p\n", p);
    BUG();
  }
  h->magic = FREE;
  u32 shift = h->shift;  // the free-list link below overwrites it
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
  if (reinterpret_cast<uintptr_t>(p) > 16 && ksize(p) >= new_size) {
    // In place: the block now holds new_size bytes, all of which a later move keeps.
    auto* h = reinterpret_cast<block_header*>(const_cast<void*>(p)) - 1;
    u32 old = h->size;
    h->size = static_cast<u32>(new_size);
    if ((flags & __GFP_ZERO) && new_size > old)
      memset(reinterpret_cast<char*>(h + 1) + old, 0, new_size - old);
    return const_cast<void*>(p);
  }
  void* n = __kmalloc(new_size, flags);
  if (n && reinterpret_cast<uintptr_t>(p) > 16) {
    memcpy(n, p, reinterpret_cast<const block_header*>(p)[-1].size);
    kfree(p);
  }
  return n;
}

}  // namespace krevo
