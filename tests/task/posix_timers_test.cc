// POSIX clocks and timers through their system calls on the virtual clock: the clock
// table's answers, timer ids and the requests refused, one-shot and periodic expiries with
// their signal records, overruns of a blocked periodic signal, and timers of another
// process.
#include <gtest/gtest.h>

#include "host_clocks_off.h"

#include <cstring>

#include "task_support.h"
#include "host_errno_off.h"
#include <krevo/errno.h>
#include <krevo/hrtimer.h>
#include <krevo/posix-timers.h>
#include <krevo/signal.h>
#include <krevo/syscalls.h>
#include <krevo/timekeeping.h>

namespace {

using namespace task_test;
using namespace krevo;

class PosixTimers : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env{virtual_board()};
};

constexpr s64 kMs = 1000000;

krevo::timespec ts(long sec, long nsec) { return {static_cast<s32>(sec), static_cast<s32>(nsec)}; }

// Sleeps on the monotonic clock (the signals the tests use are blocked, so nothing cuts
// the sleep short).
void sleep_ms(long ms) {
  krevo::timespec t = ts(ms / 1000, (ms % 1000) * kMs);
  BUG_ON(sys_clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr) != 0);
}

void block(int sig) {
  krevo::sigset_t s{};
  sigaddset(&s, sig);
  sigprocmask(SIG_BLOCK, &s, nullptr);
}

// Takes the pending signal sig with its record: 0 when none is pending.
int take(int sig, krevo::siginfo* info) {
  krevo::sigset_t others{};
  sigfillset(&others);
  sigdelset(&others, sig);
  spin_lock_irq(&current->sighand->siglock);
  int got = dequeue_signal(current, &others, info);
  spin_unlock_irq(&current->sighand->siglock);
  return got;
}

int create(int clock, krevo::sigevent* ev) {
  int id = -1;
  long r = sys_timer_create(clock, ev, &id);
  return r ? static_cast<int>(r) : id;
}

