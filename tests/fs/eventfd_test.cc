// Event counters: taking the count whole or one at a time, the limits of a write and of a
// kernel signal, the poll masks at the edges, the argument errors, the descriptor and
// context look-ups, and a reader on one processor woken by a write on the other.
#include <gtest/gtest.h>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include <krevo/anon_inodes.h>
#include <krevo/errno.h>
#include <krevo/eventfd.h>
#include <krevo/fdtable.h>
#include <krevo/poll.h>
#include <krevo/slab.h>
#include <krevo/syscalls.h>

namespace {

using namespace krevo;
using fs_test::FsBoard;

class EventBoard : public FsBoard {
 public:
  EventBoard() {
    env().run([] { ASSERT_EQ(anon_inode_init(), 0); });
  }
};

constexpr u64 kMax = ~0ull;

u64* word() { return static_cast<u64*>(kzalloc(sizeof(u64), GFP_KERNEL)); }

// The counter's value as a read takes it, or the read's error.
long take(int fd, u64* v) { return sys_read(static_cast<unsigned>(fd), reinterpret_cast<char*>(v), 8); }
long add(int fd, u64* v, u64 n) {
  *v = n;
  return sys_write(static_cast<unsigned>(fd), reinterpret_cast<char*>(v), 8);
}
filp* file_of(int fd) { return fcheck_files(current->files, static_cast<unsigned>(fd)); }
unsigned mask_of(int fd) { return file_of(fd)->fops->poll(file_of(fd), nullptr); }

KERNEL_TEST_ON(EventBoard, Eventfd, ReadsWritesAndLimits) {
  u64* v = word();
  int fd = static_cast<int>(sys_eventfd2(5, EFD_NONBLOCK));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(file_of(fd)->open_flags, O_RDWR | O_NONBLOCK);
  EXPECT_EQ(take(fd, v), 8);
  EXPECT_EQ(*v, 5u) << "the whole count";
  EXPECT_EQ(take(fd, v), -EAGAIN);
  EXPECT_EQ(mask_of(fd), POLLOUT);
  EXPECT_EQ(sys_read(static_cast<unsigned>(fd), reinterpret_cast<char*>(v), 4), -EINVAL);
  EXPECT_EQ(sys_write(static_cast<unsigned>(fd), reinterpret_cast<char*>(v), 4), -EINVAL);
  EXPECT_EQ(add(fd, v, kMax), -EINVAL);
  EXPECT_EQ(add(fd, v, kMax - 1), 8);
  EXPECT_EQ(mask_of(fd), POLLIN) << "full: readable, not writable";
  EXPECT_EQ(add(fd, v, 1), -EAGAIN);
  EXPECT_EQ(add(fd, v, 0), 8) << "adding nothing always succeeds";
  // The kernel may fill the last value, which polls as an error.
  eventfd_ctx* ctx = eventfd_ctx_fdget(fd);
  ASSERT_FALSE(IS_ERR(ctx));
  EXPECT_EQ(eventfd_signal(ctx, 10), 1u);
  EXPECT_EQ(mask_of(fd), POLLIN | POLLERR);
  EXPECT_EQ(take(fd, v), 8);
  EXPECT_EQ(*v, kMax);
  EXPECT_EQ(eventfd_signal(ctx, 3), 3u);
  EXPECT_EQ(mask_of(fd), POLLIN | POLLOUT);
  eventfd_ctx_put(ctx);
  EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  kfree(v);
}

KERNEL_TEST_ON(EventBoard, Eventfd, SemaphoreModeAndErrors) {
  u64* v = word();
  int fd = static_cast<int>(sys_eventfd2(3, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC));
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(get_close_on_exec(static_cast<unsigned>(fd)));
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(take(fd, v), 8);
    EXPECT_EQ(*v, 1u);
  }
  EXPECT_EQ(take(fd, v), -EAGAIN);
  EXPECT_EQ(sys_eventfd2(0, 2), -EINVAL);
  EXPECT_EQ(sys_eventfd2(0, static_cast<int>(O_APPEND)), -EINVAL);
  // Look-ups: closed descriptors and other kinds of file.
  int other = fs_test::install(fs_test::pattern_file(1));
  EXPECT_EQ(PTR_ERR(eventfd_ctx_fdget(90)), -EBADF);
  EXPECT_EQ(PTR_ERR(eventfd_ctx_fdget(other)), -EINVAL);
  EXPECT_EQ(PTR_ERR(eventfd_fget(other)), -EINVAL);
  filp* f = eventfd_fget(fd);
  ASSERT_FALSE(IS_ERR(f));
  EXPECT_EQ(file_inode(f), anon_inode_inode);
  fput(f);
  // Two counters share the one inode.
  int second = static_cast<int>(sys_eventfd(0));
  EXPECT_EQ(file_inode(file_of(second)), file_inode(file_of(fd)));
  EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  EXPECT_EQ(sys_close(static_cast<unsigned>(second)), 0);
  kfree(v);
}

// A blocking read on CPU 1 waits for CPU 0's write; the writer's value arrives whole.
TEST(Eventfd, BlockingReadWokenByTheOtherProcessor) {
  EventBoard board;
  static int fd;
  static u64 *v0, *v1;
  static Atomic<int> started;
  static long got;
  board.env().run([] {
    fd = static_cast<int>(sys_eventfd2(0, 0));
    v0 = word();
    v1 = word();
  });
  board.env().run_on(1, [] { fs_test::share_files_with_cpu0(); });
  started.store(0);
  board.env().run_both(
      [] {
        while (!started.load()) cpu_relax();
        for (int i = 0; i < 20000; i++) cpu_relax();
        EXPECT_EQ(add(fd, v0, 42), 8);
      },
      [] {
        started.store(1);
        got = take(fd, v1);
      });
  EXPECT_EQ(got, 8);
  EXPECT_EQ(*v1, 42u);
  board.env().run([] {
    EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
    kfree(v0);
    kfree(v1);
  });
}

}  // namespace
