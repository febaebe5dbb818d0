// Page flags: bits 0-20 of a page record's `flags`, and the compound-page layout.
#pragma once
#include <krevo/bitops.h>
#include <krevo/mm_types.h>

namespace krevo {

enum pageflags : unsigned {
  PG_locked,
  PG_error,
  PG_referenced,
  PG_uptodate,
  PG_dirty,
  PG_lru,
  PG_active,
  PG_waiters,
  PG_slab,
  PG_owner_priv_1,
  PG_arch_1,
  PG_reserved,
  PG_private,
  PG_private_2,
  PG_writeback,
  PG_head,
  PG_mappedtodisk,
  PG_reclaim,
  PG_swapbacked,
  PG_unevictable,
  PG_mlocked,
  __NR_PAGEFLAGS,
  // The swap cache marks swap-backed pages with owner_priv_1.
  PG_swapcache = PG_owner_priv_1,
};
static_assert(__NR_PAGEFLAGS == 21);

constexpr unsigned long PAGEFLAGS_MASK = (1ul << __NR_PAGEFLAGS) - 1;
// None of these may be set on a page being freed.
constexpr unsigned long PAGE_FLAGS_CHECK_AT_FREE =
    1ul << PG_locked | 1ul << PG_lru | 1ul << PG_active | 1ul << PG_slab | 1ul << PG_reserved |
    1ul << PG_private | 1ul << PG_private_2 | 1ul << PG_writeback | 1ul << PG_unevictable |
    1ul << PG_mlocked;
static_assert(PAGE_FLAGS_CHECK_AT_FREE == 0x187961);
// None may be set on a page being handed out; all are cleared when a page is freed.
constexpr unsigned long PAGE_FLAGS_CHECK_AT_PREP = PAGEFLAGS_MASK;
static_assert(PAGE_FLAGS_CHECK_AT_PREP == 0x1fffff);

// The `mapping` of a tail page.
constexpr uintptr_t TAIL_MAPPING = 0x400;
// `mapping` values with either low bit set are tagged (anonymous and movable mappings).
constexpr uintptr_t PAGE_MAPPING_FLAGS = 3;
// `_mapcount` values that mark a page's kind rather than count mappings.
constexpr int PAGE_BUDDY_MAPCOUNT_VALUE = -128;
constexpr int PAGE_KMEMCG_MAPCOUNT_VALUE = -512;

inline bool test_page_flag(const page* p, pageflags f) { return (p->flags >> f) & 1; }
inline void set_page_flag(page* p, pageflags f) { set_bit(f, &p->flags); }
inline void clear_page_flag(page* p, pageflags f) { clear_bit(f, &p->flags); }
inline void __set_page_flag(page* p, pageflags f) { p->flags |= 1ul << f; }
inline void __clear_page_flag(page* p, pageflags f) { p->flags &= ~(1ul << f); }

// The usual flag tests by name.
#define KREVO_PAGEFLAG(Name, bit)                                              \
  inline bool Page##Name(const page* p) { return test_page_flag(p, bit); }     \
  inline void SetPage##Name(page* p) { set_page_flag(p, bit); }                \
  inline void ClearPage##Name(page* p) { clear_page_flag(p, bit); }            \
  inline void __SetPage##Name(page* p) { __set_page_flag(p, bit); }            \
  inline void __ClearPage##Name(page* p) { __clear_page_flag(p, bit); }
KREVO_PAGEFLAG(Locked, PG_locked)
KREVO_PAGEFLAG(Error, PG_error)
KREVO_PAGEFLAG(Referenced, PG_referenced)
KREVO_PAGEFLAG(Uptodate, PG_uptodate)
KREVO_PAGEFLAG(Dirty, PG_dirty)
KREVO_PAGEFLAG(LRU, PG_lru)
KREVO_PAGEFLAG(Active, PG_active)
KREVO_PAGEFLAG(Waiters, PG_waiters)
KREVO_PAGEFLAG(Slab, PG_slab)
KREVO_PAGEFLAG(Reserved, PG_reserved)
KREVO_PAGEFLAG(Private, PG_private)
KREVO_PAGEFLAG(Private2, PG_private_2)
KREVO_PAGEFLAG(Writeback, PG_writeback)
KREVO_PAGEFLAG(Head, PG_head)
KREVO_PAGEFLAG(MappedToDisk, PG_mappedtodisk)
KREVO_PAGEFLAG(Reclaim, PG_reclaim)
KREVO_PAGEFLAG(SwapBacked, PG_swapbacked)
KREVO_PAGEFLAG(Unevictable, PG_unevictable)
KREVO_PAGEFLAG(Mlocked, PG_mlocked)
#undef KREVO_PAGEFLAG

inline bool TestClearPageWriteback(page* p) { return test_and_clear_bit(PG_writeback, &p->flags); }
inline bool TestSetPageWriteback(page* p) { return test_and_set_bit(PG_writeback, &p->flags); }
inline bool TestClearPageReferenced(page* p) { return test_and_clear_bit(PG_referenced, &p->flags); }
inline bool TestClearPageActive(page* p) { return test_and_clear_bit(PG_active, &p->flags); }
inline bool TestClearPageReclaim(page* p) { return test_and_clear_bit(PG_reclaim, &p->flags); }

inline bool TestClearPageError(page* p) { return test_and_clear_bit(PG_error, &p->flags); }
// The read-ahead marker shares its bit with `reclaim`.
inline bool PageReadahead(const page* p) { return test_page_flag(p, PG_reclaim); }
inline void SetPageReadahead(page* p) { set_page_flag(p, PG_reclaim); }
inline void ClearPageReadahead(page* p) { clear_page_flag(p, PG_reclaim); }
inline bool TestClearPageReadahead(page* p) { return test_and_clear_bit(PG_reclaim, &p->flags); }

inline bool PageSwapCache(const page* p) {
  return test_page_flag(p, PG_swapbacked) && test_page_flag(p, PG_swapcache);
}

// Compound pages.
inline bool PageTail(const page* p) {
  return reinterpret_cast<uintptr_t>(READ_ONCE(p->lru.next)) & 1;
}
inline bool PageCompound(const page* p) { return PageHead(p) || PageTail(p); }
inline page* compound_head(page* p) {
  uintptr_t h = reinterpret_cast<uintptr_t>(READ_ONCE(p->lru.next));
  return (h & 1) ? reinterpret_cast<page*>(h - 1) : p;
}
inline void set_compound_head(page* tail, page* head) {
  WRITE_ONCE(tail->lru.next, reinterpret_cast<list_head*>(reinterpret_cast<uintptr_t>(head) + 1));
}
inline void clear_compound_head(page* tail) { WRITE_ONCE(tail->lru.next, nullptr); }
// The halves of the first tail page's second `lru` word.
inline u16* compound_dtor_slot(page* head) { return reinterpret_cast<u16*>(&head[1].lru.prev); }
inline unsigned compound_order(page* head) {
  return PageHead(head) ? compound_dtor_slot(head)[1] : 0;
}
inline void set_compound_order(page* head, unsigned order) {
  compound_dtor_slot(head)[1] = static_cast<u16>(order);
}
inline atomic_t* compound_mapcount_ptr(page* head) {
  return reinterpret_cast<atomic_t*>(&head[1].mapping);
}

// Free buddy block heads.
inline bool PageBuddy(const page* p) { return atomic_read(&p->_mapcount) == PAGE_BUDDY_MAPCOUNT_VALUE; }
inline void __SetPageBuddy(page* p) { atomic_set(&p->_mapcount, PAGE_BUDDY_MAPCOUNT_VALUE); }
inline void __ClearPageBuddy(page* p) { atomic_set(&p->_mapcount, -1); }
inline bool PageKmemcg(const page* p) { return atomic_read(&p->_mapcount) == PAGE_KMEMCG_MAPCOUNT_VALUE; }

}  // namespace krevo
