// The board clock: deadlines, their routines, and waiting with one or two processors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "sim/clock.h"

namespace {

using sim::Clock;
using namespace std::chrono_literals;

// Runs fn on another thread and reports whether it finished in time; a waiter that
// would hang is released with kicks so the test can end either way.
bool finishes(Clock& clock, std::function<void()> fn) {
  auto f = std::async(std::launch::async, std::move(fn));
  bool ok = f.wait_for(10s) == std::future_status::ready;
  while (f.wait_for(10ms) != std::future_status::ready) clock.kick();
  f.get();
  return ok;
}

TEST(Clock, VirtualTimeMovesOnlyWhenCharged) {
  Clock c(Clock::Mode::Virtual);
  EXPECT_EQ(c.now_ns(), 0u);
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(c.now_ns(), 0u);
  c.charge();
  EXPECT_EQ(c.now_ns(), Clock::kPollCostNs);
  c.charge(1000);
  EXPECT_EQ(c.now_ns(), Clock::kPollCostNs + 1000);
}

TEST(Clock, EventRoutinesRunOnceAtThePollPointThatPassesThem) {
  Clock c(Clock::Mode::Virtual);
  std::vector<int> fired;
  Clock::EventId a = c.add_event([&] { fired.push_back(1); });
  Clock::EventId b = c.add_event([&] { fired.push_back(2); });
  Clock::EventId p = 0;
  p = c.add_event([&] {
    fired.push_back(3);
    c.arm_event(p, c.now_ns() + 1000);  // periodic: re-armed from its own routine
  });
  c.arm_event(a, 500);
  c.arm_event(b, 300);
  c.arm_event(p, 2000);
  c.charge(299);
  EXPECT_TRUE(fired.empty());
  c.charge(1);
  EXPECT_EQ(fired, (std::vector<int>{2}));
  c.charge(100);
  EXPECT_EQ(fired, (std::vector<int>{2}));
  c.arm_event(a, 1000);  // moved later before it fired
  c.charge(600);
  EXPECT_EQ(fired, (std::vector<int>{2, 1}));
  c.charge(1000);
  EXPECT_EQ(fired, (std::vector<int>{2, 1, 3}));
  c.cancel_event(p);
  c.charge(5000);
  EXPECT_EQ(fired, (std::vector<int>{2, 1, 3}));
  c.arm_event(a, c.now_ns() + 10);
  c.remove_event(a);
  c.charge(100);
  EXPECT_EQ(fired, (std::vector<int>{2, 1, 3}));
}

TEST(Clock, LoneWaiterJumpsToTheNextDeadline) {
  // One processor running: it waits, nothing else can happen, so time jumps. The
  // caller counting both processors does not stop the jump while only one runs.
  Clock c(Clock::Mode::Virtual);
  std::atomic<bool> fired{false};
  Clock::EventId e = c.add_event([&] { fired = true; });
  c.arm_event(e, 5000000);
  EXPECT_TRUE(finishes(c, [&] {
    while (!fired) c.wait(Clock::kNever, 2);
  }));
  EXPECT_EQ(c.now_ns(), 5000000u);
  // Its own deadline is a deadline too.
  EXPECT_TRUE(finishes(c, [&] {
    while (c.now_ns() < 7000000) c.wait(7000000, 1);
  }));
  EXPECT_EQ(c.now_ns(), 7000000u);
}

TEST(Clock, KickBetweenCheckAndWaitIsNotLost) {
  for (Clock::Mode mode : {Clock::Mode::Virtual, Clock::Mode::Host}) {
    Clock c(mode);
    std::atomic<bool> ready{false};
    EXPECT_TRUE(finishes(c, [&] {
      c.wait(Clock::kNever, 1);  // returns at once: this thread has not waited before
      // The waiter checks its condition (false), then another thread makes it true
      // and kicks before the waiter sleeps. Nothing is armed, so only the kick can
      // end the wait.
      bool seen = ready;
      std::thread([&] {
        ready = true;
        c.kick();
      }).join();
      if (!seen) c.wait(Clock::kNever, 1);
    }));
    EXPECT_TRUE(ready);
  }
}

TEST(Clock, RunningProcessorWakesAWaiterWhoseDeadlinePassed) {
  // Two processors: one waits for a deadline, the other keeps running and moves the
  // virtual clock past it.
  Clock c(Clock::Mode::Virtual);
  c.processor_started();
  EXPECT_EQ(c.processors_running(), 2u);
  std::atomic<bool> runner_done{false};
  std::thread runner([&] {
    while (!runner_done) {
      c.charge(100);
      std::this_thread::yield();
    }
  });
  EXPECT_TRUE(finishes(c, [&] {
    std::uint64_t until = c.now_ns() + 50000;
    while (c.now_ns() < until) c.wait(until, 2);
  }));
  runner_done = true;
  runner.join();
}

TEST(Clock, TwoWaitersJumpTogetherToTheEarliestEvent) {
  Clock c(Clock::Mode::Virtual);
  c.processor_started();
  std::atomic<int> fired{0};
  Clock::EventId late = c.add_event([&] { fired |= 2; });
  Clock::EventId early = c.add_event([&] { fired |= 1; });
  c.arm_event(late, 9000000);
  c.arm_event(early, 3000000);
  // Neither waiter alone moves time: the other processor might still act.
  auto waiter = [&] {
    while (!(fired & 1)) c.wait(Clock::kNever, 2);
  };
  std::thread first(waiter);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(c.now_ns(), 0u);
  EXPECT_TRUE(finishes(c, waiter));
  first.join();
  EXPECT_EQ(c.now_ns(), 3000000u);
  EXPECT_EQ(fired, 1);
  // One processor stops for good: the other alone now moves time.
  c.processor_stopped();
  EXPECT_TRUE(finishes(c, [&] {
    while (!(fired & 2)) c.wait(Clock::kNever, 2);
  }));
  EXPECT_EQ(c.now_ns(), 9000000u);
}

TEST(Clock, WaiterSeesARoutineThatAnotherWaiterRunsLate) {
  // Both processors wait for what an event's routine does. The one that moves time runs
  // the routine, slowly; the other, woken by the jump, checks before the routine is done
  // and waits again: the routine's end must wake it.
  Clock c(Clock::Mode::Virtual);
  c.processor_started();
  std::atomic<bool> done{false};
  Clock::EventId e = c.add_event([&] {
    std::this_thread::sleep_for(50ms);
    done = true;
  });
  c.arm_event(e, 1000);
  auto waiter = [&] {
    while (!done) c.wait(Clock::kNever, 2);
  };
  std::atomic<bool> other_finished{false};
  std::thread other([&] {
    waiter();
    other_finished = true;
  });
  EXPECT_TRUE(finishes(c, waiter));
  for (int i = 0; i < 500 && !other_finished; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(other_finished);
  while (!other_finished) {
    c.kick();
    std::this_thread::sleep_for(10ms);
  }
  other.join();
}

TEST(Clock, HostWaiterWakesAtAnArmedDeadline) {
  Clock c(Clock::Mode::Host);
  std::atomic<bool> fired{false};
  Clock::EventId e = c.add_event([&] { fired = true; });
  std::uint64_t at = c.now_ns() + 3000000;
  c.arm_event(e, at);
  EXPECT_TRUE(finishes(c, [&] {
    while (!fired) c.wait(Clock::kNever, 2);
  }));
  EXPECT_GE(c.now_ns(), at);
  // A plain wake-up deadline, no routine.
  at = c.now_ns() + 2000000;
  c.arm(at);
  EXPECT_TRUE(finishes(c, [&] {
    while (c.now_ns() < at) c.wait(Clock::kNever, 1);
  }));
}

}  // namespace
