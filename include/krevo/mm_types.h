// The page record: one per page frame of RAM (interim: what the library needs of it).
#pragma once
#include <krevo/atomic.h>
#include <krevo/types.h>

namespace krevo {

struct page {
  unsigned long flags;  // PG_* bits
  atomic_t _refcount;   // references; the page goes back to the allocator at 0
  unsigned long private_;
  u32 order;            // of the allocation this page heads
};
static_assert(sizeof(page) == 16);

// Page flag bits.
enum : unsigned {
  PG_slab = 7,       // owned by the slab allocator
  PG_allocated = 30, // handed out by the page allocator (its frames go back on the last put)
};

}  // namespace krevo
