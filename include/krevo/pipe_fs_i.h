// Pipes: the ring of page buffers between writers and readers, its slot records and their
// operations, and the pipe calls other subsystems use.
#pragma once
#include <krevo/mm_types.h>
#include <krevo/mutex.h>
#include <krevo/types.h>
#include <krevo/wait.h>

namespace krevo {

struct pipe_inode_info;
struct pipe_buffer;
struct filp;
struct user_struct;

// Slot flags.
// SHARED: the page is also referenced by a slot of another pipe (a tee or a splice between
// pipes copied the slot), so no write may append into it.
constexpr unsigned PIPE_BUF_FLAG_LRU = 0x01, PIPE_BUF_FLAG_GIFT = 0x04, PIPE_BUF_FLAG_PACKET = 0x08,
                   PIPE_BUF_FLAG_SHARED = 0x10;

struct pipe_buf_operations {
  int can_merge;  // a write may append into the slot's page
  // 0 when the data is there, else an error.
  int (*confirm)(pipe_inode_info* pipe, pipe_buffer* buf);
  // Drops the slot.
  void (*release)(pipe_inode_info* pipe, pipe_buffer* buf);
  // 0: the caller now owns the locked page; 1: it may not take it.
  int (*steal)(pipe_inode_info* pipe, pipe_buffer* buf);
  // Takes an extra reference on the page.
  void (*get)(pipe_inode_info* pipe, pipe_buffer* buf);
};

struct pipe_buffer {
  struct page* page;
  unsigned int offset;
  unsigned int len;
  const pipe_buf_operations* ops;  // null while the slot is free
  unsigned int flags;
  unsigned long private_data;
};

struct pipe_inode_info {
  unsigned int nrbufs;   // slots in use
  unsigned int curbuf;   // first slot in use
  unsigned int buffers;  // ring size, a power of two
  pipe_buffer* bufs;
  ::krevo::mutex mutex;
  wait_queue_head wait;  // readers, writers and openers
  unsigned int readers, writers;
  unsigned int files;    // open files on the pipe (0: an internal pipe, never locked)
  unsigned int waiting_writers;
  unsigned int r_counter, w_counter;  // opens for reading / writing so far
  struct page* tmp_page;  // the spare page
  user_struct* user;      // charged with the ring's slots
  struct fasync_struct* fasync_readers;  // files asking for SIGIO when data arrives
  struct fasync_struct* fasync_writers;  // ... when room is made
};
using pipe_info = pipe_inode_info;

constexpr unsigned PIPE_DEF_BUFFERS = 16;

// Slots holding a page that a pipe writer allocated, and referenced page-cache pages.
extern const pipe_buf_operations default_pipe_buf_ops;
extern const pipe_buf_operations page_cache_pipe_buf_ops;

// The generic slot operations.
int generic_pipe_buf_confirm(pipe_inode_info* pipe, pipe_buffer* buf);
void generic_pipe_buf_get(pipe_inode_info* pipe, pipe_buffer* buf);
void generic_pipe_buf_release(pipe_inode_info* pipe, pipe_buffer* buf);
int generic_pipe_buf_steal(pipe_inode_info* pipe, pipe_buffer* buf);

inline int pipe_buf_confirm(pipe_inode_info* pipe, pipe_buffer* buf) { return buf->ops->confirm(pipe, buf); }
inline void pipe_buf_get(pipe_inode_info* pipe, pipe_buffer* buf) { buf->ops->get(pipe, buf); }

inline void pipe_buf_release(pipe_inode_info* pipe, pipe_buffer* buf) {
  const pipe_buf_operations* ops = buf->ops;
  buf->ops = nullptr;
  ops->release(pipe, buf);
}

// Limits ("pipe-max-size", "pipe-user-pages-soft", "pipe-user-pages-hard").
extern unsigned int pipe_max_size;
extern const unsigned int pipe_min_size;
extern unsigned long pipe_user_pages_soft, pipe_user_pages_hard;

pipe_inode_info* alloc_pipe_info();
void free_pipe_info(pipe_inode_info* pipe);
// The pipe behind a pipe or FIFO file, else null.
pipe_inode_info* get_pipe_info(filp* file);
void pipe_lock(pipe_inode_info* pipe);
void pipe_unlock(pipe_inode_info* pipe);
void pipe_double_lock(pipe_inode_info* a, pipe_inode_info* b);
void pipe_wait(pipe_inode_info* pipe);
// Wake-ups after data arrived (readers, with SIGIO to those that asked) and after room
// was made (writers).
void wake_pipe_readers(pipe_inode_info* pipe);
void wake_pipe_writers(pipe_inode_info* pipe);
unsigned long account_pipe_buffers(user_struct* user, unsigned long old, unsigned long nr);
// Makes the two files of a new anonymous pipe: res[0] the read end, res[1] the write end.
int create_pipe_files(filp** res, int flags);
// F_GETPIPE_SZ (1032) and F_SETPIPE_SZ (1031).
constexpr unsigned F_SETPIPE_SZ = 1031, F_GETPIPE_SZ = 1032;
long pipe_fcntl(filp* file, unsigned cmd, unsigned long arg);
// The fasync operation of pipes and FIFOs.
int pipe_fasync(int fd, filp* file, int on);
struct ctl_table;
int pipe_proc_fn(ctl_table* table, int write, void __user* buf, size_t* lenp, loff_t* ppos);
// The byte size a requested size rounds to (a power of two of pages), 0 when too large.
unsigned long round_pipe_size(unsigned long size);
// Mounts the internal pipe instance (a start-up call).
int init_pipe_fs();

}  // namespace krevo