TEST_F(PosixTimers, ClocksAnswerByTheirTable) {
  with_kthreadd(env, [] {
    ASSERT_EQ(init_posix_timers(), 0);
    krevo::timespec t{};
    EXPECT_EQ(sys_clock_getres(CLOCK_REALTIME_COARSE, &t), 0);
    EXPECT_EQ(t.tv_sec, 0);
    EXPECT_EQ(t.tv_nsec, 1000000);
    EXPECT_EQ(sys_clock_getres(CLOCK_MONOTONIC, &t), 0);
    EXPECT_EQ(t.tv_nsec, static_cast<s32>(hrtimer_resolution));
    EXPECT_EQ(sys_clock_getres(CLOCK_TAI, nullptr), 0);

    // Ids without a clock, CPU-time and dynamic clocks, and the alarms are refused.
    for (int id : {10, 12, 15, 16, -1, -6, CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID, CLOCK_REALTIME_ALARM}) {
      EXPECT_EQ(sys_clock_gettime(id, &t), -EINVAL) << id;
      EXPECT_EQ(sys_clock_getres(id, &t), -EINVAL) << id;
    }

    // Readers agree with the clock they stand for.
    ktime_t before = ktime_get();
    ASSERT_EQ(sys_clock_gettime(CLOCK_MONOTONIC, &t), 0);
    ktime_t read = static_cast<ktime_t>(t.tv_sec) * static_cast<ktime_t>(NSEC_PER_SEC) + t.tv_nsec;
    EXPECT_GE(read, before);
    EXPECT_LE(read, ktime_get());
    for (int id : {CLOCK_REALTIME, CLOCK_MONOTONIC_RAW, CLOCK_REALTIME_COARSE, CLOCK_MONOTONIC_COARSE, CLOCK_BOOTTIME,
                   CLOCK_TAI})
      EXPECT_EQ(sys_clock_gettime(id, &t), 0) << id;

    // Setting only the wall clock, with valid times; sleeping and adjusting where offered.
    krevo::timespec bad = ts(5, -1);
    EXPECT_EQ(sys_clock_settime(CLOCK_MONOTONIC, &t), -EINVAL);
    EXPECT_EQ(sys_clock_settime(CLOCK_REALTIME, &bad), -EINVAL);
    krevo::timespec wall = ts(1500000000, 0);
    EXPECT_EQ(sys_clock_settime(CLOCK_REALTIME, &wall), 0);
    ASSERT_EQ(sys_clock_gettime(CLOCK_REALTIME, &t), 0);
    EXPECT_GE(t.tv_sec, 1500000000);
    EXPECT_LE(t.tv_sec, 1500000001);
    krevo::timespec one = ts(0, kMs);
    EXPECT_EQ(sys_clock_nanosleep(CLOCK_MONOTONIC_RAW, 0, &one, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(sys_clock_nanosleep(CLOCK_MONOTONIC, 0, &bad, nullptr), -EINVAL);
    krevo::timespec second = ts(0, 1000000000);
    EXPECT_EQ(sys_clock_nanosleep(CLOCK_MONOTONIC, 0, &second, nullptr), -EINVAL);
    alignas(8) unsigned char record[128] = {};  // a time-adjustment record asking nothing
    auto* tx = reinterpret_cast<krevo::timex*>(record);
    EXPECT_EQ(sys_clock_adjtime(CLOCK_MONOTONIC, tx), -EOPNOTSUPP);
    EXPECT_GE(sys_clock_adjtime(CLOCK_REALTIME, tx), 0);

    // An absolute sleep ends at its time.
    ASSERT_EQ(sys_clock_gettime(CLOCK_MONOTONIC, &t), 0);
    ktime_t start = static_cast<ktime_t>(t.tv_sec) * static_cast<ktime_t>(NSEC_PER_SEC) + t.tv_nsec;
    ktime_t until = start + 5 * kMs;
    krevo::timespec abs = ts(static_cast<long>(until / static_cast<ktime_t>(NSEC_PER_SEC)),
                             static_cast<long>(until % static_cast<ktime_t>(NSEC_PER_SEC)));
    EXPECT_EQ(sys_clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &abs, nullptr), 0);
    EXPECT_GE(ktime_get(), until);
  });
}

TEST_F(PosixTimers, IdsDefaultsAndRefusedRequests) {
  with_kthreadd(env, [] {
    ASSERT_EQ(init_posix_timers(), 0);
    // Without a request: SIGALRM with the id as value; ids count up from 0.
    EXPECT_EQ(create(CLOCK_MONOTONIC, nullptr), 0);
    EXPECT_EQ(create(CLOCK_REALTIME, nullptr), 1);
    EXPECT_EQ(create(CLOCK_MONOTONIC_RAW, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(create(10, nullptr), -EINVAL);

    krevo::sigevent ev{};
    ev.sigev_notify = krevo::SIGEV_SIGNAL;
    for (int sig : {0, 129, -1}) {
      ev.sigev_signo = sig;
      EXPECT_EQ(create(CLOCK_MONOTONIC, &ev), -EINVAL) << sig;
    }
    // Any number goes when nothing is sent.
    ev.sigev_notify = krevo::SIGEV_NONE;
    ev.sigev_signo = 0;
    int quiet = create(CLOCK_MONOTONIC, &ev);
    EXPECT_GT(quiet, 1);  // the refused requests took ids of their own
    // A thread that is not of this process, or a thread request that is not a signal.
    ev.sigev_notify = krevo::SIGEV_SIGNAL | krevo::SIGEV_THREAD_ID;
    ev.sigev_signo = SIGUSR1;
    ev.sigev_notify_thread_id = kthreadd_task->pid;
    EXPECT_EQ(create(CLOCK_MONOTONIC, &ev), -EINVAL);
    ev.sigev_notify_thread_id = current->pid;
    int own = create(CLOCK_MONOTONIC, &ev);
    EXPECT_GT(own, quiet);
    ev.sigev_notify = krevo::SIGEV_NONE | krevo::SIGEV_THREAD_ID;
    EXPECT_EQ(create(CLOCK_MONOTONIC, &ev), -EINVAL);
    int last = create(CLOCK_MONOTONIC, nullptr);
    EXPECT_GT(last, own);

    // Settings must be valid times; a zero value disarms.
    krevo::itimerspec set{ts(0, 0), ts(0, 1000000000)};
    EXPECT_EQ(sys_timer_settime(0, 0, &set, nullptr), -EINVAL);
    set.it_value = ts(0, -1);
    EXPECT_EQ(sys_timer_settime(0, 0, &set, nullptr), -EINVAL);
    EXPECT_EQ(sys_timer_settime(0, 0, nullptr, nullptr), -EINVAL);
    set = {ts(1, 0), ts(5, 0)};
    EXPECT_EQ(sys_timer_settime(0, 0, &set, nullptr), 0);
    krevo::itimerspec cur{};
    ASSERT_EQ(sys_timer_gettime(0, &cur), 0);
    EXPECT_EQ(cur.it_interval.tv_sec, 1);
    EXPECT_GT(cur.it_value.tv_sec * static_cast<s64>(NSEC_PER_SEC) + cur.it_value.tv_nsec, 4900 * kMs);
    EXPECT_LE(cur.it_value.tv_sec * static_cast<s64>(NSEC_PER_SEC) + cur.it_value.tv_nsec, 5000 * kMs);
    krevo::itimerspec old{};
    set = {ts(0, 0), ts(0, 0)};
    EXPECT_EQ(sys_timer_settime(0, 0, &set, &old), 0);
    EXPECT_EQ(old.it_interval.tv_sec, 1);
    ASSERT_EQ(sys_timer_gettime(0, &cur), 0);
    EXPECT_EQ(std::memcmp(&cur, &set, sizeof cur), 0);

    // Unknown ids.
    for (int id : {-1, last + 1, 1000}) {
      EXPECT_EQ(sys_timer_gettime(id, &cur), -EINVAL);
      EXPECT_EQ(sys_timer_getoverrun(id), -EINVAL);
      EXPECT_EQ(sys_timer_delete(id), -EINVAL);
    }
    EXPECT_EQ(sys_timer_delete(1), 0);
    EXPECT_EQ(sys_timer_delete(1), -EINVAL);
    // The counter moves on past the freed id.
    EXPECT_EQ(create(CLOCK_MONOTONIC, nullptr), last + 1);
    // The other timers go when the process exits.
  });
}

TEST_F(PosixTimers, OneShotExpirySendsItsRecord) {
  with_kthreadd(env, [] {
    ASSERT_EQ(init_posix_timers(), 0);
    block(SIGUSR1);
    krevo::sigevent ev{};
    ev.sigev_value = 77;
    ev.sigev_signo = SIGUSR1;
    ev.sigev_notify = krevo::SIGEV_SIGNAL;
    int id = create(CLOCK_MONOTONIC, &ev);
    ASSERT_EQ(id, 0);
    krevo::itimerspec set{ts(0, 0), ts(0, 10 * kMs)};
    ASSERT_EQ(sys_timer_settime(id, 0, &set, nullptr), 0);
    sleep_ms(20);
    // Expired with the signal pending: 1 ns left.
    krevo::itimerspec cur{};
    ASSERT_EQ(sys_timer_gettime(id, &cur), 0);
    EXPECT_EQ(cur.it_value.tv_sec, 0);
    EXPECT_EQ(cur.it_value.tv_nsec, 1);
    krevo::siginfo info{};
    ASSERT_EQ(take(SIGUSR1, &info), SIGUSR1);
    EXPECT_EQ(info.si_code, krevo::SI_TIMER);
    EXPECT_EQ(info.si_tid, id);
    EXPECT_EQ(info.si_value, 77);
    EXPECT_EQ(info.si_overrun, 0);
    EXPECT_EQ(take(SIGUSR1, &info), 0);
    ASSERT_EQ(sys_timer_gettime(id, &cur), 0);
    EXPECT_EQ(cur.it_value.tv_nsec, 0);

    // A timer that sends nothing reports 0 once expired, and the time left before.
    ev.sigev_notify = krevo::SIGEV_NONE;
    int quiet = create(CLOCK_MONOTONIC, &ev);
    ASSERT_EQ(quiet, 1);
    set.it_value = ts(0, 5 * kMs);
    ASSERT_EQ(sys_timer_settime(quiet, 0, &set, nullptr), 0);
    ASSERT_EQ(sys_timer_gettime(quiet, &cur), 0);
    EXPECT_GT(cur.it_value.tv_nsec, 3 * kMs);
    EXPECT_LE(cur.it_value.tv_nsec, 5 * kMs);
    sleep_ms(10);
    ASSERT_EQ(sys_timer_gettime(quiet, &cur), 0);
    EXPECT_EQ(cur.it_value.tv_sec, 0);
    EXPECT_EQ(cur.it_value.tv_nsec, 0);
    EXPECT_EQ(take(SIGUSR1, &info), 0);
  });
}

// A periodic timer whose signal stays blocked waits for it to be taken; taking it moves
// the expiry on by whole periods and reports all but one of them as overruns.
TEST_F(PosixTimers, BlockedPeriodicSignalCountsOverruns) {
  with_kthreadd(env, [] {
    ASSERT_EQ(init_posix_timers(), 0);
    block(SIGALRM);
    int id = create(CLOCK_MONOTONIC, nullptr);
    ASSERT_EQ(id, 0);
    krevo::itimerspec set{ts(0, 10 * kMs), ts(0, 10 * kMs)};
    ASSERT_EQ(sys_timer_settime(id, 0, &set, nullptr), 0);
    sleep_ms(55);  // expiries due at 10, 20, 30, 40, 50 ms; the first is queued
    krevo::siginfo info{};
    ASSERT_EQ(take(SIGALRM, &info), SIGALRM);
    EXPECT_EQ(info.si_value, id);
    EXPECT_EQ(info.si_overrun, 4);
    EXPECT_EQ(sys_timer_getoverrun(id), 4);
    // Re-armed for the next period: 60 ms.
    krevo::itimerspec cur{};
    ASSERT_EQ(sys_timer_gettime(id, &cur), 0);
    EXPECT_GT(cur.it_value.tv_nsec, 0);
    EXPECT_LE(cur.it_value.tv_nsec, 5 * kMs + kMs);
    sleep_ms(8);
    ASSERT_EQ(take(SIGALRM, &info), SIGALRM);
    EXPECT_EQ(info.si_overrun, 0);
    // A new setting resets the count.
    ASSERT_EQ(sys_timer_settime(id, 0, &set, nullptr), 0);
    EXPECT_EQ(sys_timer_getoverrun(id), 0);
    EXPECT_EQ(sys_timer_delete(id), 0);
  });
}

volatile long g_other_delete, g_other_get;

int other_process(void* arg) {
  int id = static_cast<int>(reinterpret_cast<uintptr_t>(arg));
  krevo::itimerspec cur;
  g_other_get = sys_timer_gettime(id, &cur);
  g_other_delete = sys_timer_delete(id);
  do_exit(0);
}

TEST_F(PosixTimers, AnotherProcessCannotReachTheTimers) {
  with_kthreadd(env, [] {
    ASSERT_EQ(init_posix_timers(), 0);
    ASSERT_EQ(create(CLOCK_MONOTONIC, nullptr), 0);
    int id = create(CLOCK_MONOTONIC, nullptr);
    ASSERT_EQ(id, 1);
    int pid = kernel_thread(other_process, reinterpret_cast<void*>(static_cast<uintptr_t>(id)), SIGCHLD);
    ASSERT_GT(pid, 0);
    int status = -1;
    EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
    EXPECT_EQ(g_other_get, -EINVAL);
    EXPECT_EQ(g_other_delete, -EINVAL);
    krevo::itimerspec cur;
    EXPECT_EQ(sys_timer_gettime(id, &cur), 0);
    // A new program drops the timers: exit_itimers empties the list.
    exit_itimers(current->signal);
    EXPECT_EQ(sys_timer_gettime(0, &cur), -EINVAL);
    EXPECT_EQ(sys_timer_gettime(id, &cur), -EINVAL);
  });
}

}  // namespace
