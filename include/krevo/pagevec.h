// Page vectors: batches of page references, so that the LRU lock is taken once per batch.
#pragma once
#include <krevo/types.h>

namespace krevo {

struct page;
struct address_space;

constexpr unsigned PAGEVEC_SIZE = 14;

struct pagevec {
  unsigned long nr;
  unsigned long cold;
  page* pages[PAGEVEC_SIZE];
};

inline void pagevec_init(pagevec* pvec, int cold) {
  pvec->nr = 0;
  pvec->cold = static_cast<unsigned long>(cold);
}
inline void pagevec_reinit(pagevec* pvec) { pvec->nr = 0; }
inline unsigned pagevec_count(const pagevec* pvec) { return static_cast<unsigned>(pvec->nr); }
inline unsigned pagevec_space(const pagevec* pvec) { return PAGEVEC_SIZE - static_cast<unsigned>(pvec->nr); }
// Adds a page; the space left after it (0: the vector is full).
inline unsigned pagevec_add(pagevec* pvec, page* pg) {
  pvec->pages[pvec->nr++] = pg;
  return pagevec_space(pvec);
}

void __pagevec_release(pagevec* pvec);
inline void pagevec_release(pagevec* pvec) {
  if (pagevec_count(pvec)) __pagevec_release(pvec);
}
void __pagevec_lru_add(pagevec* pvec);
unsigned pagevec_lookup(pagevec* pvec, address_space* mapping, unsigned long start, unsigned nr_pages);
unsigned pagevec_lookup_tag(pagevec* pvec, address_space* mapping, unsigned long* index, unsigned tag,
                            unsigned nr_pages);
unsigned pagevec_lookup_entries(pagevec* pvec, address_space* mapping, unsigned long start, unsigned nr_entries,
                                unsigned long* indices);
void pagevec_remove_exceptionals(pagevec* pvec);

}  // namespace krevo
