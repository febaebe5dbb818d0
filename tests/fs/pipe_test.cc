// Pipes and FIFOs: slot use and merging, packet mode, end of file and broken pipes, the
// blocking hand-over between the two processors, ring resizing and the per-user limits,
// FIFO opens and their hang-up rule, poll masks and FIONREAD, and the anonymous-inode
// files that descriptor-only objects share one inode through.
#include <gtest/gtest.h>

#include <cstring>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include <krevo/anon_inodes.h>
#include <krevo/capability.h>
#include <krevo/cred.h>
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/pipe_fs_i.h>
#include <krevo/poll.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/slab.h>
#include <krevo/syscalls.h>
#include <krevo/sysctl.h>

namespace {

using namespace krevo;
using fs_test::FsBoard;

constexpr unsigned FIONREAD = 0x467F;

// A board with the internal instances mounted, as start-up mounts them.
class PipeBoard : public FsBoard {
 public:
  PipeBoard() {
    env().run([] {
      ASSERT_EQ(init_pipe_fs(), 0);
      ASSERT_EQ(anon_inode_init(), 0);
    });
  }
};

filp* fd_file(unsigned fd) { return fcheck_files(current->files, fd); }

struct Pipe {
  int r = -1, w = -1;
  filp* rf() const { return fd_file(static_cast<unsigned>(r)); }
  filp* wf() const { return fd_file(static_cast<unsigned>(w)); }
  pipe_inode_info* info() const { return get_pipe_info(rf()); }
};

Pipe make_pipe(int flags = O_NONBLOCK) {
  int fd[2];
  long err = sys_pipe2(fd, flags);
  EXPECT_EQ(err, 0);
  return {fd[0], fd[1]};
}

// Kernel buffers for the calls.
unsigned char* buffer(size_t n) { return static_cast<unsigned char*>(kzalloc(n, GFP_KERNEL)); }

long put(int fd, const void* p, size_t n) { return sys_write(static_cast<unsigned>(fd), static_cast<const char*>(p), n); }
long get(int fd, void* p, size_t n) { return sys_read(static_cast<unsigned>(fd), static_cast<char*>(p), n); }

int fionread(int fd) {
  static int* n;
  n = static_cast<int*>(kzalloc(sizeof(int), GFP_KERNEL));
  filp* f = fd_file(static_cast<unsigned>(fd));
  EXPECT_EQ(f->fops->unlocked_ioctl(f, FIONREAD, reinterpret_cast<unsigned long>(n)), 0);
  int v = *n;
  kfree(n);
  return v;
}

unsigned poll_of(int fd) {
  filp* f = fd_file(static_cast<unsigned>(fd));
  return f->fops->poll(f, nullptr);
}


void close_pipe(const Pipe& p) {
  if (p.r >= 0) (void)sys_close(static_cast<unsigned>(p.r));
  if (p.w >= 0) (void)sys_close(static_cast<unsigned>(p.w));
}

KERNEL_TEST_ON(PipeBoard, Pipe, SlotsMergingAndAFullRing) {
  unsigned char* data = buffer(65536 + 1);
  for (unsigned i = 0; i < 65537; i++) data[i] = static_cast<unsigned char>(i * 7);
  Pipe p = make_pipe();
  ASSERT_NE(p.info(), nullptr);
  EXPECT_EQ(p.info()->buffers, 16u);

  // Ten writes of 100 bytes share one slot; a write of a whole page takes a new one.
  for (int i = 0; i < 10; i++) EXPECT_EQ(put(p.w, data + 100 * i, 100), 100);
  EXPECT_EQ(p.info()->nrbufs, 1u);
  EXPECT_EQ(p.info()->bufs[p.info()->curbuf].len, 1000u);
  EXPECT_EQ(put(p.w, data + 1000, 4096), 4096);
  EXPECT_EQ(p.info()->nrbufs, 2u);
  EXPECT_EQ(fionread(p.r), 5096);
  // A write whose tail does not fit the last page's room takes a slot of its own, whole.
  EXPECT_EQ(put(p.w, data + 5096, 4095), 4095);
  EXPECT_EQ(p.info()->nrbufs, 3u);
  unsigned char* back = buffer(65537);
  EXPECT_EQ(get(p.r, back, 65537), 9191);
  EXPECT_EQ(std::memcmp(back, data, 9191), 0);
  EXPECT_EQ(get(p.r, back, 1), -EAGAIN) << "empty, a writer open, non-blocking";

  // 64 KB fill all sixteen slots; one byte more finds no room.
  EXPECT_EQ(put(p.w, data, 65536), 65536);
  EXPECT_EQ(p.info()->nrbufs, 16u);
  EXPECT_EQ(put(p.w, data, 1), -EAGAIN);
  EXPECT_EQ(poll_of(p.w), 0u) << "no room: not writable";
  EXPECT_EQ(poll_of(p.r), POLLIN | POLLRDNORM);
  // A non-blocking write larger than the room returns what fitted.
  EXPECT_EQ(get(p.r, back, 4096), 4096);
  EXPECT_EQ(put(p.w, data, 8192), 4096);
  EXPECT_EQ(get(p.r, back, 65536), 65536);
  EXPECT_EQ(std::memcmp(back, data + 4096, 61440), 0);
  EXPECT_EQ(std::memcmp(back + 61440, data, 4096), 0);
  EXPECT_NE(p.info()->tmp_page, nullptr) << "a consumed page is kept for the next write";
  close_pipe(p);
  kfree(back);
  kfree(data);
}

KERNEL_TEST_ON(PipeBoard, Pipe, PacketMode) {
  unsigned char* buf = buffer(100);
  Pipe p = make_pipe(O_NONBLOCK | O_DIRECT);
  EXPECT_EQ(put(p.w, "0123456789", 10), 10);
  EXPECT_EQ(put(p.w, "abcdefghij", 10), 10);
  EXPECT_EQ(p.info()->nrbufs, 2u) << "packets never merge";
  EXPECT_EQ(get(p.r, buf, 100), 10);
  EXPECT_EQ(std::memcmp(buf, "0123456789", 10), 0);
  EXPECT_EQ(get(p.r, buf, 5), 5) << "a short read takes the packet's head";
  EXPECT_EQ(std::memcmp(buf, "abcde", 5), 0);
  EXPECT_EQ(get(p.r, buf, 100), -EAGAIN) << "and drops the rest";
  close_pipe(p);
  kfree(buf);
}

KERNEL_TEST_ON(PipeBoard, Pipe, EndOfFileOnceTheWritersAreGone) {
  unsigned char* buf = buffer(16);
  Pipe p = make_pipe(0);
  EXPECT_EQ(put(p.w, "xy", 2), 2);
  EXPECT_EQ(sys_close(static_cast<unsigned>(p.w)), 0);
  flush_delayed_fput();
  EXPECT_EQ(get(p.r, buf, 16), 2) << "queued data outlives the writers";
  EXPECT_EQ(get(p.r, buf, 16), 0) << "then end of file, even blocking";
  EXPECT_EQ(poll_of(p.r), POLLHUP);

  (void)sys_close(static_cast<unsigned>(p.r));
  kfree(buf);
}

KERNEL_TEST_ON(PipeBoard, Pipe, Pipe2ChecksFlagsAndCopiesNumbers) {
  int fd[2] = {-1, -1};
  EXPECT_EQ(sys_pipe2(fd, 1), -EINVAL);
  EXPECT_EQ(sys_pipe2(fd, O_APPEND), -EINVAL);
  EXPECT_EQ(sys_pipe2(fd, O_CLOEXEC | O_NONBLOCK), 0);
  EXPECT_EQ(fd[1], fd[0] + 1) << "read end first";
  filp* r = fd_file(static_cast<unsigned>(fd[0]));
  filp* w = fd_file(static_cast<unsigned>(fd[1]));
  EXPECT_EQ(r->open_flags, O_RDONLY | O_NONBLOCK);
  EXPECT_EQ(w->open_flags, O_WRONLY | O_NONBLOCK);
  EXPECT_TRUE(get_close_on_exec(static_cast<unsigned>(fd[0])));
  EXPECT_EQ(file_inode(r), file_inode(w));
  EXPECT_EQ(file_inode(r)->i_mode, S_IFIFO | 0600);
  char* text = static_cast<char*>(kzalloc(64, GFP_KERNEL));
  char* name = d_path(&r->path, text, 64);
  char want[32];
  std::snprintf(want, sizeof(want), "pipe:[%lu]", file_inode(r)->i_ino);
  EXPECT_STREQ(name, want);
  // The processor core's pipe answers the write end in v1.
  int both[2];
  EXPECT_EQ(do_pipe_flags(both, 0), 0);
  EXPECT_NE(get_pipe_info(fd_file(static_cast<unsigned>(both[1]))), nullptr);
  close_pipe({fd[0], fd[1]});
  close_pipe({both[0], both[1]});
  kfree(text);
}

KERNEL_TEST_ON(PipeBoard, Pipe, ResizingKeepsDataInOrder) {
  unsigned char* data = buffer(65536);
  for (unsigned i = 0; i < 65536; i++) data[i] = static_cast<unsigned char>(i / 4096 + 1);
  Pipe p = make_pipe();
  filp* w = p.wf();
  struct {
    unsigned long arg;
    long result;
  } const sizes[] = {{0, 4096}, {5000, 8192}, {4096, 4096}, {65537, 131072}, {0x80000001ul, -EINVAL},
                     {0xffffffffu, -EINVAL}};
  for (const auto& c : sizes) EXPECT_EQ(pipe_fcntl(w, F_SETPIPE_SZ, c.arg), c.result) << c.arg;
  EXPECT_EQ(pipe_fcntl(w, F_GETPIPE_SZ, 0), 131072);
  EXPECT_EQ(pipe_fcntl(w, 1030, 0), -EINVAL);
  EXPECT_EQ(pipe_fcntl(fs_test::pattern_file(10), F_GETPIPE_SZ, 0), -EBADF);

  // Make the queued slots wrap round the end of a 4-slot ring, then grow it.
  ASSERT_EQ(pipe_fcntl(w, F_SETPIPE_SZ, 16384), 16384);
  EXPECT_EQ(put(p.w, data, 16384), 16384);
  unsigned char* back = buffer(65536);
  EXPECT_EQ(get(p.r, back, 8192), 8192);
  EXPECT_EQ(put(p.w, data + 16384, 8192), 8192);
  EXPECT_EQ(p.info()->curbuf, 2u);
  EXPECT_EQ(pipe_fcntl(w, F_SETPIPE_SZ, 8192), -EBUSY) << "four slots queued";
  EXPECT_EQ(pipe_fcntl(w, F_SETPIPE_SZ, 32768), 32768);
  EXPECT_EQ(p.info()->curbuf, 0u);
  EXPECT_EQ(get(p.r, back, 65536), 16384);
  EXPECT_EQ(std::memcmp(back, data + 8192, 16384), 0);

  // Without CAP_SYS_RESOURCE a ring may not grow past "pipe-max-size", only shrink.
  cred* n = prepare_creds();
  ASSERT_NE(n, nullptr);
  cap_lower(n->cap_effective, CAP_SYS_RESOURCE);
  const cred* saved = override_creds(n);
  EXPECT_EQ(pipe_fcntl(w, F_SETPIPE_SZ, 2 * 1048576), -EPERM);
  EXPECT_EQ(pipe_fcntl(w, F_SETPIPE_SZ, 1048576), 1048576);
  EXPECT_EQ(pipe_fcntl(w, F_SETPIPE_SZ, 4096), 4096);
  revert_creds(saved);
  put_cred(n);
  close_pipe(p);
  kfree(back);
  kfree(data);
}

KERNEL_TEST_ON(PipeBoard, Pipe, PerUserLimits) {
  user_struct* u = current_user();
  unsigned long before = static_cast<unsigned long>(atomic_read(&u->pipe_bufs));
  unsigned long soft = pipe_user_pages_soft, hard = pipe_user_pages_hard;
  Pipe a = make_pipe();
  EXPECT_EQ(static_cast<unsigned long>(atomic_read(&u->pipe_bufs)), before + 16);
  // At the soft limit a new pipe gets one slot.
  pipe_user_pages_soft = before + 20;
  Pipe b = make_pipe();
  EXPECT_EQ(b.info()->buffers, 1u);
  EXPECT_EQ(pipe_fcntl(b.wf(), F_GETPIPE_SZ, 0), 4096);
  // At the hard limit none is made.
  pipe_user_pages_hard = before + 17;
  int fd[2];
  EXPECT_EQ(sys_pipe2(fd, 0), -ENFILE);
  EXPECT_EQ(static_cast<unsigned long>(atomic_read(&u->pipe_bufs)), before + 17);
  pipe_user_pages_soft = soft;
  pipe_user_pages_hard = hard;
  close_pipe(a);
  close_pipe(b);
  flush_delayed_fput();
  EXPECT_EQ(static_cast<unsigned long>(atomic_read(&u->pipe_bufs)), before) << "every slot given back";
}

KERNEL_TEST(Pipe, SizeRounding) {
  const struct {
    unsigned long in, out;
  } cases[] = {{0, 4096}, {1, 4096}, {4096, 4096}, {4097, 8192}, {5000, 8192}, {12289, 16384},
               {1048576, 1048576}, {0x80000000ul, 0x80000000ul}, {0x80000001ul, 0}, {0xffffffffu, 0}};
  for (const auto& c : cases) EXPECT_EQ(round_pipe_size(c.in), c.out) << c.in;
}

// A reader on CPU 1 sleeps on an empty pipe until CPU 0 writes; a writer on CPU 1 sleeps
// on a full ring until CPU 0 reads.
TEST(Pipe, BlockingHandOverBetweenProcessors) {
  PipeBoard board;
  static Pipe p;
  static unsigned char *data, *back;
  static Atomic<int> started;
  static long got;
  started.store(0);
  board.env().run([] {
    p = make_pipe(0);
    data = buffer(65536 + 8192);
    back = buffer(65536 + 8192);
    for (unsigned i = 0; i < 65536 + 8192; i++) data[i] = static_cast<unsigned char>(i * 13);
  });
  board.env().run_on(1, [] { fs_test::share_files_with_cpu0(); });
  board.env().run_both(
      [] {
        while (!started.load()) cpu_relax();
        for (int i = 0; i < 20000; i++) cpu_relax();
        EXPECT_EQ(put(p.w, data, 300), 300);
      },
      [] {
        started.store(1);
        got = get(p.r, back, 1000);
      });
  EXPECT_EQ(got, 300);
  started.store(0);
  board.env().run_both(
      [] {
        while (!started.load()) cpu_relax();
        for (int i = 0; i < 20000; i++) cpu_relax();
        long total = 0;
        while (total < 65536 + 8192) {
          long n = get(p.r, back + total, 65536 + 8192 - static_cast<size_t>(total));
          ASSERT_GT(n, 0);
          total += n;
        }
      },
      [] {
        started.store(1);
        got = put(p.w, data, 65536 + 8192);
      });
  EXPECT_EQ(got, 65536 + 8192);
  EXPECT_EQ(std::memcmp(back, data, 65536 + 8192), 0);
  board.env().run([] {
    close_pipe(p);
    kfree(data);
    kfree(back);
  });
}

// FIFOs on the test instance: non-blocking opens, and no hang-up for a reader until a
// writer has come and gone.
KERNEL_TEST_ON(PipeBoard, Fifo, OpensAndHangUp) {
  dentry* d = krevo_test::add_entry(fs_test::fs(), fs_test::fs().root(), "fifo", S_IFIFO | 0644);
  init_special_inode(d->d_inode, S_IFIFO | 0644, 0);
  auto open_fifo = [d](unsigned mode, unsigned flags, long* err) {
    filp* f = krevo_test::open_entry(fs_test::fs(), d, mode, &pipefifo_fops);
    f->open_flags = flags;
    *err = f->fops->open(d->d_inode, f);
    return f;
  };
  long err;
  filp* w0 = open_fifo(FM_WRITE, O_WRONLY | O_NONBLOCK, &err);
  EXPECT_EQ(err, -ENXIO) << "no reader";
  path p0 = w0->path;
  put_filp(w0);
  path_put(&p0);
  EXPECT_EQ(d->d_inode->i_pipe, nullptr) << "the failed open gave its hold back";

  filp* r = open_fifo(FM_READ, O_RDONLY | O_NONBLOCK, &err);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(r->fops->poll(r, nullptr), 0u) << "no writer yet, but none has come: no hang-up";
  filp* w = open_fifo(FM_WRITE, O_WRONLY | O_NONBLOCK, &err);
  ASSERT_EQ(err, 0) << "a reader is there";
  EXPECT_EQ(d->d_inode->i_pipe->files, 2u);
  int fdw = fs_test::install(w);
  EXPECT_EQ(put(fdw, "hi", 2), 2);
  EXPECT_EQ(r->fops->poll(r, nullptr), POLLIN | POLLRDNORM);
  EXPECT_EQ(sys_close(static_cast<unsigned>(fdw)), 0);
  flush_delayed_fput();
  EXPECT_EQ(r->fops->poll(r, nullptr), POLLIN | POLLRDNORM | POLLHUP) << "the writer came and went";

  filp* rw = open_fifo(FM_READ | FM_WRITE, O_RDWR, &err);
  EXPECT_EQ(err, 0) << "read-write never waits";
  EXPECT_EQ(d->d_inode->i_pipe->readers, 2u);
  fput(rw);
  fput(r);
  flush_delayed_fput();
  EXPECT_EQ(d->d_inode->i_pipe, nullptr) << "the last close frees the ring";
  dput(d);
}

// Descriptor-only objects: one shared inode, their own entries and flags.
KERNEL_TEST_ON(PipeBoard, AnonInode, SharedInodeAndFlags) {
  static const file_operations ops = {.llseek = noop_llseek};
  int a = anon_inode_getfd("[test]", &ops, nullptr, static_cast<int>(O_RDWR | O_NONBLOCK | O_APPEND | O_CLOEXEC));
  static int tag;
  int b = anon_inode_getfd("[other]", &ops, &tag, static_cast<int>(O_RDONLY));
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  filp* fa = fd_file(static_cast<unsigned>(a));
  filp* fb = fd_file(static_cast<unsigned>(b));
  EXPECT_EQ(fa->open_flags, O_RDWR | O_NONBLOCK) << "other flags are dropped";
  EXPECT_EQ(fa->mode & (FM_READ | FM_WRITE), FM_READ | FM_WRITE);
  EXPECT_EQ(fb->mode & (FM_READ | FM_WRITE), FM_READ);
  EXPECT_TRUE(get_close_on_exec(static_cast<unsigned>(a)));
  EXPECT_EQ(file_inode(fa), file_inode(fb));
  EXPECT_EQ(file_inode(fa), anon_inode_inode);
  EXPECT_EQ(fb->private_data, &tag);
  char* text = static_cast<char*>(kzalloc(64, GFP_KERNEL));
  EXPECT_STREQ(d_path(&fa->path, text, 64), "anon_inode:[test]");
  kfree(text);
  int before = atomic_read(&anon_inode_inode->i_count);
  EXPECT_EQ(sys_close(static_cast<unsigned>(a)), 0);
  EXPECT_EQ(sys_close(static_cast<unsigned>(b)), 0);
  flush_delayed_fput();
  EXPECT_EQ(atomic_read(&anon_inode_inode->i_count), before - 2) << "each file held one reference";
  // No free descriptor: -EMFILE (the descriptor is reserved before the file is made).
  unsigned long lim = current->signal->rlim[RLIMIT_NOFILE].rlim_cur;
  current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 0;
  EXPECT_EQ(anon_inode_getfd("[test]", &ops, nullptr, 0), -EMFILE);
  current->signal->rlim[RLIMIT_NOFILE].rlim_cur = lim;
}

}  // namespace

namespace {

using namespace krevo;

// "pipe-max-size" is stored rounded as F_SETPIPE_SZ rounds, and never below a page.
KERNEL_TEST_ON(fs_test::FsBoard, Pipe, MaxSizeSysctlRounds) {
  ctl_table* t = fs_sysctl_table;
  while (t->procname && std::strcmp(t->procname, "pipe-max-size") != 0) t++;
  ASSERT_NE(t->procname, nullptr);
  unsigned old = pipe_max_size;
  char* buf = static_cast<char*>(kzalloc(32, GFP_KERNEL));
  auto store = [&](const char* text) {
    std::strcpy(buf, text);
    size_t len = std::strlen(text);
    loff_t pos = 0;
    return t->proc_handler(t, 1, buf, &len, &pos);
  };
  EXPECT_EQ(store("5000"), 0);
  EXPECT_EQ(pipe_max_size, 8192u);
  EXPECT_EQ(store("100"), -EINVAL) << "below the minimum";
  EXPECT_EQ(pipe_max_size, 8192u);
  EXPECT_EQ(store("2147483647"), 0);
  EXPECT_EQ(pipe_max_size, 0x80000000u);
  pipe_max_size = old;
  kfree(buf);
}

}  // namespace
