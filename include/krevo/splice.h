// Splice: moving page references between files and pipes, between two pipes, and between
// user memory and a pipe, and the direct file-to-file splice of sendfile and
// copy_file_range through a task's internal pipe.
#pragma once
#include <krevo/pipe_fs_i.h>
#include <krevo/types.h>

namespace krevo {

struct filp;
struct iov_iter;
struct page;

// Flags of splice, tee and vmsplice (other bits are ignored).
constexpr unsigned SPLICE_F_MOVE = 0x1,      // try to move pages rather than copy (a hint)
    SPLICE_F_NONBLOCK = 0x2,                 // do not block on a pipe
    SPLICE_F_MORE = 0x4,                     // more data follows
    SPLICE_F_GIFT = 0x8;                     // vmsplice: the pages are given away

// One splice call's state, handed to the actors.
struct splice_request {
  size_t total_len;  // still wanted
  unsigned int len;  // the current piece
  unsigned int flags;
  union {
    filp* file;      // the target file
    iov_iter* iter;  // vmsplice: the user memory
    void* data;
  } u;
  loff_t pos;          // position in the target
  loff_t* opos;        // direct splices: the output position
  size_t num_spliced;  // bytes done so far
  bool need_wakeup;    // slots were freed: the pipe's writers are to be woken
};

struct partial_page {
  unsigned int offset;
  unsigned int len;
  unsigned long private_data;
};

// Pages to queue into a pipe.
struct splice_pipe_desc {
  page** pages;
  partial_page* partial;
  int nr_pages;
  unsigned int nr_pages_max;  // capacity of both arrays
  unsigned int flags;
  const pipe_buf_operations* ops;                // for the new slots
  void (*spd_release)(splice_pipe_desc*, unsigned int);  // for pages that did not fit
};

// The capacity of a descriptor's arrays kept on the caller's stack.
constexpr unsigned SPD_INLINE_PAGES = PIPE_DEF_BUFFERS;

using splice_actor = int (*)(pipe_inode_info* pipe, pipe_buffer* buf, splice_request* sd);
using splice_direct_actor = int (*)(pipe_inode_info* pipe, splice_request* sd);

// Slots of pinned user pages (vmsplice) and of pages that must stay with their owner.
extern const pipe_buf_operations user_page_pipe_buf_ops;
extern const pipe_buf_operations nosteal_pipe_buf_ops;
int generic_pipe_buf_nosteal(pipe_inode_info* pipe, pipe_buffer* buf);

ssize_t splice_to_pipe(pipe_inode_info* pipe, splice_pipe_desc* spd);
ssize_t add_to_pipe(pipe_inode_info* pipe, pipe_buffer* buf);
// Grows the descriptor's arrays (given with SPD_INLINE_PAGES entries) to the pipe's ring
// size when that is larger; 0 or -ENOMEM. splice_shrink_spd frees what it allocated.
int splice_grow_spd(const pipe_inode_info* pipe, splice_pipe_desc* spd);
void splice_shrink_spd(splice_pipe_desc* spd);
void spd_release_page(splice_pipe_desc* spd, unsigned int i);

ssize_t generic_file_splice_read(filp* in, loff_t* ppos, pipe_inode_info* pipe, size_t len, unsigned flags);
ssize_t iter_file_splice_write(pipe_inode_info* pipe, filp* out, loff_t* ppos, size_t len, unsigned flags);
ssize_t generic_splice_sendpage(pipe_inode_info* pipe, filp* out, loff_t* ppos, size_t len, unsigned flags);
// Drains the pipe into out through the actor; splice_from_pipe takes the pipe lock, the
// caller of __splice_from_pipe holds it.
ssize_t splice_from_pipe(pipe_inode_info* pipe, filp* out, loff_t* ppos, size_t len, unsigned flags,
                         splice_actor actor);
ssize_t __splice_from_pipe(pipe_inode_info* pipe, splice_request* sd, splice_actor actor);
ssize_t splice_direct_to_actor(filp* in, splice_request* sd, splice_direct_actor actor);
// vfs_write from kernel memory at a copy of pos.
ssize_t kernel_write(filp* file, const char* buf, size_t count, loff_t pos);

long sys_splice(int fd_in, loff_t __user* off_in, int fd_out, loff_t __user* off_out, size_t len,
                unsigned int flags);
long sys_tee(int fdin, int fdout, size_t len, unsigned int flags);
struct iovec;
long sys_vmsplice(int fd, const iovec __user* iov, unsigned long nr_segs, unsigned int flags);

}  // namespace krevo
