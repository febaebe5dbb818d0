// Scatter lists: a buffer described as pieces of pages, for DMA engines and for code
// that walks data page by page.
//
// An entry's page word holds the page record's address with two marks in its low bits:
// bit 0 makes the entry a chain link (the rest is the address of the next array of
// entries), bit 1 marks the last entry of the list.
#pragma once
#include <krevo/gfp.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/types.h>

namespace krevo {

struct scatterlist {
  unsigned long page_word;
  unsigned int offset;   // of the piece in its page; a piece may run on into the next pages
  unsigned int length;
  dma_addr_t dma_address;
};
static_assert(sizeof(scatterlist) == 16 && __builtin_offsetof(scatterlist, offset) == 4 &&
              __builtin_offsetof(scatterlist, length) == 8 &&
              __builtin_offsetof(scatterlist, dma_address) == 12);

constexpr unsigned long SG_CHAIN = 0x01, SG_END = 0x02;

struct sg_table {
  scatterlist* sgl;
  unsigned int nents;        // entries in use
  unsigned int alloc_nents;  // entries allocated, chain entries included
};

// Single-array limit of general tables: 256 entries, exactly one page.
constexpr unsigned SG_MAX_SINGLE_ALLOC = PAGE_SIZE / sizeof(scatterlist);
// Chunk size of the chained (pool) tables.
constexpr unsigned SG_CHUNK_SIZE = 128;

inline bool sg_is_chain(const scatterlist* sg) { return sg->page_word & SG_CHAIN; }
inline bool sg_is_last(const scatterlist* sg) { return sg->page_word & SG_END; }
inline scatterlist* sg_chain_ptr(const scatterlist* sg) {
  return reinterpret_cast<scatterlist*>(sg->page_word & ~(SG_CHAIN | SG_END));
}
inline page* sg_page(const scatterlist* sg) {
  BUG_ON(sg_is_chain(sg));
  return reinterpret_cast<page*>(sg->page_word & ~(SG_CHAIN | SG_END));
}
inline void sg_assign_page(scatterlist* sg, page* p) {
  unsigned long w = reinterpret_cast<unsigned long>(p);
  BUG_ON(w & (SG_CHAIN | SG_END));  // page records are at least 4-byte aligned
  sg->page_word = (sg->page_word & (SG_CHAIN | SG_END)) | w;
}
inline void sg_set_page(scatterlist* sg, page* p, unsigned int len, unsigned int offset) {
  sg_assign_page(sg, p);
  sg->offset = offset;
  sg->length = len;
}
// A piece of directly mapped kernel memory.
inline void sg_set_buf(scatterlist* sg, const void* buf, unsigned int len) {
  sg_set_page(sg, virt_to_page(buf), len, static_cast<unsigned>(offset_in_page(buf)));
}
inline void sg_mark_end(scatterlist* sg) { sg->page_word = (sg->page_word | SG_END) & ~SG_CHAIN; }
inline void sg_unmark_end(scatterlist* sg) { sg->page_word &= ~SG_END; }
// Makes the last entry of prv (prv_nents entries) a link to the array sgl.
inline void sg_chain(scatterlist* prv, unsigned int prv_nents, scatterlist* sgl) {
  scatterlist* link = &prv[prv_nents - 1];
  link->offset = 0;
  link->length = 0;
  link->page_word = (reinterpret_cast<unsigned long>(sgl) | SG_CHAIN) & ~SG_END;
}
inline phys_addr_t sg_phys(const scatterlist* sg) { return page_to_phys(sg_page(sg)) + sg->offset; }
inline void* sg_virt(const scatterlist* sg) { return static_cast<char*>(page_address(sg_page(sg))) + sg->offset; }
inline dma_addr_t& sg_dma_address(scatterlist* sg) { return sg->dma_address; }
inline unsigned int& sg_dma_len(scatterlist* sg) { return sg->length; }

scatterlist* sg_next(scatterlist* sg);
int sg_nents(scatterlist* sg);
int sg_nents_for_len(scatterlist* sg, u64 len);
scatterlist* sg_last(scatterlist* sgl, unsigned int nents);
void sg_init_table(scatterlist* sgl, unsigned int nents);
void sg_init_one(scatterlist* sg, const void* buf, unsigned int buflen);

#define for_each_sg(sglist, sg, nr, __i) \
  for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = ::krevo::sg_next(sg))

using sg_alloc_fn = scatterlist* (*)(unsigned int nents, gfp_t gfp);
using sg_free_fn = void (*)(scatterlist* sgl, unsigned int nents);

[[nodiscard]] int __sg_alloc_table(sg_table* table, unsigned int nents, unsigned int max_ents,
                                   scatterlist* first_chunk, gfp_t gfp, sg_alloc_fn alloc_fn);
[[nodiscard]] int sg_alloc_table(sg_table* table, unsigned int nents, gfp_t gfp);
void __sg_free_table(sg_table* table, unsigned int max_ents, bool skip_first_chunk, sg_free_fn free_fn);
void sg_free_table(sg_table* table);
[[nodiscard]] int sg_alloc_table_from_pages(sg_table* sgt, page** pages, unsigned int n_pages,
                                            unsigned long offset, unsigned long size, gfp_t gfp);

// The reserve pools of the storage path (arrays of up to 128 entries).
scatterlist* sg_pool_alloc(unsigned int nents, gfp_t gfp);
void sg_pool_free(scatterlist* sgl, unsigned int nents);
[[nodiscard]] int sg_alloc_table_chained(sg_table* table, int nents, scatterlist* first_chunk);
void sg_free_table_chained(sg_table* table, bool first_chunk);
int sg_pool_init();
void sg_pool_exit();

// Walking a list page by page.
struct sg_page_iter {
  scatterlist* entry;        // current entry
  unsigned int page_index;   // page within that entry's piece
  unsigned int entries_left;
  int advance;               // 0 before the first step, 1 after
};
void __sg_page_iter_start(sg_page_iter* piter, scatterlist* sglist, unsigned int nents,
                          unsigned long page_index);
bool __sg_page_iter_next(sg_page_iter* piter);
inline page* sg_page_iter_page(sg_page_iter* piter) { return nth_page(sg_page(piter->entry), piter->page_index); }

// Mapping iterator: the list as chunks that never cross a page.
constexpr unsigned SG_MAP_ATOMIC = 1, SG_MAP_TO_SG = 2, SG_MAP_FROM_SG = 4;
struct sg_miter {
  struct page* page;     // page mapped now
  void* addr;            // kernel address of the chunk
  size_t length;         // bytes at addr
  size_t consumed;       // bytes the user took (may be lowered below length)
  sg_page_iter piter;
  unsigned int chunk_offset;     // offset in the page of the next data
  unsigned int chunk_remaining;  // bytes left in the current page
  unsigned int flags;
};
void sg_miter_start(sg_miter* miter, scatterlist* sgl, unsigned int nents, unsigned int flags);
bool sg_miter_skip(sg_miter* miter, size_t offset);
bool sg_miter_next(sg_miter* miter);
void sg_miter_stop(sg_miter* miter);

size_t sg_copy_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen,
                      size_t skip, bool to_buffer);
size_t sg_copy_from_buffer(scatterlist* sgl, unsigned int nents, const void* buf, size_t buflen);
size_t sg_copy_to_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen);
size_t sg_pcopy_from_buffer(scatterlist* sgl, unsigned int nents, const void* buf, size_t buflen, size_t skip);
size_t sg_pcopy_to_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen, size_t skip);

}  // namespace krevo
