// The pseudo-random generator: the step against the published LFSR113 recurrence, the
// seed rule, byte filling, per-processor seeding, the once-only full reseed and the
// periodic reseed's interval.
#include <gtest/gtest.h>

#include <cstring>

#include "krevo_test.h"
#include <krevo/jiffies.h>
#include <krevo/random.h>
#include <krevo/timer.h>

namespace krevo {
DECLARE_PER_CPU(rnd_state, net_rand_state);
extern timer_list seed_timer;
}  // namespace krevo

namespace {

using krevo::rnd_state;

// L'Ecuyer's lfsr113 as published (z1..z4 with the shift and mask constants of the
// paper's reference code), the reference for the step.
uint32_t lfsr113(uint32_t z[4]) {
  uint32_t b;
  b = ((z[0] << 6) ^ z[0]) >> 13;
  z[0] = ((z[0] & 4294967294U) << 18) ^ b;
  b = ((z[1] << 2) ^ z[1]) >> 27;
  z[1] = ((z[1] & 4294967288U) << 2) ^ b;
  b = ((z[2] << 13) ^ z[2]) >> 21;
  z[2] = ((z[2] & 4294967280U) << 7) ^ b;
  b = ((z[3] << 3) ^ z[3]) >> 12;
  z[3] = ((z[3] & 4294967168U) << 13) ^ b;
  return z[0] ^ z[1] ^ z[2] ^ z[3];
}

KERNEL_TEST(Prandom, StepIsLfsr113) {
  rnd_state s{987654321u, 987654321u, 987654321u, 987654321u};
  uint32_t z[4] = {987654321u, 987654321u, 987654321u, 987654321u};
  for (int i = 0; i < 1000; i++) ASSERT_EQ(krevo::prandom_u32_state(&s), lfsr113(z));
  // All-zero words raised by the seed rule, (2, 8, 16, 128), give a non-zero sequence.
  rnd_state r{2, 8, 16, 128};
  for (int i = 0; i < 20; i++) ASSERT_NE(krevo::prandom_u32_state(&r), 0u) << i;
}

KERNEL_TEST(Prandom, BytesFillWordsThenLowBytesFirst) {
  rnd_state a{12345u, 67890u, 13579u, 24680u}, b = a;
  unsigned char buf[8];
  std::memset(buf, 0xAA, sizeof buf);
  krevo::prandom_bytes_state(&a, buf + 1, 7);  // unaligned
  uint32_t w0 = krevo::prandom_u32_state(&b), w1 = krevo::prandom_u32_state(&b);
  EXPECT_EQ(std::memcmp(buf + 1, &w0, 4), 0);
  EXPECT_EQ(buf[5], w1 & 0xFF);
  EXPECT_EQ(buf[6], (w1 >> 8) & 0xFF);
  EXPECT_EQ(buf[7], (w1 >> 16) & 0xFF);
  EXPECT_EQ(buf[0], 0xAA);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

TEST(Prandom, SeedChangesOnlyTheFirstWordThenWarmsUp) {
  krevo_test::KernelEnv env;
  env.run([] {
    for (unsigned cpu = 0; cpu < krevo::NR_CPUS; cpu++) krevo::net_rand_state.on(cpu) = rnd_state{1000, 2000, 3000, 4000};
    krevo::prandom_seed(0x5555u);
    // Expected: w1 = seed(1000 ^ 0x5555), then ten steps of the whole state.
    rnd_state want{1000u ^ 0x5555u, 2000, 3000, 4000};
    for (int i = 0; i < 10; i++) krevo::prandom_u32_state(&want);
    for (unsigned cpu = 0; cpu < krevo::NR_CPUS; cpu++)
      EXPECT_EQ(std::memcmp(&krevo::net_rand_state.on(cpu), &want, sizeof want), 0) << cpu;
  });
}

TEST(Prandom, WeakSeedingGivesEveryProcessorItsOwnValidState) {
  krevo_test::KernelEnv env;
  env.run([] {
    EXPECT_EQ(krevo::prandom_init(), 0);
    rnd_state a = krevo::net_rand_state.on(0), b = krevo::net_rand_state.on(1);
    EXPECT_NE(std::memcmp(&a, &b, sizeof a), 0);
    for (const rnd_state& s : {a, b}) {
      EXPECT_GE(s.s1, 2u);
      EXPECT_GE(s.s2, 8u);
      EXPECT_GE(s.s3, 16u);
      EXPECT_GE(s.s4, 128u);
    }
    // prandom_u32 steps the current processor's (CPU 0's) state.
    rnd_state copy = a;
    EXPECT_EQ(krevo::prandom_u32(), krevo::prandom_u32_state(&copy));
  });
}

TEST(Prandom, FullReseedRunsOnceUnlessForced) {
  krevo_test::KernelEnv env;
  env.run([] {
    auto snapshot = [] { return krevo::net_rand_state.on(1); };
    krevo::__prandom_reseed(false);  // the first (or an earlier) unforced reseed sets the latch
    rnd_state after_first = snapshot();
    krevo::__prandom_reseed(false);
    rnd_state after_second = snapshot();
    EXPECT_EQ(std::memcmp(&after_first, &after_second, sizeof after_first), 0);
    krevo::prandom_reseed_late();
    rnd_state after_forced = snapshot();
    EXPECT_NE(std::memcmp(&after_second, &after_forced, sizeof after_first), 0);
  });
}

TEST(Prandom, PeriodicReseedIntervalIs40To79Seconds) {
  krevo_test::KernelEnv env;
  env.run([] {
    EXPECT_EQ(krevo::prandom_reseed(), 0);
    EXPECT_TRUE(krevo::timer_pending(&krevo::seed_timer));
    EXPECT_EQ(krevo::seed_timer.expires, krevo::jiffies + 40000);
    EXPECT_EQ(krevo::seed_timer.function, &krevo::__prandom_timer);
    unsigned long lo = ~0ul, hi = 0;
    for (int i = 0; i < 400; i++) {
      krevo::del_timer(&krevo::seed_timer);  // as when it expires
      rnd_state before = krevo::net_rand_state.on(0);
      krevo::__prandom_timer(0);
      rnd_state after = krevo::net_rand_state.on(0);
      ASSERT_NE(std::memcmp(&before, &after, sizeof before), 0);
      ASSERT_TRUE(krevo::timer_pending(&krevo::seed_timer));
      unsigned long d = krevo::seed_timer.expires - krevo::jiffies;
      ASSERT_EQ(d % 1000, 0u);
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    EXPECT_GE(lo, 40000u);
    EXPECT_LE(hi, 79000u);
    EXPECT_LT(lo, 45000u);  // the spread is used
    EXPECT_GT(hi, 74000u);
    krevo::del_timer(&krevo::seed_timer);
  });
}

}  // namespace
