// The start-up identity calls: the host identity record, the creation mask's exchange,
// and prlimit64's checks and its 64-bit form of the limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "exec_board.h"
#include <krevo/fs_struct.h>
#include <krevo/sched.h>
#include <krevo/syscalls.h>
#include <krevo/utsname.h>
#include "asm/uaccess.h"

namespace {

using namespace krevo;

struct Pair64 {
  std::uint64_t cur, max;
};

TEST(Identity, HostIdentityMaskAndLimits) {
  exec_test::ExecBoard b;
  b.env().run([] {
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    new_utsname u;
    std::memset(&u, 0x55, sizeof u);
    EXPECT_EQ(sys_newuname(&u), 0);
    EXPECT_STREQ(u.sysname, "Krevo");
    EXPECT_STREQ(u.release, "4.10.12");
    EXPECT_STREQ(u.machine, "mips");
    EXPECT_STREQ(u.domainname, "(none)");
    EXPECT_EQ(sys_getuid(), 0);
    EXPECT_EQ(sys_getegid(), 0);

    current->fs->umask = 022;
    EXPECT_EQ(sys_umask(01777), 022);
    EXPECT_EQ(sys_umask(0), 0777);

    Pair64 got{};
    EXPECT_EQ(sys_prlimit64(0, RLIMIT_STACK, nullptr, &got), 0);
    EXPECT_EQ(got.cur, 8u << 20);
    EXPECT_EQ(got.max, ~0ull);  // no limit widens to all ones
    Pair64 set{0x100000000ull, ~0ull};  // both narrow to no limit
    EXPECT_EQ(sys_prlimit64(0, RLIMIT_FSIZE, &set, nullptr), 0);
    EXPECT_EQ(current->signal->rlim[RLIMIT_FSIZE].rlim_cur, RLIM_INFINITY);
    set = {4096, 1024};
    EXPECT_EQ(sys_prlimit64(0, RLIMIT_FSIZE, &set, nullptr), -EINVAL);
    set = {64, 1u << 30};  // above nr_open
    EXPECT_EQ(sys_prlimit64(0, RLIMIT_NOFILE, &set, nullptr), -EPERM);
    EXPECT_EQ(sys_prlimit64(0, RLIM_NLIMITS, nullptr, &got), -EINVAL);
    EXPECT_EQ(sys_prlimit64(0x7000, RLIMIT_STACK, nullptr, &got), -ESRCH);
    set = {0, 10};  // a CPU-time limit of 0 is one second
    EXPECT_EQ(sys_prlimit64(0, 0, &set, &got), 0);
    EXPECT_EQ(current->signal->rlim[0].rlim_cur, 1u);
    set_fs(old);
  });
}

}  // namespace
