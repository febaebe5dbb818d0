// Count runs at exactly half the processor clock, odd clocks included.
#include <gtest/gtest.h>

#include <atomic>

#include "asm/hosted.h"
#include "krevo_test.h"

namespace {

TEST(CountRate, HalfTheProcessorClock) {
  for (unsigned mhz : {810u, 1305u, 1u << 10}) {
    sim::Settings s = krevo_test::KernelEnv::small_board();
    s.clock = sim::Clock::Mode::Virtual;
    s.cpu_mhz = mhz;
    krevo_test::KernelEnv env(s);
    env.run([&] {
      std::uint64_t t0 = env.board().clock().now_ns();
      std::uint32_t c0 = hw_mfc0(9, 0);
      env.board().clock().charge(4'000'000);
      std::uint32_t c1 = hw_mfc0(9, 0);
      std::uint64_t t1 = env.board().clock().now_ns();
      double expect = static_cast<double>(t1 - t0) * mhz / 2000.0;
      // Within the board time that the reads themselves cost.
      EXPECT_NEAR(static_cast<double>(c1 - c0), expect, 40.0) << mhz << " MHz";
    });
  }
}

}  // namespace

// On a board whose Count follows the CPU clock divider, select 0 bit 6 reads 0 and Count
// runs at half the clock divided by 2^k (select 5 bits 30-29), carrying on from where it
// was at each divider write; on the default board the divider leaves Count alone.
TEST(CountRate, FollowsTheDividerWhenTheBoardSaysSo) {
  for (bool follows : {true, false}) {
    sim::Settings s = krevo_test::KernelEnv::small_board();
    s.clock = sim::Clock::Mode::Virtual;
    s.count_follows_divider = follows;
    krevo_test::KernelEnv env(s);
    const unsigned mhz = s.cpu_mhz;
    env.run([&] {
      EXPECT_EQ(hw_mfc0(22, 0) & (1u << 6), follows ? 0u : 1u << 6);
      for (unsigned k : {1u, 3u, 0u, 2u}) {
        std::uint32_t before = hw_mfc0(9, 0);
        hw_mtc0(22, 5, 0x10000000u | (k << 29));
        std::uint32_t after = hw_mfc0(9, 0);
        EXPECT_LT(after - before, 100u) << k;  // no jump at the change
        std::uint64_t t0 = env.board().clock().now_ns();
        std::uint32_t c0 = hw_mfc0(9, 0);
        env.board().clock().charge(4'000'000);
        std::uint32_t c1 = hw_mfc0(9, 0);
        std::uint64_t t1 = env.board().clock().now_ns();
        double expect = static_cast<double>(t1 - t0) * mhz / 2000.0 / (follows ? 1u << k : 1u);
        EXPECT_NEAR(static_cast<double>(c1 - c0), expect, 40.0) << k << (follows ? " follows" : " fixed");
      }
    });
  }
}

// With both processors running, the virtual clock does not jump while one of them still
// works: CPU 1 waits for a Compare match 50 ms ahead while CPU 0 reads Count 20,000
// times (2 ms of board time); the clock reaches the match only once CPU 0 is done.
TEST(CountRate, TheClockWaitsForTheOtherRunningProcessor) {
  sim::Settings s = krevo_test::KernelEnv::small_board();
  s.clock = sim::Clock::Mode::Virtual;
  krevo_test::KernelEnv env(s);
  std::atomic<int> cpu1_waits{0};
  std::uint64_t spun_until = 0, woke_at = 0;
  env.run_both(
      [&] {
        while (!cpu1_waits.load()) hw_poll();
        for (int i = 0; i < 20000; i++) (void)hw_mfc0(9, 0);
        spun_until = env.board().clock().now_ns();
      },
      [&] {
        hw_mtc0(12, 0, 0x8000);  // Compare's line unmasked, interrupts off
        hw_mtc0(11, 0, hw_mfc0(9, 0) + 405u * 50000u);
        cpu1_waits = 1;
        while (!(hw_mfc0(13, 0) & 0x8000)) hw_wait();
        woke_at = env.board().clock().now_ns();
      });
  EXPECT_LT(spun_until, 10'000'000u);
  EXPECT_GE(woke_at, 50'000'000u);
}
