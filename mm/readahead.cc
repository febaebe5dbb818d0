// Read-ahead: windows of file pages read before they are asked for, growing while a file
// is read sequentially, with a marker page that starts the next window while the reader
// consumes the current one; the forced form of the readahead call and of file advice.
#include <krevo/bitops.h>
#include <krevo/fdtable.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/pagemap.h>
#include <krevo/swap.h>

namespace krevo {

namespace {

// Forced read-ahead goes in chunks of 2 MB.
constexpr unsigned long FORCE_CHUNK_PAGES = 512;
// Backing devices keep no optimal I/O size yet.
constexpr unsigned long kIoPages = 0;

unsigned long roundup_pow_of_two_ul(unsigned long n) {
  unsigned long r = 1;
  while (r < n) r <<= 1;
  return r;
}

unsigned long get_init_ra_size(unsigned long size, unsigned long max) {
  unsigned long newsize = roundup_pow_of_two_ul(size);
  if (newsize <= max / 32)
    newsize *= 4;
  else if (newsize <= max / 4)
    newsize *= 2;
  else
    newsize = max;
  return newsize;
}

unsigned long get_next_ra_size(const file_ra_state* ra, unsigned long max) {
  unsigned long cur = ra->size;
  unsigned long newsize = cur < max / 16 ? 4 * cur : 2 * cur;
  return min(newsize, max);
}

// Counts the cached pages just before index, up to max.
unsigned long count_history_pages(address_space* mapping, unsigned long offset, unsigned long max) {
  RcuReadSection rcu;
  unsigned long head = page_cache_prev_hole(mapping, offset - 1, max);
  return offset - 1 - head;
}

// Read-ahead from the pages already cached before index (interleaved or restarted
// sequential reads): whether a window was set up.
bool try_context_readahead(address_space* mapping, file_ra_state* ra, unsigned long offset,
                           unsigned long req_size, unsigned long max) {
  unsigned long size = count_history_pages(mapping, offset, max);
  // Not more cached history than the request: a random read.
  if (size <= req_size) return false;
  // Cached all the way back to the file's start: a long sequential stream.
  if (size >= offset) size *= 2;
  ra->start = offset;
  ra->size = static_cast<unsigned>(min(size + req_size, max));
  ra->async_size = 1;
  return true;
}

unsigned long ondemand_readahead(address_space* mapping, file_ra_state* ra, filp* f, bool hit_readahead_marker,
                                 unsigned long offset, unsigned long req_size) {
  unsigned long max_pages = ra->ra_pages;
  if (req_size > max_pages && kIoPages > max_pages) max_pages = min(req_size, kIoPages);

  if (!offset) goto initial_readahead;

  // Sequential: the marker was reached, or the window used up.
  if (offset == ra->start + ra->size - ra->async_size || offset == ra->start + ra->size) {
    ra->start += ra->size;
    ra->size = static_cast<unsigned>(get_next_ra_size(ra, max_pages));
    ra->async_size = ra->size;
    goto readit;
  }

  // A marker hit without matching state: interleaved readers of one file.
  if (hit_readahead_marker) {
    unsigned long start;
    {
      RcuReadSection rcu;
      start = page_cache_next_hole(mapping, offset + 1, max_pages);
    }
    if (!start || start - offset > max_pages) return 0;
    ra->start = start;
    ra->size = static_cast<unsigned>(start - offset);
    ra->size += static_cast<unsigned>(req_size);
    ra->size = static_cast<unsigned>(get_next_ra_size(ra, max_pages));
    ra->async_size = ra->size;
    goto readit;
  }

  if (req_size > max_pages) goto initial_readahead;

  {
    // The read continues where the last one ended, or rereads that page.
    unsigned long prev_offset = static_cast<unsigned long>(ra->prev_pos >> PAGE_SHIFT);
    if (offset - prev_offset <= 1ul) goto initial_readahead;
  }

  if (try_context_readahead(mapping, ra, offset, req_size, max_pages)) goto readit;

  // A random read: exactly what was asked for, the state left alone.
  return static_cast<unsigned long>(__do_page_cache_readahead(mapping, f, offset, req_size, 0));

initial_readahead:
  ra->start = offset;
  ra->size = static_cast<unsigned>(get_init_ra_size(req_size, max_pages));
  ra->async_size = ra->size > req_size ? static_cast<unsigned>(ra->size - req_size) : ra->size;

readit:
  // A window that would hit its own marker at once takes in the next one now.
  if (offset == ra->start && ra->size == ra->async_size) {
    ra->async_size = static_cast<unsigned>(get_next_ra_size(ra, max_pages));
    ra->size += ra->async_size;
  }
  return ra_submit(ra, mapping, f);
}

void read_cache_pages_invalidate_page(address_space* mapping, page* pg) {
  if (PagePrivate(pg) || PagePrivate2(pg)) {
    if (!trylock_page(pg)) BUG();
    pg->mapping = mapping;
    do_invalidatepage(pg, 0, PAGE_SIZE);
    pg->mapping = nullptr;
    unlock_page(pg);
  }
  put_page(pg);
}

void read_cache_pages_invalidate_pages(address_space* mapping, list_head* pages) {
  while (!list_empty(pages)) {
    page* victim = list_entry(pages->prev, page, lru);
    list_del(&victim->lru);
    read_cache_pages_invalidate_page(mapping, victim);
  }
}

int read_pages(address_space* mapping, filp* f, list_head* pages, unsigned nr_pages, gfp_t gfp) {
  int ret = 0;
  if (mapping->a_ops->readpages) {
    ret = mapping->a_ops->readpages(f, mapping, pages, nr_pages);
    // Pages the operation left on the list were not read: drop them.
    put_pages_list(pages);
    return ret;
  }
  for (unsigned i = 0; i < nr_pages; i++) {
    page* pg = list_entry(pages->prev, page, lru);
    list_del(&pg->lru);
    if (!add_to_page_cache_lru(pg, mapping, pg->index, gfp)) (void)mapping->a_ops->readpage(f, pg);
    put_page(pg);
  }
  return ret;
}

}  // namespace

void file_ra_state_init(file_ra_state* ra, address_space*) {
  ra->ra_pages = VM_READAHEAD_PAGES;
  ra->prev_pos = -1;
}

int __do_page_cache_readahead(address_space* mapping, filp* f, unsigned long offset, unsigned long nr_to_read,
                              unsigned long lookahead_size) {
  inode* ino = mapping->host;
  LIST_HEAD(page_pool);
  int ret = 0;
  gfp_t gfp = mapping_gfp_mask(mapping) | __GFP_COLD | __GFP_NORETRY | __GFP_NOWARN;
  loff_t isize = i_size_read(ino);
  if (isize == 0) return 0;
  unsigned long end_index = static_cast<unsigned long>((isize - 1) >> PAGE_SHIFT);
  for (unsigned long page_idx = 0; page_idx < nr_to_read; page_idx++) {
    unsigned long page_offset = offset + page_idx;
    if (page_offset > end_index) break;
    void* entry;
    {
      RcuReadSection rcu;
      entry = radix_tree_lookup(&mapping->page_tree, page_offset);
    }
    if (entry && !radix_tree_exceptional_entry(entry)) continue;
    page* pg = __page_cache_alloc(gfp);
    if (!pg) break;
    pg->index = page_offset;
    list_add(&pg->lru, &page_pool);
    if (page_idx == nr_to_read - lookahead_size) SetPageReadahead(pg);
    ret++;
  }
  // Read errors are not reported here: a page left not up to date makes the reader read
  // it itself.
  if (ret) (void)read_pages(mapping, f, &page_pool, static_cast<unsigned>(ret), gfp);
  BUG_ON(!list_empty(&page_pool));
  return ret;
}

int force_page_cache_readahead(address_space* mapping, filp* f, unsigned long offset, unsigned long nr_to_read) {
  if (unlikely(!mapping->a_ops || (!mapping->a_ops->readpage && !mapping->a_ops->readpages))) return -EINVAL;
  unsigned long max_pages = max<unsigned long>(kIoPages, f->readahead.ra_pages);
  nr_to_read = min(nr_to_read, max_pages);
  while (nr_to_read) {
    unsigned long this_chunk = min(nr_to_read, FORCE_CHUNK_PAGES);
    int err = __do_page_cache_readahead(mapping, f, offset, this_chunk, 0);
    if (err < 0) return err;
    offset += this_chunk;
    nr_to_read -= this_chunk;
  }
  return 0;
}

unsigned long ra_submit(file_ra_state* ra, address_space* mapping, filp* f) {
  return static_cast<unsigned long>(__do_page_cache_readahead(mapping, f, ra->start, ra->size, ra->async_size));
}

void page_cache_sync_readahead(address_space* mapping, file_ra_state* ra, filp* f, unsigned long offset,
                               unsigned long req_size) {
  if (!ra->ra_pages) return;
  // Random access: exactly the request.
  if (f && (f->mode & FM_RANDOM)) {
    (void)force_page_cache_readahead(mapping, f, offset, req_size);
    return;
  }
  (void)ondemand_readahead(mapping, ra, f, false, offset, req_size);
}

void page_cache_async_readahead(address_space* mapping, file_ra_state* ra, filp* f, page* pg,
                                unsigned long offset, unsigned long req_size) {
  if (!ra->ra_pages) return;
  // Under writeback the bit means reclaim, not the marker.
  if (PageWriteback(pg)) return;
  ClearPageReadahead(pg);
  // No device reports read congestion yet.
  (void)ondemand_readahead(mapping, ra, f, true, offset, req_size);
}

int read_cache_pages(address_space* mapping, list_head* pages, filler_t* filler, void* data) {
  int ret = 0;
  while (!list_empty(pages)) {
    page* pg = list_entry(pages->prev, page, lru);
    list_del(&pg->lru);
    if (add_to_page_cache_lru(pg, mapping, pg->index, mapping_gfp_constraint(mapping, GFP_KERNEL))) {
      read_cache_pages_invalidate_page(mapping, pg);
      continue;
    }
    put_page(pg);
    ret = filler(data, pg);
    if (unlikely(ret)) {
      read_cache_pages_invalidate_pages(mapping, pages);
      break;
    }
  }
  return ret;
}

long sys_readahead(int fd, loff_t offset, size_t count) {
  long ret = -EBADF;
  filp* f = fget(static_cast<unsigned>(fd));
  if (!f) return ret;
  if (f->mode & FM_READ) {
    address_space* mapping = f->mapping;
    if (mapping && mapping->a_ops) {
      unsigned long start = static_cast<unsigned long>(offset >> PAGE_SHIFT);
      unsigned long end = static_cast<unsigned long>((offset + static_cast<loff_t>(count) - 1) >> PAGE_SHIFT);
      unsigned long len = end - start + 1;
      ret = force_page_cache_readahead(mapping, f, start, len);
    } else {
      ret = -EINVAL;
    }
  }
  fput(f);
  return ret;
}

}  // namespace krevo
