// Heap sort, binary search, exception tables and the arithmetic helpers.
#include <krevo/bsearch.h>
#include <krevo/extable.h>
#include <krevo/math64.h>
#include <krevo/module.h>
#include <krevo/rational.h>
#include <krevo/reciprocal_div.h>
#include <krevo/sort.h>
#undef __init
#undef __initdata
#undef __exit

#include "krevo_test.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using krevo_test::kvector;

int calls;
int cmp_u32(const void* a, const void* b) {
  calls++;
  std::uint32_t x = *static_cast<const std::uint32_t*>(a), y = *static_cast<const std::uint32_t*>(b);
  return x < y ? -1 : x > y;
}
int cmp_u64(const void* a, const void* b) {
  std::uint64_t x, y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  return x < y ? -1 : x > y;
}
struct Rec {
  char key[3];
};
int cmp_rec(const void* a, const void* b) { return std::memcmp(a, b, 3); }
void counting_swap(void* a, void* b, int size) {
  calls++;
  std::swap_ranges(static_cast<char*>(a), static_cast<char*>(a) + size, static_cast<char*>(b));
}

KERNEL_TEST(Sort, MatchesStdSortForManySizes) {
  std::mt19937 rng(7);
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 31u, 100u, 1000u}) {
    kvector<std::uint32_t> v(n);
    for (auto& x : v) x = rng() % 50;  // with duplicates
    std::vector<std::uint32_t> ref(v.begin(), v.end());
    std::sort(ref.begin(), ref.end());
    krevo::sort(v.data(), n, 4, cmp_u32, nullptr);
    EXPECT_EQ(std::vector<std::uint32_t>(v.begin(), v.end()), ref) << n;
  }
  // 8-byte elements at a base that is 4- but not 8-aligned (the byte swap; an aligned
  // 8-byte swap there would be caught by the undefined-behaviour checker).
  alignas(8) std::uint32_t raw[2 * 64 + 1];
  auto* base = reinterpret_cast<unsigned char*>(raw + 1);
  std::vector<std::uint64_t> vals(64);
  for (auto& x : vals) x = (static_cast<std::uint64_t>(rng()) << 32) | rng();
  std::memcpy(base, vals.data(), 64 * 8);
  krevo::sort(base, 64, 8, cmp_u64, nullptr);
  std::sort(vals.begin(), vals.end());
  EXPECT_EQ(std::memcmp(base, vals.data(), 64 * 8), 0);
  // Odd element sizes.
  kvector<Rec> recs(50);
  for (auto& r : recs)
    for (char& c : r.key) c = static_cast<char>('a' + rng() % 26);
  krevo::sort(recs.data(), recs.size(), sizeof(Rec), cmp_rec, nullptr);
  for (size_t i = 1; i < recs.size(); i++) EXPECT_LE(std::memcmp(recs[i - 1].key, recs[i].key, 3), 0);
}

KERNEL_TEST(Sort, NoCallbacksForZeroOrOneElement) {
  std::uint32_t one = 5;
  calls = 0;
  krevo::sort(&one, 0, 4, cmp_u32, counting_swap);
  krevo::sort(&one, 1, 4, cmp_u32, counting_swap);
  EXPECT_EQ(calls, 0);
  std::uint32_t two[2] = {2, 1};
  krevo::sort(two, 2, 4, cmp_u32, counting_swap);
  EXPECT_EQ(two[0], 1u);
}

KERNEL_TEST(Bsearch, FindsOrReturnsNull) {
  std::uint32_t a[] = {1, 3, 5, 7, 9, 11};
  for (std::uint32_t k = 0; k < 13; k++) {
    void* r = krevo::bsearch(&k, a, 6, 4, cmp_u32);
    if (k % 2)
      EXPECT_EQ(r, &a[k / 2]);
    else
      EXPECT_EQ(r, nullptr);
  }
  calls = 0;
  std::uint32_t k = 1;
  EXPECT_EQ(krevo::bsearch(&k, a, 0, 4, cmp_u32), nullptr);
  EXPECT_EQ(calls, 0);
}

