// The page record: one per page frame, in the memory map of the frame's section.
#pragma once
#include <krevo/atomic.h>
#include <krevo/list.h>
#include <krevo/types.h>

namespace krevo {

struct address_space;
struct mem_cgroup;

// `flags`: bits 0-20 the page flags (krevo/page-flags.h), 21-23 nothing, bit 24 the zone
// number, bits 25-31 the section number.
//
// Compound pages: every tail page's `lru.next` is `compound_head` (the head's address
// with bit 0 set) and its `mapping` the tail marker; the first tail page keeps
// `compound_mapcount` in `mapping` and `compound_dtor` / `compound_order` in the two
// halves of `lru.prev`.
struct page {
  unsigned long flags;
  address_space* mapping;
  unsigned long index;
  atomic_t _mapcount;
  atomic_t _refcount;
  list_head lru;
  unsigned long private_;
  mem_cgroup* mem_cgroup_;
};
static_assert(sizeof(page) == 36);
static_assert(offsetof(page, mapping) == 4 && offsetof(page, index) == 8 &&
              offsetof(page, _mapcount) == 12 && offsetof(page, _refcount) == 16 &&
              offsetof(page, lru) == 20 && offsetof(page, private_) == 28 &&
              offsetof(page, mem_cgroup_) == 32);

}  // namespace krevo
