// Buffer heads: the record that describes one block-sized piece of a page-cache page, its
// state bits, and the block-mapping callback of block-based file systems. Only the
// record, its state bits and the callback's type exist so far (the block-map answer
// that the extent map of block-mapped files asks for).
#pragma once
#include <krevo/atomic.h>
#include <krevo/list.h>
#include <krevo/types.h>

namespace krevo {

struct address_space;
struct block_device;
struct inode;
struct page;

struct buffer_head {
  u32 b_state;                   // BUF_* bits
  buffer_head* b_next_in_page;   // the page's ring of buffers
  page* b_host_page;
  u64 b_blocknr;                 // on the device, in units of b_size
  u32 b_size;                    // block size, or the length of a mapped run
  char* b_addr;
  block_device* b_device;
  void (*b_on_done)(buffer_head* bh, int uptodate);
  void* b_cookie;
  list_head b_meta_link;
  address_space* b_meta_owner;
  atomic_t b_refs;
};

enum : unsigned {
  BUF_UPTODATE = 0,
  BUF_DIRTY = 1,
  BUF_LOCKED = 2,
  BUF_REQUESTED = 3,
  BUF_PAGE_DONE_LOCK = 4,
  BUF_MAPPED = 5,
  BUF_NEW = 6,
  BUF_ASYNC_READ = 7,
  BUF_ASYNC_WRITE = 8,
  BUF_DELAYED = 9,
  BUF_BOUNDARY = 10,
  BUF_WRITE_ERROR = 11,
  BUF_UNWRITTEN = 12,
  BUF_QUIET = 13,
  BUF_METADATA = 14,
  BUF_PRIORITY = 15,
  BUF_DEFER_COMPLETION = 16,
  BUF_FS_PRIVATE_FIRST = 17,
};

inline bool buffer_mapped(const buffer_head* bh) { return bh->b_state & (1u << BUF_MAPPED); }
inline void set_buffer_mapped(buffer_head* bh) { bh->b_state |= 1u << BUF_MAPPED; }

// The file system's block mapping: maps file block `block` (in units of the inode's
// block size) into bh, at most bh->b_size bytes from it, allocating when create is 1;
// 0 or a negative error.
using get_block_t = int(inode* ino, u64 block, buffer_head* bh, int create);

}  // namespace krevo
