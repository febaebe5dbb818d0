// Pipes and FIFOs: a ring of page buffers between writers and readers. Anonymous pipes
// live on the internal "pipefs" instance; a FIFO is an inode of any file system whose
// open attaches the same ring.
#include <krevo/atomic.h>
#include <krevo/capability.h>
#include <krevo/cred.h>
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/gfp.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/pipe_fs_i.h>
#include <krevo/poll.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/slab.h>
#include <krevo/stat.h>
#include <krevo/syscalls.h>
#include <krevo/sysctl.h>
#include <krevo/uio.h>
#include "asm/page.h"
#include "asm/uaccess.h"
#include "pseudo_mount.h"

namespace krevo {

unsigned int pipe_max_size = 1048576;
const unsigned int pipe_min_size = PAGE_SIZE;
unsigned long pipe_user_pages_soft = PIPE_DEF_BUFFERS * 1024;
unsigned long pipe_user_pages_hard;

constexpr unsigned long PIPEFS_MAGIC = 0x50495045;
constexpr unsigned FIONREAD = 0x467F;

namespace {

vfsmount* pipe_mnt;

unsigned slot_of(const pipe_inode_info* pipe, unsigned i) { return (pipe->curbuf + i) & (pipe->buffers - 1); }

bool too_many_pipe_buffers_soft(unsigned long user_bufs) {
  return pipe_user_pages_soft && user_bufs >= pipe_user_pages_soft;
}
bool too_many_pipe_buffers_hard(unsigned long user_bufs) {
  return pipe_user_pages_hard && user_bufs >= pipe_user_pages_hard;
}

void wake_pipe(pipe_inode_info* pipe, unsigned key) {
  __wake_up_sync_key(&pipe->wait, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void*>(static_cast<uintptr_t>(key)));
}

}  // namespace

// Data arrived: readers are woken and the files that asked get SIGIO.
void wake_pipe_readers(pipe_inode_info* pipe) {
  wake_pipe(pipe, POLLIN | POLLRDNORM);
  kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
}

// Room was made.
void wake_pipe_writers(pipe_inode_info* pipe) {
  wake_pipe(pipe, POLLOUT | POLLWRNORM);
  kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}

namespace {

// A written slot: the page is kept as the spare when the pipe holds its only reference
// and no spare is kept yet.
void anon_pipe_buf_release(pipe_inode_info* pipe, pipe_buffer* buf) {
  page* pg = buf->page;
  if (page_count(pg) == 1 && !pipe->tmp_page)
    pipe->tmp_page = pg;
  else
    put_page(pg);
}

// No memory group accounts kernel pages, so there is no charge to take off the page.
int anon_pipe_buf_steal(pipe_inode_info* pipe, pipe_buffer* buf) { return generic_pipe_buf_steal(pipe, buf); }

const pipe_buf_operations anon_pipe_buf_ops = {1, generic_pipe_buf_confirm, anon_pipe_buf_release,
                                               anon_pipe_buf_steal, generic_pipe_buf_get};
const pipe_buf_operations packet_pipe_buf_ops = {0, generic_pipe_buf_confirm, anon_pipe_buf_release,
                                                 anon_pipe_buf_steal, generic_pipe_buf_get};

// Drops a file's hold on its inode's pipe; the last one frees it.
void put_pipe_info(struct inode* ino, pipe_inode_info* pipe) {
  bool kill = false;
  {
    SpinLockGuard g(ino->i_lock);
    if (!--pipe->files) {
      ino->i_pipe = nullptr;
      kill = true;
    }
  }
  if (kill) free_pipe_info(pipe);
}

ssize_t pipe_read(kiocb* iocb, iov_iter* to) {
  size_t total_len = iov_iter_count(to);
  filp* file = iocb->file;
  pipe_inode_info* pipe = static_cast<pipe_inode_info*>(file->private_data);
  if (!total_len) return 0;
  bool do_wakeup = false;
  ssize_t ret = 0;
  pipe_lock(pipe);
  for (;;) {
    if (pipe->nrbufs) {
      pipe_buffer* buf = &pipe->bufs[pipe->curbuf];
      size_t chars = min<size_t>(buf->len, total_len);
      int error = buf->ops->confirm(pipe, buf);
      if (error) {
        if (!ret) ret = error;
        break;
      }
      size_t written = copy_page_to_iter(buf->page, buf->offset, chars, to);
      if (written < chars) {
        if (!ret) ret = -EFAULT;
        break;
      }
      ret += static_cast<ssize_t>(chars);
      buf->offset += static_cast<unsigned>(chars);
      buf->len -= static_cast<unsigned>(chars);
      // A packet is consumed whole: what the read did not take is dropped.
      if (buf->flags & PIPE_BUF_FLAG_PACKET) {
        total_len = chars;
        buf->len = 0;
      }
      if (!buf->len) {
        pipe_buf_release(pipe, buf);
        pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
        pipe->nrbufs--;
        do_wakeup = true;
      }
      total_len -= chars;
      if (!total_len) break;
      if (pipe->nrbufs) continue;
    }
    if (!pipe->writers) break;
    if (!pipe->waiting_writers) {
      if (ret) break;
      if (file->open_flags & O_NONBLOCK) {
        ret = -EAGAIN;
        break;
      }
    }
    if (signal_pending(current)) {
      if (!ret) ret = -ERESTARTSYS;
      break;
    }
    if (do_wakeup) {
      wake_pipe_writers(pipe);
      do_wakeup = false;
    }
    pipe_wait(pipe);
  }
  pipe_unlock(pipe);
  if (do_wakeup) wake_pipe_writers(pipe);
  if (ret > 0) file_accessed(file);
  return ret;
}

ssize_t pipe_write(kiocb* iocb, iov_iter* from) {
  filp* file = iocb->file;
  pipe_inode_info* pipe = static_cast<pipe_inode_info*>(file->private_data);
  size_t total_len = iov_iter_count(from);
  if (!total_len) return 0;
  ssize_t ret = 0;
  bool do_wakeup = false;
  pipe_lock(pipe);
  if (!pipe->readers) {
    (void)send_sig(SIGPIPE, current, 0);
    pipe_unlock(pipe);
    return -EPIPE;
  }
  // Merge the part below a whole page into the last slot when it fits there.
  if (size_t chars = total_len & (PAGE_SIZE - 1); pipe->nrbufs && chars) {
    pipe_buffer* buf = &pipe->bufs[slot_of(pipe, pipe->nrbufs - 1)];
    if (buf->ops->can_merge && !(buf->flags & PIPE_BUF_FLAG_SHARED) && buf->offset + buf->len + chars <= PAGE_SIZE) {
      ret = buf->ops->confirm(pipe, buf);
      if (ret) goto out;
      if (copy_page_from_iter(buf->page, buf->offset + buf->len, chars, from) != chars) {
        ret = -EFAULT;
        goto out;
      }
      do_wakeup = true;
      buf->len += static_cast<unsigned>(chars);
      ret = static_cast<ssize_t>(chars);
      if (!iov_iter_count(from)) goto out;
    }
  }
  for (;;) {
    if (!pipe->readers) {
      (void)send_sig(SIGPIPE, current, 0);
      if (!ret) ret = -EPIPE;
      break;
    }
    if (pipe->nrbufs < pipe->buffers) {
      page* pg = pipe->tmp_page;
      if (!pg) {
        pg = alloc_page(GFP_HIGHUSER | __GFP_ACCOUNT);
        if (!pg) {
          if (!ret) ret = -ENOMEM;
          break;
        }
        pipe->tmp_page = pg;
      }
      size_t want = min<size_t>(iov_iter_count(from), PAGE_SIZE);
      size_t copied = copy_page_from_iter(pg, 0, want, from);
      if (copied < want && iov_iter_count(from)) {
        if (!ret) ret = -EFAULT;
        break;
      }
      ret += static_cast<ssize_t>(copied);
      pipe_buffer* buf = &pipe->bufs[slot_of(pipe, pipe->nrbufs)];
      buf->page = pg;
      buf->offset = 0;
      buf->len = static_cast<unsigned>(copied);
      buf->private_data = 0;
      if (file->open_flags & O_DIRECT) {
        buf->ops = &packet_pipe_buf_ops;
        buf->flags = PIPE_BUF_FLAG_PACKET;
      } else {
        buf->ops = &anon_pipe_buf_ops;
        buf->flags = 0;
      }
      pipe->nrbufs++;
      pipe->tmp_page = nullptr;
      do_wakeup = true;
      if (!iov_iter_count(from)) break;
      if (pipe->nrbufs < pipe->buffers) continue;
    }
    if (file->open_flags & O_NONBLOCK) {
      if (!ret) ret = -EAGAIN;
      break;
    }
    if (signal_pending(current)) {
      if (!ret) ret = -ERESTARTSYS;
      break;
    }
    if (do_wakeup) {
      wake_pipe_readers(pipe);
      do_wakeup = false;
    }
    pipe->waiting_writers++;
    pipe_wait(pipe);
    pipe->waiting_writers--;
  }
out:
  pipe_unlock(pipe);
  if (do_wakeup) wake_pipe_readers(pipe);
  if (ret > 0 && sb_start_write_trylock(file_inode(file)->i_sb)) {
    int err = file_update_time(file);
    if (err) ret = err;
    sb_end_write(file_inode(file)->i_sb);
  }
  return ret;
}

long pipe_ioctl(filp* file, unsigned cmd, unsigned long arg) {
  if (cmd != FIONREAD) return -ENOIOCTLCMD;
  pipe_inode_info* pipe = static_cast<pipe_inode_info*>(file->private_data);
  int count = 0;
  {
    pipe_lock(pipe);
    for (unsigned i = 0; i < pipe->nrbufs; i++) count += static_cast<int>(pipe->bufs[slot_of(pipe, i)].len);
    pipe_unlock(pipe);
  }
  void __user* dst = reinterpret_cast<void __user*>(arg);
  if (!access_ok(VERIFY_WRITE, dst, sizeof(int))) return -EFAULT;
  return __put_user(count, dst);
}

// Counts are read without the lock: a poller is woken again when they change.
unsigned pipe_poll(filp* file, poll_table* wait) {
  pipe_inode_info* pipe = static_cast<pipe_inode_info*>(file->private_data);
  poll_wait(file, &pipe->wait, wait);
  unsigned nrbufs = __atomic_load_n(&pipe->nrbufs, __ATOMIC_RELAXED);
  unsigned mask = 0;
  if (file->mode & FM_READ) {
    if (nrbufs) mask |= POLLIN | POLLRDNORM;
    if (!__atomic_load_n(&pipe->writers, __ATOMIC_RELAXED) &&
        file->version != __atomic_load_n(&pipe->w_counter, __ATOMIC_RELAXED))
      mask |= POLLHUP;
  }
  if (file->mode & FM_WRITE) {
    if (nrbufs < pipe->buffers) mask |= POLLOUT | POLLWRNORM;
    if (!__atomic_load_n(&pipe->readers, __ATOMIC_RELAXED)) mask |= POLLERR;
  }
  return mask;
}

int pipe_release(struct inode* ino, filp* file) {
  pipe_inode_info* pipe = ino->i_pipe;
  pipe_lock(pipe);
  if (file->mode & FM_READ) pipe->readers--;
  if (file->mode & FM_WRITE) pipe->writers--;
  if (pipe->readers || pipe->writers) {
    wake_pipe(pipe, POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM | POLLERR | POLLHUP);
    kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
    kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
  }
  pipe_unlock(pipe);
  put_pipe_info(ino, pipe);
  return 0;
}

// Sleeps until the counter moves on from cur; false on a signal.
bool wait_for_partner(pipe_inode_info* pipe, const unsigned* cnt) {
  unsigned cur = *cnt;
  while (cur == *cnt) {
    pipe_wait(pipe);
    if (signal_pending(current)) break;
  }
  return cur != *cnt;
}

void wake_up_partner(pipe_inode_info* pipe) { wake_up_interruptible(&pipe->wait); }

int fifo_open(struct inode* ino, filp* file) {
  bool is_pipe = ino->i_sb->s_magic == PIPEFS_MAGIC;
  file->version = 0;
  pipe_inode_info* pipe;
  spin_lock(&ino->i_lock);
  if (ino->i_pipe) {
    pipe = ino->i_pipe;
    pipe->files++;
    spin_unlock(&ino->i_lock);
  } else {
    spin_unlock(&ino->i_lock);
    pipe = alloc_pipe_info();
    if (!pipe) return -ENOMEM;
    pipe->files = 1;
    spin_lock(&ino->i_lock);
    if (unlikely(ino->i_pipe)) {
      ino->i_pipe->files++;
      spin_unlock(&ino->i_lock);
      free_pipe_info(pipe);
      pipe = ino->i_pipe;
    } else {
      ino->i_pipe = pipe;
      spin_unlock(&ino->i_lock);
    }
  }
  file->private_data = pipe;
  // Only plain reads and writes: no seeking or positioned I/O on a FIFO.
  file->mode &= (FM_READ | FM_WRITE | FM_CAN_READ | FM_CAN_WRITE);
  int ret = 0;
  pipe_lock(pipe);
  switch (file->mode & (FM_READ | FM_WRITE)) {
    case FM_READ:
      pipe->r_counter++;
      if (pipe->readers++ == 0) wake_up_partner(pipe);
      if (!is_pipe && !pipe->writers) {
        if (file->open_flags & O_NONBLOCK) {
          // No hang-up until a writer has come (and gone).
          file->version = pipe->w_counter;
        } else if (!wait_for_partner(pipe, &pipe->w_counter)) {
          ret = -ERESTARTSYS;
          if (!--pipe->readers) wake_up_partner(pipe);
        }
      }
      break;
    case FM_WRITE:
      if (!is_pipe && (file->open_flags & O_NONBLOCK) && !pipe->readers) {
        ret = -ENXIO;
        break;
      }
      pipe->w_counter++;
      if (!pipe->writers++) wake_up_partner(pipe);
      if (!is_pipe && !pipe->readers && !wait_for_partner(pipe, &pipe->r_counter)) {
        ret = -ERESTARTSYS;
        if (!--pipe->writers) wake_up_partner(pipe);
      }
      break;
    case FM_READ | FM_WRITE:
      pipe->readers++;
      pipe->writers++;
      pipe->r_counter++;
      pipe->w_counter++;
      if (pipe->readers == 1 || pipe->writers == 1) wake_up_partner(pipe);
      break;
    default:
      ret = -EINVAL;
  }
  pipe_unlock(pipe);
  if (ret) put_pipe_info(ino, pipe);
  return ret;
}

char* pipefs_dname(dentry* d, char* buffer, int buflen) {
  return dynamic_dname(d, buffer, buflen, "pipe:[%lu]", d_inode(d)->i_ino);
}

const dentry_operations pipefs_dentry_operations = {.d_dname = pipefs_dname};
const super_operations pipefs_ops = {.destroy_inode = free_inode_nonrcu};
fs_type pipe_fs_type = {"pipefs", 0};

struct inode* get_pipe_inode() {
  struct inode* ino = new_inode_pseudo(pipe_mnt->mnt_sb);
  if (!ino) return nullptr;
  ino->i_ino = get_next_ino();
  pipe_inode_info* pipe = alloc_pipe_info();
  if (!pipe) {
    iput(ino);
    return nullptr;
  }
  ino->i_pipe = pipe;
  pipe->files = 2;
  pipe->readers = pipe->writers = 1;
  ino->i_fop = &pipefifo_fops;
  // Dirty from the start, so that it never enters a write-back list.
  ino->i_state = I_DIRTY;
  ino->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
  ino->i_uid = current_fsuid();
  ino->i_gid = current_fsgid();
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_time(ino);
  return ino;
}

int __do_pipe_flags(int* fd, filp** files, int flags) {
  if (flags & ~static_cast<int>(O_CLOEXEC | O_NONBLOCK | O_DIRECT)) return -EINVAL;
  int error = create_pipe_files(files, flags);
  if (error) return error;
  int fdr = get_unused_fd_flags(static_cast<unsigned>(flags));
  if (fdr < 0) {
    error = fdr;
  } else {
    int fdw = get_unused_fd_flags(static_cast<unsigned>(flags));
    if (fdw >= 0) {
      fd[0] = fdr;
      fd[1] = fdw;
      return 0;
    }
    error = fdw;
    put_unused_fd(static_cast<unsigned>(fdr));
  }
  fput(files[0]);
  fput(files[1]);
  return error;
}

}  // namespace

int init_pipe_fs() {
  pipe_mnt = make_internal_mount(&pipe_fs_type, PIPEFS_MAGIC, &pipefs_ops, &pipefs_dentry_operations);
  return pipe_mnt ? 0 : -ENOMEM;
}
fs_initcall(init_pipe_fs);

// A file open for reading joins or leaves the readers' list, one open for writing the
// writers'; a read-write file that cannot join the writers' list leaves the readers' again.
int pipe_fasync(int fd, filp* file, int on) {
  pipe_inode_info* pipe = static_cast<pipe_inode_info*>(file->private_data);
  int retval = 0;
  pipe_lock(pipe);
  if (file->mode & FM_READ) retval = fasync_helper(fd, file, on, &pipe->fasync_readers);
  if (retval >= 0 && (file->mode & FM_WRITE)) {
    retval = fasync_helper(fd, file, on, &pipe->fasync_writers);
    if (retval < 0 && (file->mode & FM_READ)) fasync_helper(-1, file, 0, &pipe->fasync_readers);
  }
  pipe_unlock(pipe);
  return retval;
}

const file_operations pipefifo_fops = {
    .llseek = no_llseek,
    .read_iter = pipe_read,
    .write_iter = pipe_write,
    .poll = pipe_poll,
    .unlocked_ioctl = pipe_ioctl,
    .open = fifo_open,
    .release = pipe_release,
    .fasync = pipe_fasync,
};

void pipe_lock(pipe_inode_info* pipe) {
  if (pipe->files) mutex_lock(&pipe->mutex);
}
void pipe_unlock(pipe_inode_info* pipe) {
  if (pipe->files) mutex_unlock(&pipe->mutex);
}

void pipe_double_lock(pipe_inode_info* a, pipe_inode_info* b) {
  BUG_ON(a == b);
  if (a < b) {
    pipe_lock(a);
    pipe_lock(b);
  } else {
    pipe_lock(b);
    pipe_lock(a);
  }
}

void pipe_wait(pipe_inode_info* pipe) {
  wait_queue_entry w;
  init_wait_entry(&w, 0);
  prepare_to_wait(&pipe->wait, &w, TASK_INTERRUPTIBLE);
  pipe_unlock(pipe);
  schedule();
  finish_wait(&pipe->wait, &w);
  pipe_lock(pipe);
}

unsigned long account_pipe_buffers(user_struct* user, unsigned long old, unsigned long nr) {
  return static_cast<unsigned long>(atomic_add_return(static_cast<int>(nr - old), &user->pipe_bufs));
}

pipe_inode_info* alloc_pipe_info() {
  auto* pipe = static_cast<pipe_inode_info*>(kzalloc(sizeof(pipe_inode_info), GFP_KERNEL_ACCOUNT));
  if (!pipe) return nullptr;
  unsigned long pipe_bufs = PIPE_DEF_BUFFERS;
  user_struct* user = get_uid(current_user());
  if (pipe_bufs * PAGE_SIZE > pipe_max_size && !capable(CAP_SYS_RESOURCE)) pipe_bufs = pipe_max_size >> PAGE_SHIFT;
  unsigned long user_bufs = account_pipe_buffers(user, 0, pipe_bufs);
  if (too_many_pipe_buffers_soft(user_bufs)) {
    user_bufs = account_pipe_buffers(user, pipe_bufs, 1);
    pipe_bufs = 1;
  }
  if (too_many_pipe_buffers_hard(user_bufs)) goto out_revert;
  pipe->bufs = static_cast<pipe_buffer*>(kcalloc(pipe_bufs, sizeof(pipe_buffer), GFP_KERNEL_ACCOUNT));
  if (pipe->bufs) {
    init_waitqueue_head(&pipe->wait);
    pipe->r_counter = pipe->w_counter = 1;
    pipe->buffers = static_cast<unsigned>(pipe_bufs);
    pipe->user = user;
    mutex_init(&pipe->mutex);
    return pipe;
  }
out_revert:
  (void)account_pipe_buffers(user, pipe_bufs, 0);
  free_uid(user);
  kfree(pipe);
  return nullptr;
}

void free_pipe_info(pipe_inode_info* pipe) {
  (void)account_pipe_buffers(pipe->user, pipe->buffers, 0);
  free_uid(pipe->user);
  for (unsigned i = 0; i < pipe->buffers; i++) {
    pipe_buffer* buf = &pipe->bufs[i];
    if (buf->ops) pipe_buf_release(pipe, buf);
  }
  if (pipe->tmp_page) __free_page(pipe->tmp_page);
  kfree(pipe->bufs);
  kfree(pipe);
}

pipe_inode_info* get_pipe_info(filp* file) {
  return file->fops == &pipefifo_fops ? static_cast<pipe_inode_info*>(file->private_data) : nullptr;
}

int create_pipe_files(filp** res, int flags) {
  struct inode* ino = get_pipe_inode();
  if (!ino) return -ENFILE;
  static const hashed_name empty = QSTR_INIT("", 0);
  path p;
  p.dentry = d_alloc_pseudo(pipe_mnt->mnt_sb, &empty);
  if (!p.dentry) {
    free_pipe_info(ino->i_pipe);
    ino->i_pipe = nullptr;
    iput(ino);
    return -ENOMEM;
  }
  p.mnt = mntget(pipe_mnt);
  d_instantiate(p.dentry, ino);
  unsigned uflags = static_cast<unsigned>(flags);
  filp* f = alloc_file(&p, FM_WRITE, &pipefifo_fops);
  if (IS_ERR(f)) {
    free_pipe_info(ino->i_pipe);
    ino->i_pipe = nullptr;
    path_put(&p);
    return static_cast<int>(PTR_ERR(f));
  }
  f->open_flags = O_WRONLY | (uflags & (O_NONBLOCK | O_DIRECT));
  f->private_data = ino->i_pipe;
  path_get(&p);
  filp* r = alloc_file(&p, FM_READ, &pipefifo_fops);
  if (IS_ERR(r)) {
    free_pipe_info(ino->i_pipe);
    ino->i_pipe = nullptr;
    put_filp(f);
    path_put(&p);
    path_put(&p);
    return static_cast<int>(PTR_ERR(r));
  }
  r->private_data = ino->i_pipe;
  r->open_flags = O_RDONLY | (uflags & O_NONBLOCK);
  res[0] = r;
  res[1] = f;
  return 0;
}

int do_pipe_flags(int* fd, int flags) {
  filp* files[2];
  int error = __do_pipe_flags(fd, files, flags);
  if (!error) {
    fd_install(static_cast<unsigned>(fd[0]), files[0]);
    fd_install(static_cast<unsigned>(fd[1]), files[1]);
  }
  return error;
}

long sys_pipe2(int __user* fildes, int flags) {
  filp* files[2];
  int fd[2];
  int error = __do_pipe_flags(fd, files, flags);
  if (error) return error;
  if (copy_to_user(fildes, fd, sizeof(fd))) {
    fput(files[0]);
    fput(files[1]);
    put_unused_fd(static_cast<unsigned>(fd[0]));
    put_unused_fd(static_cast<unsigned>(fd[1]));
    return -EFAULT;
  }
  fd_install(static_cast<unsigned>(fd[0]), files[0]);
  fd_install(static_cast<unsigned>(fd[1]), files[1]);
  return 0;
}

unsigned long round_pipe_size(unsigned long size) {
  if (size > (1ul << 31)) return 0;
  unsigned long nr_pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
  if (nr_pages == 0) nr_pages = 1;
  unsigned long p = 1;
  while (p < nr_pages) p <<= 1;
  return p << PAGE_SHIFT;
}

namespace {

long pipe_set_size(pipe_inode_info* pipe, unsigned long arg) {
  unsigned long size = round_pipe_size(arg);
  if (!size) return -EINVAL;
  unsigned long nr_pages = size >> PAGE_SHIFT;
  bool privileged = capable(CAP_SYS_RESOURCE);
  if (nr_pages > pipe->buffers && size > pipe_max_size && !privileged) return -EPERM;
  unsigned long user_bufs = account_pipe_buffers(pipe->user, pipe->buffers, nr_pages);
  long ret;
  if (nr_pages > pipe->buffers && (too_many_pipe_buffers_hard(user_bufs) || too_many_pipe_buffers_soft(user_bufs)) &&
      !privileged && !capable(CAP_SYS_ADMIN)) {
    ret = -EPERM;
    goto out_revert;
  }
  if (nr_pages < pipe->nrbufs) {
    ret = -EBUSY;
    goto out_revert;
  }
  {
    auto* bufs = static_cast<pipe_buffer*>(kcalloc(nr_pages, sizeof(pipe_buffer), GFP_KERNEL_ACCOUNT));
    if (!bufs) {
      ret = -ENOMEM;
      goto out_revert;
    }
    // The queued slots move to the front of the new ring, the wrapped part after the rest.
    if (pipe->nrbufs) {
      unsigned head = min(pipe->nrbufs, pipe->buffers - pipe->curbuf);
      unsigned tail = pipe->nrbufs - head;
      memcpy(bufs, pipe->bufs + pipe->curbuf, head * sizeof(pipe_buffer));
      if (tail) memcpy(bufs + head, pipe->bufs, tail * sizeof(pipe_buffer));
    }
    pipe->curbuf = 0;
    kfree(pipe->bufs);
    pipe->bufs = bufs;
    pipe->buffers = static_cast<unsigned>(nr_pages);
    return static_cast<long>(nr_pages * PAGE_SIZE);
  }
out_revert:
  (void)account_pipe_buffers(pipe->user, nr_pages, pipe->buffers);
  return ret;
}

}  // namespace

// "pipe-max-size": at least pipe_min_size, stored as F_SETPIPE_SZ would round it. A value
// whose rounding does not fit 32 bits is refused and the old one kept (storing 0 would
// leave unprivileged pipes without a slot).
int pipe_proc_fn(ctl_table* table, int write, void __user* buf, size_t* lenp, loff_t* ppos) {
  unsigned int old = pipe_max_size;
  int ret = proc_dointvec_minmax(table, write, buf, lenp, ppos);
  if (ret < 0 || !write) return ret;
  unsigned long size = round_pipe_size(pipe_max_size);
  if (!size) {
    pipe_max_size = old;
    return -EINVAL;
  }
  pipe_max_size = static_cast<unsigned int>(size);
  return ret;
}

long pipe_fcntl(filp* file, unsigned cmd, unsigned long arg) {
  pipe_inode_info* pipe = get_pipe_info(file);
  if (!pipe) return -EBADF;
  pipe_lock(pipe);
  long ret;
  switch (cmd) {
    case F_SETPIPE_SZ:
      ret = pipe_set_size(pipe, arg);
      break;
    case F_GETPIPE_SZ:
      ret = static_cast<long>(pipe->buffers * PAGE_SIZE);
      break;
    default:
      ret = -EINVAL;
  }
  pipe_unlock(pipe);
  return ret;
}

}  // namespace krevo
