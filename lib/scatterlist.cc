// Scatter lists: walking, tables, the page-by-page mapping iterator and copies between
// a list and a linear buffer.
#include <krevo/highmem.h>
#include <krevo/scatterlist.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include "asm/cacheflush.h"
#include "asm/irqflags.h"

namespace krevo {

scatterlist* sg_next(scatterlist* sg) {
  if (sg_is_last(sg)) return nullptr;
  sg++;
  if (unlikely(sg_is_chain(sg))) sg = sg_chain_ptr(sg);
  return sg;
}

int sg_nents(scatterlist* sg) {
  int nents = 0;
  for (; sg; sg = sg_next(sg)) nents++;
  return nents;
}

int sg_nents_for_len(scatterlist* sg, u64 len) {
  if (!len) return 0;
  int nents = 0;
  u64 total = 0;
  for (; sg; sg = sg_next(sg)) {
    nents++;
    total += sg->length;
    if (total >= len) return nents;
  }
  return -EINVAL;
}

scatterlist* sg_last(scatterlist* sgl, unsigned int nents) {
  scatterlist* sg;
  scatterlist* ret = nullptr;
  unsigned int i;
  for_each_sg(sgl, sg, nents, i) ret = sg;
  return ret;
}

void sg_init_table(scatterlist* sgl, unsigned int nents) {
  if (!nents) return;
  memset(sgl, 0, sizeof(*sgl) * nents);
  sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(scatterlist* sg, const void* buf, unsigned int buflen) {
  sg_init_table(sg, 1);
  sg_set_buf(sg, buf, buflen);
}

namespace {

// One flag for the whole system: the first over-long table request is reported.
bool too_long_warned;

scatterlist* sg_kmalloc(unsigned int nents, gfp_t gfp) {
  if (nents == SG_MAX_SINGLE_ALLOC) return reinterpret_cast<scatterlist*>(__get_free_pages(gfp, 0));
  return static_cast<scatterlist*>(kmalloc(nents * sizeof(scatterlist), gfp));
}

void sg_kfree(scatterlist* sg, unsigned int nents) {
  if (nents == SG_MAX_SINGLE_ALLOC)
    free_pages(reinterpret_cast<unsigned long>(sg), 0);
  else
    kfree(sg);
}

unsigned int sg_page_count(const scatterlist* sg) {
  return static_cast<unsigned>(PAGE_ALIGN(sg->offset + sg->length) >> PAGE_SHIFT);
}

}  // namespace

int __sg_alloc_table(sg_table* table, unsigned int nents, unsigned int max_ents,
                     scatterlist* first_chunk, gfp_t gfp, sg_alloc_fn alloc_fn) {
  memset(table, 0, sizeof(*table));
  if (nents == 0) return -EINVAL;
  if (nents > max_ents) {
    if (!too_long_warned) {
      too_long_warned = true;
      WARN(true, "scatterlist of %u entries is longer than one array of %u\n", nents, max_ents);
    }
    return -EINVAL;
  }
  scatterlist* sg = first_chunk ? first_chunk : alloc_fn(nents, gfp);
  if (unlikely(!sg)) return -ENOMEM;
  sg_init_table(sg, nents);
  table->nents = table->alloc_nents = nents;
  table->sgl = sg;
  return 0;
}

void __sg_free_table(sg_table* table, unsigned int max_ents, bool skip_first_chunk, sg_free_fn free_fn) {
  if (unlikely(!table->sgl)) return;
  scatterlist* sgl = table->sgl;
  while (table->alloc_nents) {
    unsigned int alloc_size = table->alloc_nents, sg_size;
    scatterlist* next;
    if (alloc_size > max_ents) {
      // The last entry of a full array links to the next one.
      next = sg_chain_ptr(&sgl[max_ents - 1]);
      alloc_size = max_ents;
      sg_size = alloc_size - 1;
    } else {
      sg_size = alloc_size;
      next = nullptr;
    }
    table->alloc_nents -= sg_size;
    if (skip_first_chunk)
      skip_first_chunk = false;
    else
      free_fn(sgl, alloc_size);
    sgl = next;
  }
  table->sgl = nullptr;
}

void sg_free_table(sg_table* table) { __sg_free_table(table, SG_MAX_SINGLE_ALLOC, false, sg_kfree); }

int sg_alloc_table(sg_table* table, unsigned int nents, gfp_t gfp) {
  int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, nullptr, gfp, sg_kmalloc);
  if (unlikely(ret)) __sg_free_table(table, SG_MAX_SINGLE_ALLOC, false, sg_kfree);
  return ret;
}

int sg_alloc_table_from_pages(sg_table* sgt, page** pages, unsigned int n_pages,
                              unsigned long offset, unsigned long size, gfp_t gfp) {
  if (!n_pages) {
    memset(sgt, 0, sizeof(*sgt));
    return -EINVAL;
  }
  // One entry per run of physically consecutive pages.
  unsigned int chunks = 1;
  for (unsigned int i = 1; i < n_pages; i++)
    if (page_to_pfn(pages[i]) != page_to_pfn(pages[i - 1]) + 1) chunks++;
  int ret = sg_alloc_table(sgt, chunks, gfp);
  if (unlikely(ret)) return ret;

  unsigned int cur = 0;
  scatterlist* s;
  unsigned int i;
  for_each_sg(sgt->sgl, s, sgt->alloc_nents, i) {
    unsigned int j = cur + 1;
    while (j < n_pages && page_to_pfn(pages[j]) == page_to_pfn(pages[j - 1]) + 1) j++;
    unsigned long chunk_size = ((j - cur) << PAGE_SHIFT) - offset;
    sg_set_page(s, pages[cur], static_cast<unsigned>(min(size, chunk_size)), static_cast<unsigned>(offset));
    size = size > chunk_size ? size - chunk_size : 0;
    offset = 0;
    cur = j;
  }
  return 0;
}

void __sg_page_iter_start(sg_page_iter* piter, scatterlist* sglist, unsigned int nents,
                          unsigned long page_index) {
  piter->advance = 0;
  piter->entry = sglist;
  piter->entries_left = nents;
  piter->page_index = static_cast<unsigned>(page_index);
}

bool __sg_page_iter_next(sg_page_iter* piter) {
  if (!piter->entries_left || !piter->entry) return false;
  piter->page_index += piter->advance;
  piter->advance = 1;
  while (piter->page_index >= sg_page_count(piter->entry)) {
    piter->page_index -= sg_page_count(piter->entry);
    piter->entry = sg_next(piter->entry);
    if (!--piter->entries_left || !piter->entry) return false;
  }
  return true;
}

void sg_miter_start(sg_miter* miter, scatterlist* sgl, unsigned int nents, unsigned int flags) {
  memset(miter, 0, sizeof(*miter));
  __sg_page_iter_start(&miter->piter, sgl, nents, 0);
  miter->flags = flags;
  WARN_ON(!(flags & (SG_MAP_TO_SG | SG_MAP_FROM_SG)));
}

namespace {

// Moves to the next page when the current one is used up.
bool sg_miter_get_next_page(sg_miter* miter) {
  if (!miter->chunk_remaining) {
    if (!__sg_page_iter_next(&miter->piter)) return false;
    scatterlist* sg = miter->piter.entry;
    unsigned int pgoffset = miter->piter.page_index;
    miter->chunk_offset = pgoffset ? 0 : sg->offset;
    unsigned int rem = sg->offset + sg->length - (pgoffset << PAGE_SHIFT) - miter->chunk_offset;
    miter->chunk_remaining = min(rem, static_cast<unsigned>(PAGE_SIZE) - miter->chunk_offset);
  }
  return true;
}

}  // namespace

bool sg_miter_skip(sg_miter* miter, size_t offset) {
  sg_miter_stop(miter);
  while (offset) {
    if (!sg_miter_get_next_page(miter)) return false;
    unsigned int consumed = static_cast<unsigned>(min<size_t>(offset, miter->chunk_remaining));
    miter->chunk_offset += consumed;
    miter->chunk_remaining -= consumed;
    offset -= consumed;
  }
  return true;
}

bool sg_miter_next(sg_miter* miter) {
  sg_miter_stop(miter);
  if (!sg_miter_get_next_page(miter)) return false;
  miter->page = sg_page_iter_page(&miter->piter);
  miter->consumed = miter->length = miter->chunk_remaining;
  char* base = static_cast<char*>((miter->flags & SG_MAP_ATOMIC) ? kmap_atomic(miter->page) : kmap(miter->page));
  miter->addr = base + miter->chunk_offset;
  return true;
}

void sg_miter_stop(sg_miter* miter) {
  // A user that claims more than the chunk held takes only the chunk.
  if (WARN_ON(miter->consumed > miter->length)) miter->consumed = miter->length;
  if (miter->addr) {
    miter->chunk_offset += static_cast<unsigned>(miter->consumed);
    miter->chunk_remaining -= static_cast<unsigned>(miter->consumed);
    if ((miter->flags & SG_MAP_TO_SG) && !PageSlab(miter->page)) flush_kernel_dcache_page(miter->page);
    if (miter->flags & SG_MAP_ATOMIC)
      kunmap_atomic(miter->addr);
    else
      kunmap(miter->page);
    miter->page = nullptr;
    miter->addr = nullptr;
    miter->length = 0;
    miter->consumed = 0;
  }
}

size_t sg_copy_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen,
                      size_t skip, bool to_buffer) {
  unsigned int sg_flags = SG_MAP_ATOMIC | (to_buffer ? SG_MAP_FROM_SG : SG_MAP_TO_SG);
  sg_miter miter;
  sg_miter_start(&miter, sgl, nents, sg_flags);
  if (!sg_miter_skip(&miter, skip)) return 0;

  size_t offset = 0;
  unsigned long flags;
  local_irq_save(flags);
  while (offset < buflen && sg_miter_next(&miter)) {
    size_t len = min(miter.length, buflen - offset);
    if (to_buffer)
      memcpy(static_cast<char*>(buf) + offset, miter.addr, len);
    else
      memcpy(miter.addr, static_cast<char*>(buf) + offset, len);
    miter.consumed = len;
    offset += len;
  }
  sg_miter_stop(&miter);
  local_irq_restore(flags);
  return offset;
}

size_t sg_copy_from_buffer(scatterlist* sgl, unsigned int nents, const void* buf, size_t buflen) {
  return sg_copy_buffer(sgl, nents, const_cast<void*>(buf), buflen, 0, false);
}
size_t sg_copy_to_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen) {
  return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}
size_t sg_pcopy_from_buffer(scatterlist* sgl, unsigned int nents, const void* buf, size_t buflen, size_t skip) {
  return sg_copy_buffer(sgl, nents, const_cast<void*>(buf), buflen, skip, false);
}
size_t sg_pcopy_to_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen, size_t skip) {
  return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

}  // namespace krevo
