// Timer descriptors on a ticking board: the argument checks, one-shot and periodic counts
// with the lazy re-arm, disarming, the settings reported back, the descriptor information
// and cancellation when the wall clock is set.
#include <gtest/gtest.h>

#include "host_clocks_off.h"

#include <cstring>
#include <string>

#include "task_support.h"
#include "host_errno_off.h"
#include "../support/test_fs.h"
#include "../support/seq_text.h"
#include <krevo/anon_inodes.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/poll.h>
#include <krevo/posix-timers.h>
#include <krevo/seq_file.h>
#include <krevo/slab.h>
#include <krevo/syscalls.h>
#include <krevo/timekeeping.h>
#include <krevo/timerfd.h>

namespace {

using namespace task_test;
using namespace krevo;

class Timerfd : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env{virtual_board()};
};

constexpr s32 kMs = 1000000;

// Runs body with a descriptor table of its own and the anonymous inode.
template <class Body>
void with_files(krevo_test::KernelEnv& env, Body body) {
  with_kthreadd(env, [&] {
    krevo_test::bring_up_vfs();
    ASSERT_EQ(anon_inode_init(), 0);
    ASSERT_EQ(init_posix_timers(), 0);
    files_struct* shared = current->files;
    int err = 0;
    current->files = dup_fd(&init_files, &err);
    ASSERT_NE(current->files, nullptr);
    current->signal->rlim[RLIMIT_NOFILE] = {64, 64};
    body();
    put_files_struct(current->files);
    current->files = shared;
  });
}

void sleep_ms(long ms) {
  krevo::timespec t = {static_cast<s32>(ms / 1000), static_cast<s32>((ms % 1000) * kMs)};
  BUG_ON(sys_clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr) != 0);
}

long read_ticks(int fd, u64* ticks) { return sys_read(static_cast<unsigned>(fd), reinterpret_cast<char*>(ticks), 8); }

filp* file_of(int fd) { return fcheck_files(current->files, static_cast<unsigned>(fd)); }

std::string fdinfo(int fd) { return krevo_test::fdinfo_text(file_of(fd)); }

