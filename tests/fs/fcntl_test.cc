// fcntl on plain files: the signal number compared as an unsigned word, what a path-only
// descriptor allows, the F_SETFL checks and mask, the owner kinds of F_SETOWN_EX and
// F_GETOWN_EX, commands not served, and a corrupted signal-driven I/O list.
#include <gtest/gtest.h>

#include <string>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include "log_capture.h"
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/signal.h>
#include <krevo/slab.h>
#include <krevo/syscalls.h>

namespace {

using namespace krevo;
using fs_test::FsBoard;

constexpr unsigned F_DUPFD = 0, F_GETFD = 1, F_GETFL = 3, F_SETFL = 4, F_SETSIG = 10, F_GETSIG = 11,
                   F_SETOWN_EX = 15, F_GETOWN_EX = 16, F_GETLK64 = 33, F_SETLEASE = 1024;

KERNEL_TEST_ON(FsBoard, Fcntl, SignalNumbersAreUnsigned) {
  ASSERT_EQ(fcntl_init(), 0);
  const unsigned fd = static_cast<unsigned>(fs_test::install(fs_test::pattern_file(10)));
  struct Case {
    unsigned long arg;
    long result;
  } cases[] = {
      {128, 0}, {129, -EINVAL}, {static_cast<unsigned long>(-1), -EINVAL}, {0x80000000ul, -EINVAL}, {0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sys_fcntl(fd, F_SETSIG, c.arg), c.result) << c.arg;
    if (!c.result) EXPECT_EQ(sys_fcntl(fd, F_GETSIG, 0), static_cast<long>(c.arg));
  }
  EXPECT_EQ(sys_fcntl(fd, F_SETSIG, 7), 0);
  EXPECT_EQ(sys_fcntl(fd, F_SETSIG, static_cast<unsigned long>(-7)), -EINVAL);
  EXPECT_EQ(sys_fcntl(fd, F_GETSIG, 0), 7) << "a refused number leaves the old one";
  EXPECT_EQ(sys_close(fd), 0);
}

KERNEL_TEST_ON(FsBoard, Fcntl, FlagsPathOnlyAndOwners) {
  ASSERT_EQ(fcntl_init(), 0);
  filp* file = fs_test::pattern_file(10, FM_WRITE);
  file->open_flags = O_WRONLY;
  const unsigned fd = static_cast<unsigned>(fs_test::install(file));
  // The access mode never changes; only the mask's flags do; FASYNC needs an operation.
  EXPECT_EQ(sys_fcntl(fd, F_SETFL, O_RDONLY | O_APPEND | O_CREAT | O_TRUNC | FASYNC), 0);
  EXPECT_EQ(sys_fcntl(fd, F_GETFL, 0), static_cast<long>(O_WRONLY | O_APPEND));
  // Append-only: O_APPEND cannot be dropped.
  file_inode(file)->i_flags |= S_APPEND;
  EXPECT_EQ(sys_fcntl(fd, F_SETFL, O_NONBLOCK), -EPERM);
  EXPECT_EQ(sys_fcntl(fd, F_SETFL, O_APPEND | O_NONBLOCK), 0);
  file_inode(file)->i_flags &= ~S_APPEND;

  // Owner kinds: a thread, a process group; an unknown kind is refused.
  struct owner_ex {
    int type, pid;
  }* ex = static_cast<owner_ex*>(kmalloc(sizeof(owner_ex), GFP_KERNEL));
  for (int kind : {0, 2, 1}) {
    *ex = {kind, 0};
    EXPECT_EQ(sys_fcntl(fd, F_SETOWN_EX, reinterpret_cast<unsigned long>(ex)), 0);
    *ex = {-1, -1};
    EXPECT_EQ(sys_fcntl(fd, F_GETOWN_EX, reinterpret_cast<unsigned long>(ex)), 0);
    EXPECT_EQ(ex->type, kind);
    EXPECT_EQ(ex->pid, 0);
  }
  *ex = {3, 0};
  EXPECT_EQ(sys_fcntl(fd, F_SETOWN_EX, reinterpret_cast<unsigned long>(ex)), -EINVAL);
  EXPECT_EQ(sys_fcntl(fd, F_GETOWN_EX, 0x10), -EFAULT);
  kfree(ex);
  // Locks and leases are not served by this build's fcntl.
  EXPECT_EQ(sys_fcntl(fd, F_GETLK64, 0), -EINVAL);
  EXPECT_EQ(sys_fcntl(fd, F_SETLEASE, 0), -EINVAL);
  EXPECT_EQ(sys_close(fd), 0);

  // A path-only descriptor: the descriptor commands and F_GETFL, nothing else.
  filp* path_only = fs_test::pattern_file(10, FM_PATH);
  path_only->open_flags = O_PATH;
  const unsigned pfd = static_cast<unsigned>(fs_test::install(path_only));
  EXPECT_EQ(sys_fcntl(pfd, F_GETFL, 0), static_cast<long>(O_PATH));
  EXPECT_EQ(sys_fcntl(pfd, F_GETFD, 0), 0);
  long dup = sys_fcntl(pfd, F_DUPFD, 0);
  EXPECT_GE(dup, 0);
  EXPECT_EQ(sys_fcntl(pfd, F_SETFL, O_NONBLOCK), -EBADF);
  EXPECT_EQ(sys_fcntl(pfd, F_SETSIG, 1), -EBADF);
  EXPECT_EQ(sys_fcntl(pfd, F_GETOWN_EX, 0), -EBADF);
  EXPECT_EQ(sys_close(static_cast<unsigned>(dup)), 0);
  EXPECT_EQ(sys_close(pfd), 0);
}

KERNEL_TEST_ON(FsBoard, Fcntl, CorruptedFasyncListStopsTheWalk) {
  LogCapture log;
  auto* bad = static_cast<fasync_struct*>(kzalloc(sizeof(fasync_struct), GFP_KERNEL));
  bad->magic = 0x4600;
  fasync_struct* list = bad;
  kill_fasync(&list, SIGIO, krevo::POLL_IN);
  EXPECT_NE(log.text().find("kill_fasync: bad magic number in fasync_struct!"), std::string::npos);
  fasync_struct* empty = nullptr;
  kill_fasync(&empty, SIGIO, krevo::POLL_IN);
  kfree(bad);
}

}  // namespace