KERNEL_TEST(Extable, SortSearchTrim) {
  krevo::exception_table_entry t[] = {{40, 4}, {10, 1}, {30, 3}, {20, 2}, {50, 5}};
  krevo::sort_extable(t, t + 5);
  for (int i = 0; i < 5; i++) EXPECT_EQ(t[i].insn, static_cast<std::uint32_t>(10 * (i + 1)));
  EXPECT_EQ(krevo::search_extable(t, t + 4, 30), &t[2]);
  EXPECT_EQ(krevo::search_extable(t, t + 4, 35), nullptr);  // between two entries
  EXPECT_EQ(krevo::search_extable(t + 3, t + 3, 40), &t[3]);  // first = last: one entry
  EXPECT_EQ(krevo::search_extable(t + 3, t + 3, 50), nullptr);
  EXPECT_EQ(krevo::search_extable(t, t + 4, 0xFFFFFFFFu), nullptr);
  krevo::exception_table_entry big[] = {{0x80000000u, 0}, {0x7FFFFFFFu, 0}};
  krevo::sort_extable(big, big + 2);
  EXPECT_EQ(big[0].insn, 0x7FFFFFFFu);  // compared unsigned

  krevo::module m{{15, 30}, 5, t};  // init area [15, 45)
  krevo::trim_init_extable(&m);
  EXPECT_EQ(m.extable, t);  // 10 is outside; the middle is not examined
  EXPECT_EQ(m.num_exentries, 5u);
  krevo::module m2{{5, 40}, 5, t};  // [5, 45): drops 10..40 from the front
  krevo::trim_init_extable(&m2);
  EXPECT_EQ(m2.extable, t + 4);
  EXPECT_EQ(m2.num_exentries, 1u);
  krevo::module m3{{40, 100}, 5, t};  // from the back: 50, 40
  krevo::trim_init_extable(&m3);
  EXPECT_EQ(m3.extable, t);
  EXPECT_EQ(m3.num_exentries, 3u);
  krevo::module all{{0, 1000}, 5, t};
  krevo::trim_init_extable(&all);
  EXPECT_EQ(all.num_exentries, 0u);
}

KERNEL_TEST(Math64, Divisions) {
  std::uint64_t n = (1ull << 32) + 6;
  EXPECT_EQ(krevo::__div64_32(&n, 5), 2u);
  EXPECT_EQ(n, 858993460u);
  n = ~0ull;
  EXPECT_EQ(krevo::__div64_32(&n, 1), 0u);
  EXPECT_EQ(n, ~0ull);
  std::mt19937_64 rng(3);
  for (int i = 0; i < 2000; i++) {
    std::uint64_t a = rng() >> (rng() % 64), b = (rng() >> (rng() % 64)) | 1;
    std::uint32_t b32 = static_cast<std::uint32_t>(b) | 1;
    std::uint64_t q = a;
    ASSERT_EQ(krevo::do_div(q, b32), a % b32);
    ASSERT_EQ(q, a / b32);
    std::uint64_t r;
    ASSERT_EQ(krevo::div64_u64_rem(a, b, &r), a / b) << a << " " << b;
    ASSERT_EQ(r, a % b);
    std::int64_t sa = static_cast<std::int64_t>(rng()), sb = static_cast<std::int64_t>(rng() >> (rng() % 63)) | 1;
    if (rng() % 2) sb = -sb;
    ASSERT_EQ(krevo::div64_s64(sa, sb), sa / sb);
    std::int32_t d32 = static_cast<std::int32_t>(rng()) | 1, rem;
    ASSERT_EQ(krevo::div_s64_rem(sa, d32, &rem), sa / d32);
    ASSERT_EQ(rem, sa % d32);
  }
  std::int32_t rem;
  EXPECT_EQ(krevo::div_s64_rem(-7, 2, &rem), -3);
  EXPECT_EQ(rem, -1);
  EXPECT_EQ(krevo::div_s64_rem(7, -2, &rem), -3);
  EXPECT_EQ(rem, 1);
  EXPECT_EQ(krevo::div64_u64(~0ull, (1ull << 32) + 1), 4294967295u);
  EXPECT_EQ(krevo::div64_u64(~0ull, 1ull << 63), 1u);
  EXPECT_EQ(krevo::div64_s64(-9, -3), 3);
  std::uint64_t left;
  EXPECT_EQ(krevo::iter_div_u64_rem(3500000000ull, 1000000000u, &left), 3u);
  EXPECT_EQ(left, 500000000u);
}

