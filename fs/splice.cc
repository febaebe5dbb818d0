// The generic pipe slot operations and the slot tables of data read into a pipe, and
// direct splices between two files (interim: through one kernel page at a time, with the
// files' plain read and write operations).
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/gfp.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/pipe_fs_i.h>
#include "asm/page.h"
#include "asm/uaccess.h"

namespace krevo {

int generic_pipe_buf_confirm(pipe_inode_info*, pipe_buffer*) { return 0; }
void generic_pipe_buf_get(pipe_inode_info*, pipe_buffer* buf) { get_page(buf->page); }
void generic_pipe_buf_release(pipe_inode_info*, pipe_buffer* buf) { put_page(buf->page); }

// Only a page the pipe alone references can be taken over. No page lock is ever held for
// long here, so the lock is taken at once.
int generic_pipe_buf_steal(pipe_inode_info*, pipe_buffer* buf) {
  if (page_count(buf->page) != 1) return 1;
  SetPageLocked(buf->page);
  return 0;
}

const pipe_buf_operations default_pipe_buf_ops = {1, generic_pipe_buf_confirm, generic_pipe_buf_release,
                                                  generic_pipe_buf_steal, generic_pipe_buf_get};
const pipe_buf_operations page_cache_pipe_buf_ops = {0, generic_pipe_buf_confirm, generic_pipe_buf_release,
                                                     generic_pipe_buf_steal, generic_pipe_buf_get};

long do_splice_direct(filp* in, loff_t* ppos, filp* out, loff_t* opos, size_t len, unsigned) {
  char* buf = reinterpret_cast<char*>(__get_free_page(GFP_KERNEL));
  if (!buf) return -ENOMEM;
  mm_segment_t old_fs = get_fs();
  set_fs(KERNEL_DS);
  long done = 0;
  while (len) {
    size_t n = min<size_t>(len, PAGE_SIZE);
    ssize_t r = __vfs_read(in, reinterpret_cast<char __user*>(buf), n, ppos);
    if (r <= 0) {
      if (!done) done = r;
      break;
    }
    ssize_t w = 0;
    while (w < r) {
      ssize_t k = __vfs_write(out, reinterpret_cast<const char __user*>(buf + w), static_cast<size_t>(r - w), opos);
      if (k <= 0) {
        if (!done && !w) done = k;
        break;
      }
      w += k;
    }
    // What the output did not take stays unread.
    *ppos -= r - w;
    done += w;
    len -= static_cast<size_t>(w);
    // A short read is all the input has now (a terminal's line, a pipe's contents):
    // another read would wait for more.
    if (w < r || static_cast<size_t>(r) < n) break;
  }
  set_fs(old_fs);
  free_page(reinterpret_cast<unsigned long>(buf));
  return done;
}

}  // namespace krevo
