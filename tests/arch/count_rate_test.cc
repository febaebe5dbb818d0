// Count runs at exactly half the processor clock, odd clocks included.
#include <gtest/gtest.h>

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