KERNEL_TEST(Math64, GcdLcmSqrt) {
  EXPECT_EQ(krevo::gcd(0, 12), 12u);
  EXPECT_EQ(krevo::gcd(12, 0), 12u);
  EXPECT_EQ(krevo::gcd(12, 18), 6u);
  EXPECT_EQ(krevo::gcd(7, 1), 1u);
  EXPECT_EQ(krevo::gcd(1u << 31, 1u << 20), 1u << 20);
  for (unsigned long a = 1; a < 200; a += 7)
    for (unsigned long b = 1; b < 300; b += 11) ASSERT_EQ(krevo::gcd(a, b), std::__gcd(a, b));
  EXPECT_EQ(krevo::lcm(4, 6), 12u);
  EXPECT_EQ(krevo::lcm(0, 6), 0u);
  EXPECT_EQ(krevo::lcm_not_zero(0, 5), 5u);
  EXPECT_EQ(krevo::lcm_not_zero(5, 0), 5u);
  EXPECT_EQ(krevo::int_sqrt(0), 0u);
  EXPECT_EQ(krevo::int_sqrt(1), 1u);
  EXPECT_EQ(krevo::int_sqrt(3), 1u);
  EXPECT_EQ(krevo::int_sqrt(4), 2u);
  EXPECT_EQ(krevo::int_sqrt(0xFFFFFFFFu), 65535u);
  for (unsigned long x = 0; x < 100000; x += 37) {
    unsigned long r = krevo::int_sqrt(x);
    ASSERT_LE(r * r, x);
    ASSERT_GT((r + 1) * (r + 1), x);
  }
}

KERNEL_TEST(Math64, ReciprocalAndRational) {
  struct krevo::reciprocal_value r = krevo::reciprocal_value(3);
  EXPECT_EQ(r.m, 1431655766u);
  EXPECT_EQ(r.sh1, 1);
  EXPECT_EQ(r.sh2, 1);
  EXPECT_EQ(krevo::reciprocal_divide(0xFFFFFFFFu, r), 1431655765u);
  std::mt19937 rng(5);
  for (std::uint32_t d : {1u, 2u, 3u, 7u, 10u, 4096u, 1000003u, 0x80000000u, 0xFFFFFFFFu}) {
    struct krevo::reciprocal_value rv = krevo::reciprocal_value(d);
    for (int i = 0; i < 500; i++) {
      std::uint32_t a = rng();
      ASSERT_EQ(krevo::reciprocal_divide(a, rv), a / d) << a << " / " << d;
    }
  }
  unsigned long n, d;
  krevo::rational_best_approximation(314159, 100000, 255, 255, &n, &d);
  EXPECT_EQ(n, 22u);
  EXPECT_EQ(d, 7u);
  krevo::rational_best_approximation(314159, 100000, 0, 255, &n, &d);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(d, 1u);
  krevo::rational_best_approximation(5, 0, 255, 255, &n, &d);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(d, 0u);
  krevo::rational_best_approximation(1, 3, 10, 10, &n, &d);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(d, 3u);
}

}  // namespace
