// The page cache: each address_space's tree from page index to cached page (or the shadow
// entry an evicted page left), lookups with speculative references, insertion and removal
// under the tree lock, the page lock and the hashed page wait table, and the generic
// buffered read, write and fault paths built on them.
#pragma once
#include <krevo/fs.h>
#include <krevo/gfp.h>
#include <krevo/mm.h>
#include <krevo/radix-tree.h>
#include <krevo/rcupdate.h>
#include <krevo/types.h>
#include <krevo/wait.h>

namespace krevo {

struct iov_iter;
struct vm_area_struct;

// An RCU read-side section for a scope (the lockless lookups run in one).
struct [[nodiscard]] RcuReadSection {
  RcuReadSection() { rcu_read_lock(); }
  ~RcuReadSection() { rcu_read_unlock(); }
  RcuReadSection(const RcuReadSection&) = delete;
  RcuReadSection& operator=(const RcuReadSection&) = delete;
};

// Tree tags.
constexpr unsigned PAGECACHE_TAG_DIRTY = 0, PAGECACHE_TAG_WRITEBACK = 1, PAGECACHE_TAG_TOWRITE = 2;

// Lookup flags of pagecache_get_page.
constexpr int FIND_ACCESSED = 0x01, FIND_LOCK = 0x02, FIND_CREATE = 0x04, FIND_WRITE = 0x08,
              FIND_NOFS = 0x10, FIND_NOWAIT = 0x20;

inline gfp_t mapping_gfp_mask(const address_space* m) { return m->gfp_mask; }
inline gfp_t mapping_gfp_constraint(const address_space* m, gfp_t mask) { return m->gfp_mask & mask; }
inline void mapping_set_gfp_mask(address_space* m, gfp_t mask) { m->gfp_mask = mask; }
// The allocation flags that say how hard to try (what reclaim may do).
constexpr gfp_t GFP_RECLAIM_MASK = __GFP_RECLAIM | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN |
                                   __GFP_REPEAT | __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC |
                                   __GFP_NOMEMALLOC | __GFP_ATOMIC;

inline void mapping_set_error(address_space* m, int error) {
  if (!error) return;
  set_bit(error == -ENOSPC ? AS_ENOSPC : AS_EIO, &m->flags);
}
inline bool mapping_exiting(const address_space* m) { return (m->flags >> AS_EXITING) & 1; }
// A mapping whose pages reclaim must never take (they have no other copy).
inline void mapping_set_unevictable(address_space* m) { set_bit(AS_UNEVICTABLE, &m->flags); }
inline bool mapping_unevictable(const address_space* m) { return m && ((m->flags >> AS_UNEVICTABLE) & 1); }
inline bool mapping_writably_mapped(address_space* m) { return m->i_mmap_writable.load(mo::relaxed) > 0; }

// A reference taken only from a count that is not zero (a zero count means the page is
// being freed).
inline bool page_cache_get_speculative(page* pg) { return atomic_inc_not_zero(&pg->_refcount); }
inline bool get_page_unless_zero(page* pg) { return atomic_inc_not_zero(&pg->_refcount); }

// --- Lookups (each result carries a reference for the caller) --------------------------

void* find_get_entry(address_space* mapping, unsigned long offset);
void* find_lock_entry(address_space* mapping, unsigned long offset);
page* pagecache_get_page(address_space* mapping, unsigned long offset, int fgp_flags, gfp_t gfp);
inline page* find_get_page(address_space* m, unsigned long offset) { return pagecache_get_page(m, offset, 0, 0); }
inline page* find_lock_page(address_space* m, unsigned long offset) {
  return pagecache_get_page(m, offset, FIND_LOCK, 0);
}
inline page* find_or_create_page(address_space* m, unsigned long offset, gfp_t gfp) {
  return pagecache_get_page(m, offset, FIND_LOCK | FIND_ACCESSED | FIND_CREATE, gfp);
}
inline page* grab_cache_page(address_space* m, unsigned long index) {
  return find_or_create_page(m, index, mapping_gfp_mask(m));
}
unsigned find_get_entries(address_space* mapping, unsigned long start, unsigned nr_entries, page** entries,
                          unsigned long* indices);
unsigned find_get_pages(address_space* mapping, unsigned long start, unsigned nr_pages, page** pages);
unsigned find_get_pages_contig(address_space* mapping, unsigned long start, unsigned nr_pages, page** pages);
unsigned find_get_pages_tag(address_space* mapping, unsigned long* index, unsigned tag, unsigned nr_pages,
                            page** pages);
unsigned find_get_entries_tag(address_space* mapping, unsigned long start, unsigned tag, unsigned nr_entries,
                              page** entries, unsigned long* indices);
unsigned long page_cache_next_hole(address_space* mapping, unsigned long index, unsigned long max_scan);
unsigned long page_cache_prev_hole(address_space* mapping, unsigned long index, unsigned long max_scan);

// --- Insertion and removal ----------------------------------------------------------------

[[nodiscard]] int add_to_page_cache_locked(page* pg, address_space* mapping, unsigned long offset, gfp_t gfp);
[[nodiscard]] int add_to_page_cache_lru(page* pg, address_space* mapping, unsigned long offset, gfp_t gfp);
void __delete_from_page_cache(page* pg, void* shadow);
void delete_from_page_cache(page* pg);
[[nodiscard]] int replace_page_cache_page(page* old, page* neu, gfp_t gfp);
int try_to_release_page(page* pg, gfp_t gfp);
inline page* __page_cache_alloc(gfp_t gfp) { return alloc_pages(gfp, 0); }
inline page* page_cache_alloc_cold(address_space* m) { return __page_cache_alloc(mapping_gfp_mask(m) | __GFP_COLD); }

// --- The page lock and bit waits ------------------------------------------------------

wait_queue_head* page_waitqueue(page* pg);
void __lock_page(page* pg);
[[nodiscard]] int __lock_page_killable(page* pg);
int __lock_page_or_retry(page* pg, mm_struct* mm, unsigned flags);
inline void lock_page(page* pg) {
  if (!trylock_page(pg)) __lock_page(pg);
}
[[nodiscard]] inline int lock_page_killable(page* pg) { return trylock_page(pg) ? 0 : __lock_page_killable(pg); }
inline int lock_page_or_retry(page* pg, mm_struct* mm, unsigned flags) {
  return trylock_page(pg) || __lock_page_or_retry(pg, mm, flags);
}
void wait_on_page_bit(page* pg, int bit_nr);
[[nodiscard]] int wait_on_page_bit_killable(page* pg, int bit_nr);
inline void wait_on_page_locked(page* pg) {
  if (PageLocked(compound_head(pg))) wait_on_page_bit(compound_head(pg), PG_locked);
}
[[nodiscard]] inline int wait_on_page_locked_killable(page* pg) {
  return PageLocked(compound_head(pg)) ? wait_on_page_bit_killable(compound_head(pg), PG_locked) : 0;
}
inline void wait_on_page_writeback(page* pg) {
  if (PageWriteback(pg)) wait_on_page_bit(pg, PG_writeback);
}
void add_page_wait_queue(page* pg, wait_queue_entry* waiter);
void end_page_writeback(page* pg);
void page_endio(page* pg, bool is_write, int err);
void pagecache_init();

// Clears a page's writeback flag and its writeback tag; whether it was set.
bool test_clear_page_writeback(page* pg);

// --- Buffered I/O, faults and writeback of ranges --------------------------------------

ssize_t generic_file_read_iter(kiocb* iocb, iov_iter* iter);
ssize_t generic_write_checks(kiocb* iocb, iov_iter* from);
ssize_t generic_perform_write(filp* f, iov_iter* i, loff_t pos);
ssize_t __generic_file_write_iter(kiocb* iocb, iov_iter* from);
ssize_t generic_file_write_iter(kiocb* iocb, iov_iter* from);
ssize_t generic_file_direct_write(kiocb* iocb, iov_iter* from);
// The fault side of a file area, apart from the fault record: filemap_fault hands
// filemap_fault_page the record's page offset, fault flags and allocation flags and takes
// its page from it; filemap_map_pages hands filemap_map_pages_range the entry installer,
// which returns true when it mapped the page (the reference then passes to the mapping);
// filemap_page_mkwrite hands filemap_page_mkwrite_page the record's page. The results are
// fault results.
int filemap_fault_page(vm_area_struct* vma, unsigned long pgoff, unsigned fault_flags, gfp_t gfp, page** pagep);
void filemap_map_pages_range(vm_area_struct* vma, unsigned long start_pgoff, unsigned long end_pgoff,
                             bool (*install)(void* ctx, page* pg, unsigned long pgoff), void* ctx);
int filemap_page_mkwrite_page(vm_area_struct* vma, page* pg);
// The file areas' operations over the page cache, and the mmap operations that set them.
struct fault_context;
struct vm_operations_struct;
int filemap_fault(vm_area_struct* area, fault_context* vmf);
void filemap_map_pages(fault_context* vmf, unsigned long start_pgoff, unsigned long end_pgoff);
int filemap_page_mkwrite(vm_area_struct* area, fault_context* vmf);
extern const vm_operations_struct generic_file_vm_ops;
int generic_file_mmap(filp* f, vm_area_struct* vma);
int generic_file_readonly_mmap(filp* f, vm_area_struct* vma);

using filler_t = int(void* data, page* pg);
page* read_cache_page(address_space* mapping, unsigned long index, filler_t* filler, void* data);
page* read_cache_page_gfp(address_space* mapping, unsigned long index, gfp_t gfp);
page* grab_cache_page_write_begin(address_space* mapping, unsigned long index, unsigned flags);
int pagecache_write_begin(filp* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags,
                          page** pagep, void** fsdata);
int pagecache_write_end(filp* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pg,
                        void* fsdata);

// Sync modes of a writeback pass.
constexpr int WB_SYNC_NONE = 0, WB_SYNC_ALL = 1;
int __filemap_fdatawrite_range(address_space* mapping, loff_t start, loff_t end, int sync_mode);
int filemap_fdatawrite(address_space* mapping);
int filemap_fdatawrite_range(address_space* mapping, loff_t start, loff_t end);
int filemap_flush(address_space* mapping);
int filemap_fdatawait_range(address_space* mapping, loff_t start, loff_t end);
int filemap_fdatawait(address_space* mapping);
void filemap_fdatawait_keep_errors(address_space* mapping);
int filemap_write_and_wait(address_space* mapping);
int filemap_write_and_wait_range(address_space* mapping, loff_t start, loff_t end);
int filemap_check_errors(address_space* mapping);

// --- Read-ahead -------------------------------------------------------------------------

constexpr unsigned VM_READAHEAD_PAGES = 32;  // 128 KB
void page_cache_sync_readahead(address_space* mapping, file_ra_state* ra, filp* f, unsigned long offset,
                               unsigned long req_size);
void page_cache_async_readahead(address_space* mapping, file_ra_state* ra, filp* f, page* pg,
                                unsigned long offset, unsigned long req_size);
int __do_page_cache_readahead(address_space* mapping, filp* f, unsigned long offset, unsigned long nr_to_read,
                              unsigned long lookahead_size);
int force_page_cache_readahead(address_space* mapping, filp* f, unsigned long offset, unsigned long nr_to_read);
unsigned long ra_submit(file_ra_state* ra, address_space* mapping, filp* f);
int read_cache_pages(address_space* mapping, list_head* pages, filler_t* filler, void* data);
long sys_readahead(int fd, loff_t offset, size_t count);

// --- Truncation and invalidation --------------------------------------------------------

void truncate_inode_pages_range(address_space* mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(address_space* mapping, loff_t lstart);
void truncate_inode_pages_final(address_space* mapping);
void truncate_pagecache(inode* ino, loff_t newsize);
void truncate_setsize(inode* ino, loff_t newsize);
void truncate_pagecache_range(inode* ino, loff_t lstart, loff_t lend);
void pagecache_isize_extended(inode* ino, loff_t from, loff_t to);
int truncate_inode_page(address_space* mapping, page* pg);
int generic_error_remove_page(address_space* mapping, page* pg);
void do_invalidatepage(page* pg, unsigned offset, unsigned length);
int invalidate_inode_page(page* pg);
unsigned long invalidate_mapping_pages(address_space* mapping, unsigned long start, unsigned long end);
int invalidate_inode_pages2_range(address_space* mapping, unsigned long start, unsigned long end);
int invalidate_inode_pages2(address_space* mapping);
void clear_shadow_entry(address_space* mapping, unsigned long index, void* entry);
// Unmaps the file's bytes [holebegin, holebegin + holelen) (0: to the end) from every
// address space; even_cows: private copies as well.
void unmap_mapping_range(address_space* mapping, loff_t holebegin, loff_t holelen, int even_cows);

}  // namespace krevo