TEST_F(Timerfd, ChecksCountsAndLazyRearm) {
  with_files(env, [] {
    EXPECT_EQ(sys_timerfd_create(CLOCK_MONOTONIC, 0x10), -EINVAL);
    EXPECT_EQ(sys_timerfd_create(CLOCK_PROCESS_CPUTIME_ID, 0), -EINVAL);
    EXPECT_EQ(sys_timerfd_create(CLOCK_TAI, 0), -EINVAL);
    int fd = static_cast<int>(sys_timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fdinfo(fd), "clockid: 1\nticks: 0\nsettime flags: 00\nit_value: (0, 0)\nit_interval: (0, 0)\n");
    u64 ticks = 0;
    EXPECT_EQ(read_ticks(fd, &ticks), -EAGAIN);
    EXPECT_EQ(sys_read(static_cast<unsigned>(fd), reinterpret_cast<char*>(&ticks), 7), -EINVAL);

    krevo::itimerspec set{{0, 0}, {0, 1000000000}};
    EXPECT_EQ(sys_timerfd_settime(fd, 0, &set, nullptr), -EINVAL);
    set.it_value = {0, -1};
    EXPECT_EQ(sys_timerfd_settime(fd, 0, &set, nullptr), -EINVAL);
    set.it_value = {0, 5 * kMs};
    EXPECT_EQ(sys_timerfd_settime(fd, 4, &set, nullptr), -EINVAL);
    EXPECT_EQ(sys_timerfd_settime(1000, 0, &set, nullptr), -EBADF);

    // One shot: counted once, readable until read.
    ASSERT_EQ(sys_timerfd_settime(fd, 0, &set, nullptr), 0);
    EXPECT_EQ(file_of(fd)->fops->poll(file_of(fd), nullptr), 0u);
    sleep_ms(10);
    EXPECT_EQ(file_of(fd)->fops->poll(file_of(fd), nullptr), POLLIN);
    ASSERT_EQ(read_ticks(fd, &ticks), 8);
    EXPECT_EQ(ticks, 1u);
    EXPECT_EQ(read_ticks(fd, &ticks), -EAGAIN);

    // Periodic, 1 ms: read after 10 ms, the pending expiry plus the periods skipped.
    set = {{0, kMs}, {0, kMs}};
    ASSERT_EQ(sys_timerfd_settime(fd, 0, &set, nullptr), 0);
    sleep_ms(10);
    ASSERT_EQ(read_ticks(fd, &ticks), 8);
    EXPECT_GE(ticks, 9u);
    EXPECT_LE(ticks, 11u);
    // gettime forwards a periodic timer and keeps the count for the next read.
    sleep_ms(5);
    krevo::itimerspec cur{};
    ASSERT_EQ(sys_timerfd_gettime(fd, &cur), 0);
    EXPECT_EQ(cur.it_interval.tv_nsec, kMs);
    EXPECT_GT(cur.it_value.tv_nsec, 0);
    EXPECT_LE(cur.it_value.tv_nsec, kMs);
    ASSERT_EQ(read_ticks(fd, &ticks), 8);
    EXPECT_GE(ticks, 4u);
    EXPECT_LE(ticks, 6u);

    // A zero value disarms; the old setting comes back.
    krevo::itimerspec zero{}, old{};
    ASSERT_EQ(sys_timerfd_settime(fd, 0, &zero, &old), 0);
    EXPECT_EQ(old.it_interval.tv_nsec, kMs);
    sleep_ms(5);
    EXPECT_EQ(read_ticks(fd, &ticks), -EAGAIN);
    ASSERT_EQ(sys_timerfd_gettime(fd, &cur), 0);
    EXPECT_EQ(std::memcmp(&cur, &zero, sizeof cur), 0);

    int efd = static_cast<int>(sys_eventfd2(0, 0));
    EXPECT_EQ(sys_timerfd_gettime(efd, &cur), -EINVAL);
    EXPECT_EQ(sys_close(static_cast<unsigned>(efd)), 0);
    EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  });
}

TEST_F(Timerfd, SettingTheClockCancelsWhoAskedForIt) {
  with_files(env, [] {
    int fd = static_cast<int>(sys_timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK));
    int plain = static_cast<int>(sys_timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK));
    ASSERT_GE(fd, 0);
    ASSERT_GE(plain, 0);
    krevo::timespec now{};
    ASSERT_EQ(sys_clock_gettime(CLOCK_REALTIME, &now), 0);
    // An hour ahead, absolute, cancelled on a clock set; the other asks with flag 2 alone,
    // which registers nothing.
    krevo::itimerspec set{{0, 0}, {now.tv_sec + 3600, 0}};
    ASSERT_EQ(sys_timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &set, nullptr), 0);
    krevo::itimerspec rel{{0, 0}, {3600, 0}};
    ASSERT_EQ(sys_timerfd_settime(plain, TFD_TIMER_CANCEL_ON_SET, &rel, nullptr), 0);
    EXPECT_NE(fdinfo(fd).find("settime flags: 03\n"), std::string::npos) << fdinfo(fd);

    krevo::timespec later = {now.tv_sec + 100, 0};
    ASSERT_EQ(sys_clock_settime(CLOCK_REALTIME, &later), 0);
    u64 ticks = 0;
    EXPECT_EQ(read_ticks(fd, &ticks), -ECANCELED);
    EXPECT_EQ(read_ticks(fd, &ticks), -EAGAIN) << "the next read waits again";
    EXPECT_EQ(read_ticks(plain, &ticks), -EAGAIN);
    // A new setting after a clock set succeeds once the offset is taken again.
    ASSERT_EQ(sys_clock_settime(CLOCK_REALTIME, &now), 0);
    EXPECT_EQ(sys_timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &set, nullptr), -ECANCELED);
    EXPECT_EQ(sys_timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &set, nullptr), 0);
    EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
    EXPECT_EQ(sys_close(static_cast<unsigned>(plain)), 0);
  });
}

}  // namespace
