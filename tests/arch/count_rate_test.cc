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
