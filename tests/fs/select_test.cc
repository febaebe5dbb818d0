// select and poll over pipes and plain files: the masks each record or set reports, the
// argument errors, more records than the inline and page-sized chunks hold, a poller on
// one processor woken by a write on the other, the remaining time written back, the
// restart of an interrupted poll and the timer slack.
#include <gtest/gtest.h>

#include <cstring>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "host_clocks_off.h"
#include "fs_board.h"
#include <krevo/anon_inodes.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/hrtimer.h>
#include <krevo/pipe_fs_i.h>
#include <krevo/poll.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/syscalls.h>
#include <krevo/time.h>
#include <krevo/timekeeping.h>
#include "asm/thread_info.h"

namespace {

using namespace krevo;
using fs_test::FsBoard;

class PollBoard : public FsBoard {
 public:
  PollBoard() {
    env().run([] {
      ASSERT_EQ(init_pipe_fs(), 0);
      hrtimers_init();  // timed sleeps are on high-resolution timers
    });
    env().run_on(1, [] { (void)hrtimers_prepare_cpu(1); });
  }
};

struct Fds {
  int r, w;
};
Fds pipe_fds() {
  int fd[2];
  EXPECT_EQ(sys_pipe2(fd, O_NONBLOCK), 0);
  return {fd[0], fd[1]};
}

template <class T>
T* kernel_array(size_t n) {
  return static_cast<T*>(kzalloc(n * sizeof(T), GFP_KERNEL));
}

KERNEL_TEST_ON(PollBoard, Poll, RecordMasks) {
  Fds p = pipe_fds();
  int plain = fs_test::install(fs_test::pattern_file(10));
  pollfd* recs = kernel_array<pollfd>(6);
  const struct {
    int fd;
    unsigned events, revents;
  } cases[] = {
      {p.r, POLLIN, 0},                          // empty: not readable
      {p.w, POLLIN | POLLOUT, POLLOUT},          // room: writable only
      {-1, POLLIN, 0},                           // ignored, not counted
      {60, POLLIN, POLLNVAL},                    // not open: counted
      {plain, POLLIN | POLLPRI, POLLIN},         // no poll operation: readable and writable
      {p.w, POLLPRI, 0},                         // only the events asked for
  };
  for (int i = 0; i < 6; i++) recs[i] = {cases[i].fd, static_cast<s16>(cases[i].events), 0x7777};
  EXPECT_EQ(sys_poll(recs, 6, 0), 3);
  for (int i = 0; i < 6; i++) EXPECT_EQ(static_cast<unsigned>(recs[i].revents), cases[i].revents) << i;

  // Data and a closed writer: readable, then hung up as well.
  EXPECT_EQ(sys_write(static_cast<unsigned>(p.w), "x", 1), 1);
  EXPECT_EQ(sys_close(static_cast<unsigned>(p.w)), 0);
  flush_delayed_fput();
  recs[0] = {p.r, static_cast<s16>(POLLIN), 0};
  EXPECT_EQ(sys_poll(recs, 1, 0), 1);
  EXPECT_EQ(static_cast<unsigned>(recs[0].revents), POLLIN | POLLHUP) << "hang-up is reported unasked";

  // More records than the rlimit allows.
  current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 5;
  EXPECT_EQ(sys_poll(recs, 6, 0), -EINVAL);
  current->signal->rlim[RLIMIT_NOFILE].rlim_cur = fs_test::kNoFile;
  kfree(recs);
}

KERNEL_TEST_ON(PollBoard, Poll, ManyRecordsInChunks) {
  Fds p = pipe_fds();
  for (unsigned n : {40u, 600u}) {
    pollfd* recs = kernel_array<pollfd>(n);
    for (unsigned i = 0; i < n; i++) recs[i] = {i % 2 ? p.w : p.r, static_cast<s16>(POLLOUT), 0};
    EXPECT_EQ(sys_poll(recs, n, 0), static_cast<long>(n / 2)) << n;
    unsigned reported = 0;
    for (unsigned i = 0; i < n; i++) reported += recs[i].revents == static_cast<s16>(i % 2 ? POLLOUT : 0);
    EXPECT_EQ(reported, n) << n;
    kfree(recs);
  }
}

KERNEL_TEST_ON(PollBoard, Select, SetsAndErrors) {
  Fds p = pipe_fds();
  int plain = fs_test::install(fs_test::pattern_file(10));
  u32* sets = kernel_array<u32>(3);
  krevo::timeval* tv = kernel_array<krevo::timeval>(1);
  auto bit = [](int fd) { return 1u << fd; };
  // Readable and writable, both asked: two.
  sets[0] = sets[1] = bit(plain);
  EXPECT_EQ(sys_select(plain + 1, &sets[0], &sets[1], nullptr, tv), 2);
  EXPECT_EQ(sets[0], bit(plain));
  EXPECT_EQ(sets[1], bit(plain));
  // The pipe: write end writable, read end not readable; bits beyond n are not looked at.
  sets[0] = bit(p.r);
  sets[1] = bit(p.w) | bit(plain);
  EXPECT_EQ(sys_select(plain, &sets[0], &sets[1], nullptr, tv), 1);
  EXPECT_EQ(sets[0], 0u);
  EXPECT_EQ(sets[1], bit(p.w));

  EXPECT_EQ(sys_select(-1, nullptr, nullptr, nullptr, tv), -EINVAL);
  sets[0] = bit(p.r) | bit(20);
  EXPECT_EQ(sys_select(21, &sets[0], nullptr, nullptr, tv), -EBADF);
  sets[0] = bit(20) | bit(p.w);
  EXPECT_EQ(sys_select(32, &sets[0], nullptr, nullptr, tv), -EBADF) << "below the highest descriptor too";
  *tv = {-1, 0};
  EXPECT_EQ(sys_select(1, nullptr, nullptr, nullptr, tv), -EINVAL);
  *tv = {0, 1500000};
  timespec64 end;
  EXPECT_EQ(poll_select_set_timeout(&end, 0, -1), -EINVAL);
  EXPECT_EQ(poll_select_set_timeout(&end, 0, 1000000000), -EINVAL);
  EXPECT_EQ(poll_select_set_timeout(&end, 0, 0), 0);
  EXPECT_EQ(end.tv_sec, 0);
  EXPECT_EQ(end.tv_nsec, 0);
  timespec64 now;
  ktime_get_ts64(&now);
  EXPECT_EQ(poll_select_set_timeout(&end, 1, 500000000), 0);
  EXPECT_GE(end.tv_sec * 1000000000ll + end.tv_nsec, now.tv_sec * 1000000000ll + now.tv_nsec + 1500000000ll);
  // A signal-set size other than 16.
  EXPECT_EQ(sys_ppoll(nullptr, 0, nullptr, sets, 8), -EINVAL);
  kfree(tv);
  kfree(sets);
}

KERNEL_TEST_ON(PollBoard, Poll, InterruptedPollRestartsWithTheSameEnd) {
  pollfd* recs = kernel_array<pollfd>(1);
  Fds p = pipe_fds();
  recs[0] = {p.r, static_cast<s16>(POLLIN), 0};
  set_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
  EXPECT_EQ(sys_poll(recs, 1, 5000), -ERESTART_RESTARTBLOCK);
  restart_block* rb = &current->restart_block;
  ASSERT_NE(rb->fn, nullptr);
  EXPECT_EQ(rb->poll.has_timeout, 1);
  s64 end = rb->poll.tv_sec * 1000000000ll + rb->poll.tv_nsec;
  EXPECT_EQ(sys_ppoll(recs, 1, nullptr, nullptr, 0), -ERESTARTNOHAND) << "ppoll is restarted only without a handler";
  // The restart waits for the first call's end, not 5 s from now.
  EXPECT_EQ(rb->fn(rb), -ERESTART_RESTARTBLOCK);
  EXPECT_EQ(rb->poll.tv_sec * 1000000000ll + rb->poll.tv_nsec, end);
  clear_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
  // Nothing ready, no signal, a zero time: 0.
  EXPECT_EQ(rb->poll.ufds, recs);
  EXPECT_EQ(sys_poll(recs, 1, 0), 0);
  kfree(recs);
}

KERNEL_TEST(Select, SlackFollowsNiceAndClass) {
  task_struct* t = current;
  int prio = t->prio, static_prio = t->static_prio;
  u64 slack_ns = t->timer_slack_ns;
  auto slack_for = [](s64 seconds) {
    timespec64 end;
    ktime_get_ts64(&end);
    end.tv_sec += seconds;
    return select_estimate_accuracy(&end);
  };
  t->timer_slack_ns = 50000;
  EXPECT_NEAR(slack_for(10), 10000000, 1000) << "0.1 % of 10 s";
  EXPECT_EQ(slack_for(500), 100000000) << "at most 100 ms";
  EXPECT_EQ(slack_for(-5), 50000) << "past: the task's own slack";
  t->static_prio = t->prio = DEFAULT_PRIO + 5;
  EXPECT_NEAR(slack_for(10), 50000000, 5000) << "0.5 % when niced";
  EXPECT_EQ(slack_for(21), 100000000);
  t->prio = 50;
  EXPECT_EQ(slack_for(10), 0) << "real-time: none";
  t->prio = prio;
  t->static_prio = static_prio;
  t->timer_slack_ns = slack_ns;
}

// A poller on CPU 1 sleeps until CPU 0 writes into the pipe; a select sleeping the same
// way writes back the time it did not wait.
TEST(Poll, WokenByAWriteOnTheOtherProcessor) {
  PollBoard board;
  static Fds p;
  static pollfd* recs;
  static u32* set;
  static krevo::timeval* tv;
  static Atomic<int> started;
  static long got;
  board.env().run([] {
    p = pipe_fds();
    recs = kernel_array<pollfd>(1);
    set = kernel_array<u32>(1);
    tv = kernel_array<krevo::timeval>(1);
  });
  board.env().run_on(1, [] { fs_test::share_files_with_cpu0(); });
  auto writer = [] {
    while (!started.load()) cpu_relax();
    for (int i = 0; i < 20000; i++) cpu_relax();
    EXPECT_EQ(sys_write(static_cast<unsigned>(p.w), "ab", 2), 2);
  };
  started.store(0);
  board.env().run_both(writer, [] {
    recs[0] = {p.r, static_cast<s16>(POLLIN), 0};
    started.store(1);
    got = sys_poll(recs, 1, -1);
  });
  EXPECT_EQ(got, 1);
  EXPECT_EQ(static_cast<unsigned>(recs[0].revents), POLLIN) << "only what was asked for";
  board.env().run([] {
    char* buf = kernel_array<char>(4);
    EXPECT_EQ(sys_read(static_cast<unsigned>(p.r), buf, 4), 2);
    kfree(buf);
  });
  started.store(0);
  board.env().run_both(writer, [] {
    *set = 1u << p.r;
    *tv = {100, 0};
    started.store(1);
    got = sys_select(p.r + 1, set, nullptr, nullptr, tv);
  });
  EXPECT_EQ(got, 1);
  EXPECT_EQ(*set, 1u << p.r);
  EXPECT_LE(tv->tv_sec * 1000000ll + tv->tv_usec, 100000000ll);
  EXPECT_GE(tv->tv_sec, 99) << "the time left is written back";
  board.env().run([] {
    kfree(recs);
    kfree(set);
    kfree(tv);
  });
}

}  // namespace
