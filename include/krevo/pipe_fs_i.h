// Pipe buffer rings (interim: the ring and slot records that the pipe-filling iterator
// works on, and the two slot operation tables).
#pragma once
#include <krevo/mm_types.h>
#include <krevo/types.h>

namespace krevo {

struct pipe_inode_info;
struct pipe_buffer;

struct pipe_buf_operations {
  // Drops the slot's page.
  void (*release)(pipe_inode_info* pipe, pipe_buffer* buf);
};

struct pipe_buffer {
  struct page* page;
  unsigned int offset;
  unsigned int len;
  const pipe_buf_operations* ops;
};

struct pipe_inode_info {
  unsigned int nrbufs;   // slots in use
  unsigned int curbuf;   // first slot in use
  unsigned int buffers;  // ring size, a power of two
  pipe_buffer* bufs;
};
using pipe_info = pipe_inode_info;

// Slots holding a page that a pipe writer allocated, and referenced page-cache pages.
extern const pipe_buf_operations default_pipe_buf_ops;
extern const pipe_buf_operations page_cache_pipe_buf_ops;

}  // namespace krevo
