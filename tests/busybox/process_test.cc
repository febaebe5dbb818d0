// Processes made by fork from a user program: both sides keep private copies of what they
// change afterwards (each runs in its own address space, its registers its own across the
// switches between them), and the parent's wait reports the child's exit code.
#include <gtest/gtest.h>

#include <string>

#include "host_errno_off.h"
#include "log_capture.h"
#include "process_board.h"
#include "user_task.h"
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/syscalls.h>

using namespace proc_test;

namespace {

TEST(Processes, ForkCopiesOnWrite) {
  krevo_test::KernelEnv env{krevo_test::UserTask::board()};
  with_processes(env, [] {
    LogCapture log;
    ASSERT_EQ(put_host_file("/u_fork", std::string(KREVO_PROCESS_PROGS) + "/u_fork.elf"), 0);
    for (int round = 0; round < 3; round++) EXPECT_EQ(wait_for(start("/u_fork", {"u_fork"})), 0) << round;
    // The child's area cache starts empty: no slot names the parent's areas.
    EXPECT_EQ(log.text().find("WARNING"), std::string::npos) << log.text();
  });
}

// The ioctl commands every file has, and a regular file's own: close-on-exec,
// non-blocking, the bytes left to read; anything else is no terminal's command.
TEST(Processes, IoctlOnARegularFile) {
  krevo_test::KernelEnv env{krevo_test::UserTask::board()};
  with_processes(env, [] {
    ASSERT_EQ(put_file("/f", "0123456789"), 0);
    long fd = krevo::sys_open(reinterpret_cast<const char*>("/f"), krevo::O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    const unsigned ufd = static_cast<unsigned>(fd);
    char buf[4];
    ASSERT_EQ(krevo::sys_read(ufd, buf, 3), 3);
    int n = -1, on = 1, off = 0;
    EXPECT_EQ(krevo::sys_ioctl(ufd, 0x467F, reinterpret_cast<unsigned long>(&n)), 0);  // FIONREAD
    EXPECT_EQ(n, 7);
    EXPECT_EQ(krevo::sys_ioctl(ufd, 0x6601, 0), 0);  // FIOCLEX
    EXPECT_TRUE(krevo::get_close_on_exec(ufd));
    EXPECT_EQ(krevo::sys_ioctl(ufd, 0x6602, 0), 0);  // FIONCLEX
    EXPECT_FALSE(krevo::get_close_on_exec(ufd));
    EXPECT_EQ(krevo::sys_ioctl(ufd, 0x667E, reinterpret_cast<unsigned long>(&on)), 0);  // FIONBIO
    EXPECT_TRUE(krevo::fcheck_files(current->files, ufd)->open_flags & krevo::O_NONBLOCK);
    EXPECT_EQ(krevo::sys_ioctl(ufd, 0x667E, reinterpret_cast<unsigned long>(&off)), 0);
    EXPECT_FALSE(krevo::fcheck_files(current->files, ufd)->open_flags & krevo::O_NONBLOCK);
    EXPECT_EQ(krevo::sys_ioctl(ufd, 0x540D, reinterpret_cast<unsigned long>(buf)), -krevo::ENOTTY) << "TCGETS";
    EXPECT_EQ(krevo::sys_ioctl(ufd, 0x667D, reinterpret_cast<unsigned long>(&on)), -krevo::ENOTTY)
        << "FIOASYNC without a fasync operation";
    EXPECT_EQ(krevo::sys_ioctl(999, 0x6601, 0), -krevo::EBADF);
    EXPECT_EQ(krevo::sys_close(ufd), 0);
  });
}

}  // namespace
