// Bitmaps: word-wise logic, search, regions, remapping, word arrays and the text parsers.
#include <gtest/gtest.h>

#include <bitset>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "krevo_test.h"
#include "host_errno_off.h"

#include <krevo/bitmap.h>
#include <krevo/cpumask.h>
#include <krevo/errno.h>
#include <krevo/nodemask.h>
#include <krevo/uaccess.h>

using namespace krevo;

namespace {

std::vector<unsigned> set_bits(const unsigned long* map, unsigned nbits) {
  std::vector<unsigned> v;
  for (unsigned i = 0; i < nbits; i++)
    if (map[i / 32] >> (i % 32) & 1) v.push_back(i);
  return v;
}

using Bits = std::vector<unsigned>;

KERNEL_TEST(Bitmap, LogicHonoursTheLastWordRules) {
  // 40-bit maps that differ only in bit 45 (beyond nbits) are equal.
  unsigned long a[2] = {0x5, 0x0}, b[2] = {0x5, 1ul << 13}, d[2];
  EXPECT_EQ(__bitmap_equal(a, b, 40), 1);
  EXPECT_EQ(__bitmap_equal(a, b, 46), 0);
  EXPECT_EQ(__bitmap_intersects(a, b, 40), 1);
  EXPECT_EQ(__bitmap_subset(b, a, 40), 1);
  EXPECT_EQ(__bitmap_subset(b, a, 64), 0);
  EXPECT_EQ(__bitmap_weight(b, 40), 2);
  EXPECT_EQ(__bitmap_weight(b, 64), 3);
  // and/andnot clear the bits beyond nbits in dst and report any set bit.
  unsigned long x[2] = {0, ~0ul}, y[2] = {0, ~0ul};
  EXPECT_EQ(__bitmap_and(d, x, y, 40), 1);
  EXPECT_EQ(d[1], 0xfful);
  EXPECT_EQ(__bitmap_and(d, x, y, 32), 0);
  unsigned long z[2] = {0, 0};
  EXPECT_EQ(__bitmap_andnot(d, x, z, 36), 1);
  EXPECT_EQ(d[1], 0xful);
  EXPECT_EQ(__bitmap_andnot(d, x, y, 64), 0);
  // or/xor/complement carry whole words.
  __bitmap_or(d, x, b, 40);
  EXPECT_EQ(d[1], ~0ul);
  __bitmap_xor(d, x, y, 40);
  EXPECT_EQ(d[1], 0ul);
  __bitmap_complement(d, z, 40);
  EXPECT_EQ(d[1], ~0ul);
}

KERNEL_TEST(Bitmap, ShiftsAgainstAReference) {
  std::mt19937 rng(7);
  for (unsigned nbits : {1u, 31u, 32u, 33u, 64u, 95u, 128u}) {
    for (unsigned shift : {0u, 1u, 5u, 31u, 32u, 33u, 64u, 127u, 200u}) {
      unsigned long src[4], dst[4];
      for (auto& w : src) w = rng();
      std::bitset<128> ref;
      for (unsigned i = 0; i < 128; i++) ref[i] = src[i / 32] >> (i % 32) & 1;
      unsigned words = static_cast<unsigned>(BITS_TO_LONGS(nbits));
      // Right: the source's bits beyond nbits are masked off first.
      std::bitset<128> in = ref;
      for (unsigned i = nbits; i < 128; i++) in[i] = false;
      std::bitset<128> want = shift >= 128 ? std::bitset<128>() : in >> shift;
      std::memset(dst, 0xee, sizeof(dst));
      __bitmap_shift_right(dst, src, shift, nbits);
      for (unsigned i = 0; i < words * 32; i++)
        ASSERT_EQ(dst[i / 32] >> (i % 32) & 1, want[i]) << nbits << " >> " << shift << " bit " << i;
      // Left: bits moved past nbits stay in the last word; nothing beyond it is written.
      std::bitset<128> lin = ref;
      for (unsigned i = words * 32; i < 128; i++) lin[i] = false;
      std::bitset<128> lwant = shift >= 128 ? std::bitset<128>() : lin << shift;
      std::memset(dst, 0xee, sizeof(dst));
      __bitmap_shift_left(dst, src, shift, nbits);
      for (unsigned i = 0; i < words * 32; i++)
        ASSERT_EQ(dst[i / 32] >> (i % 32) & 1, lwant[i]) << nbits << " << " << shift << " bit " << i;
      for (unsigned w = words; w < 4; w++) ASSERT_EQ(dst[w], 0xeeeeeeeeul);
    }
  }
  // In place.
  unsigned long m[2] = {0x80000001ul, 0x1};
  __bitmap_shift_left(m, m, 4, 64);
  EXPECT_EQ(m[0], 0x10ul);
  EXPECT_EQ(m[1], 0x18ul);
  __bitmap_shift_right(m, m, 36, 64);
  EXPECT_EQ(m[0], 0x1ul);
  EXPECT_EQ(m[1], 0x0ul);
}

KERNEL_TEST(Bitmap, SetAndClearRuns) {
  struct Case { unsigned start; int len; };
  for (Case c : {Case{0, 0}, Case{3, 1}, Case{5, 27}, Case{5, 28}, Case{0, 32}, Case{31, 2}, Case{7, 90},
                 Case{32, 64}}) {
    unsigned long m[4] = {0, 0, 0, 0};
    bitmap_set(m, c.start, c.len);
    Bits want;
    for (int i = 0; i < c.len; i++) want.push_back(c.start + static_cast<unsigned>(i));
    EXPECT_EQ(set_bits(m, 128), want) << c.start << "+" << c.len;
    unsigned long f[4] = {~0ul, ~0ul, ~0ul, ~0ul};
    bitmap_clear(f, c.start, c.len);
    EXPECT_EQ(128 - __bitmap_weight(f, 128), c.len);
    for (unsigned b : want) EXPECT_FALSE(test_bit(b, f));
  }
}

KERNEL_TEST(Bitmap, Search) {
  unsigned long m[2] = {0, 0};
  EXPECT_EQ(find_next_bit(m, 64, 64), 64u);
  EXPECT_EQ(find_next_bit(m, 0, 0), 0u);
  EXPECT_EQ(find_next_bit(m, 64, 0), 64u);
  EXPECT_EQ(find_last_bit(m, 64), 64u);
  EXPECT_EQ(find_last_bit(m, 0), 0u);
  m[1] = 1ul << 10;  // bit 42
  EXPECT_EQ(find_next_bit(m, 40, 0), 40u);  // beyond size: capped
  EXPECT_EQ(find_next_bit(m, 43, 0), 42u);
  EXPECT_EQ(find_next_bit(m, 64, 42), 42u);
  EXPECT_EQ(find_next_bit(m, 64, 43), 64u);
  EXPECT_EQ(find_last_bit(m, 42), 42u);
  EXPECT_EQ(find_last_bit(m, 43), 42u);
  m[0] = 0x1;
  EXPECT_EQ(find_last_bit(m, 42), 0u);
  unsigned long f[2] = {~0ul, 0x7};
  EXPECT_EQ(find_next_zero_bit(f, 64, 0), 35u);
  EXPECT_EQ(find_next_zero_bit(f, 35, 0), 35u);
  EXPECT_EQ(find_next_zero_bit(f, 34, 3), 34u);
  unsigned long r[3] = {0x00000100ul, 0, 0x80000000ul};
  unsigned bit;
  Bits seen;
  for_each_set_bit(bit, r, 96u) seen.push_back(bit);
  EXPECT_EQ(seen, (Bits{8, 95}));
}

KERNEL_TEST(Bitmap, PopulationCounts) {
  std::mt19937 rng(3);
  for (int i = 0; i < 200; i++) {
    u32 v = rng();
    u64 w = (static_cast<u64>(rng()) << 32) | rng();
    ASSERT_EQ(__sw_hweight32(v), static_cast<unsigned>(__builtin_popcount(v)));
    ASSERT_EQ(__sw_hweight16(v & 0xffff), static_cast<unsigned>(__builtin_popcount(v & 0xffff)));
    ASSERT_EQ(__sw_hweight8(v & 0xff), static_cast<unsigned>(__builtin_popcount(v & 0xff)));
    ASSERT_EQ(__sw_hweight64(w), static_cast<unsigned long>(__builtin_popcountll(w)));
  }
  alignas(4) unsigned char bytes[23];
  size_t want = 0;
  for (auto& b : bytes) {
    b = static_cast<unsigned char>(rng());
    want += static_cast<size_t>(__builtin_popcount(b));
  }
  EXPECT_EQ(memweight(bytes, sizeof(bytes)), want);
  // An unaligned start, a run of words and a tail.
  size_t part = 0;
  for (int i = 1; i < 20; i++) part += static_cast<size_t>(__builtin_popcount(bytes[i]));
  EXPECT_EQ(memweight(bytes + 1, 19), part);
}

KERNEL_TEST(Bitmap, ZeroAreaAndRegions) {
  unsigned long m[2] = {0x0000000Ful, 0};
  EXPECT_EQ(bitmap_find_next_zero_area(m, 64, 0, 4, 0), 4u);
  EXPECT_EQ(bitmap_find_next_zero_area(m, 64, 0, 4, 7), 8u);  // aligned to 8
  EXPECT_EQ(bitmap_find_next_zero_area_off(m, 64, 0, 4, 7, 2), 6u);  // 6 + 2 is a multiple of 8
  m[0] = 0x00F000F0ul;
  EXPECT_EQ(bitmap_find_next_zero_area(m, 64, 0, 8, 0), 8u);
  EXPECT_EQ(bitmap_find_next_zero_area(m, 64, 0, 12, 0), 8u);
  EXPECT_EQ(bitmap_find_next_zero_area(m, 64, 0, 13, 0), 24u);
  EXPECT_EQ(bitmap_find_next_zero_area(m, 30, 0, 13, 0), 37u);  // does not fit: above size

  unsigned long full[2] = {~0ul, ~0ul};
  EXPECT_EQ(bitmap_find_free_region(full, 64, 0), -ENOMEM);
  // Order 5 on 64 bits tries 0 and 32 only.
  unsigned long r[2] = {0x00010000ul, 0};
  EXPECT_EQ(bitmap_find_free_region(r, 64, 5), 32);
  EXPECT_EQ(r[1], ~0ul);
  EXPECT_EQ(bitmap_find_free_region(r, 64, 5), -ENOMEM);
  bitmap_release_region(r, 32, 5);
  EXPECT_EQ(r[1], 0ul);
  unsigned long s[2] = {0x4ul, 0};
  EXPECT_EQ(bitmap_allocate_region(s, 0, 2), -EBUSY);
  EXPECT_EQ(s[0], 0x4ul);
  EXPECT_EQ(bitmap_allocate_region(s, 4, 2), 0);
  EXPECT_EQ(s[0], 0xF4ul);
  EXPECT_EQ(bitmap_find_free_region(s, 64, 1), 0);
  EXPECT_EQ(bitmap_find_free_region(s, 64, 6), -ENOMEM);
  unsigned long big[2] = {0, 0};
  EXPECT_EQ(bitmap_allocate_region(big, 0, 6), 0);
  EXPECT_EQ(big[0], ~0ul);
  EXPECT_EQ(big[1], ~0ul);
}

KERNEL_TEST(Bitmap, Remapping) {
  unsigned long old_map[1] = {0x0F0}, new_map[1] = {0x3}, src[1] = {0x1A1}, dst[1];
  // Bits 4-7 of old map onto the two bits of new in turn; bits 0 and 8 are not in old.
  bitmap_remap(dst, src, old_map, new_map, 16);
  EXPECT_EQ(set_bits(dst, 16), (Bits{0, 1, 8}));  // 5 -> 1, 7 -> 3 % 2 = 1 -> 1; 0, 8 kept
  unsigned long empty[1] = {0};
  bitmap_remap(dst, src, old_map, empty, 16);
  EXPECT_EQ(dst[0], src[0]);
  unsigned long same[1] = {0x1A1};
  bitmap_remap(same, same, old_map, new_map, 16);  // dst == src: nothing at all
  EXPECT_EQ(same[0], 0x1A1ul);

  EXPECT_EQ(bitmap_bitremap(3, old_map, new_map, 16), 3);  // not in old
  EXPECT_EQ(bitmap_bitremap(6, old_map, new_map, 16), 0);
  EXPECT_EQ(bitmap_bitremap(7, old_map, new_map, 16), 1);
  EXPECT_EQ(bitmap_bitremap(6, old_map, empty, 16), 6);
  EXPECT_EQ(bitmap_bitremap(20, old_map, new_map, 16), 20);

  unsigned long rel[1] = {0x550}, orig[1] = {0x5};
  bitmap_onto(dst, orig, rel, 16);
  EXPECT_EQ(set_bits(dst, 16), (Bits{4, 8}));
  unsigned long fo[1] = {0x8101};
  bitmap_fold(dst, fo, 4, 16);
  EXPECT_EQ(set_bits(dst, 16), (Bits{0, 3}));

  unsigned long ord[1] = {0x8421};
  EXPECT_EQ(bitmap_ord_to_pos(ord, 0, 16), 0u);
  EXPECT_EQ(bitmap_ord_to_pos(ord, 2, 16), 10u);
  EXPECT_EQ(bitmap_ord_to_pos(ord, 4, 16), 16u);
}

KERNEL_TEST(Bitmap, U32Arrays) {
  unsigned long m[3] = {0, 0, 0xFFFF0000ul};
  const u32 in[2] = {0x11111111u, 0xF2222222u};
  EXPECT_EQ(bitmap_from_u32array(m, 80, in, 2), 64u);
  EXPECT_EQ(m[0], 0x11111111ul);
  EXPECT_EQ(m[1], 0xF2222222ul);
  EXPECT_EQ(m[2], 0xFFFF0000ul);  // exhausted: 0 below bit 80, old bits above kept
  m[1] = 0x50000000ul;
  EXPECT_EQ(bitmap_from_u32array(m, 36, in, 2), 36u);
  EXPECT_EQ(m[1], 0x50000002ul);  // bits 36-63 keep their old values
  u32 out[4];
  std::memset(out, 0xaa, sizeof(out));
  unsigned long src[2] = {0xdeadbeefu, 0xffffffffu};
  EXPECT_EQ(bitmap_to_u32array(out, 4, src, 40), 40u);
  EXPECT_EQ(out[0], 0xdeadbeefu);
  EXPECT_EQ(out[1], 0xffu);
  EXPECT_EQ(out[2], 0u);
  EXPECT_EQ(out[3], 0u);
  EXPECT_EQ(bitmap_to_u32array(out, 1, src, 40), 32u);
}

// ---- Text parsers ----

struct HexCase {
  const char* text;
  int nbits;
  int result;
  Bits bits;
};

KERNEL_TEST(Bitmap, ParseHexadecimal) {
  const HexCase cases[] = {
      {"ff", 8, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"1ff", 8, -EOVERFLOW, {}},
      {"0000000ff", 8, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"1,00000000", 64, 0, {32}},
      {"0,ff", 8, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"ff\n", 8, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"  A", 8, 0, {1, 3}},
      {"f f", 8, -EINVAL, {}},
      {"f ,f", 64, -EINVAL, {}},
      {"f, 0", 64, -EINVAL, {}},
      {"", 8, -EINVAL, {}},
      {",", 8, -EINVAL, {}},
      {"1,", 64, 0, {0}},  // the text ends with the comma: no chunk follows
      {"1, ", 64, -EINVAL, {}},
      {" ", 8, -EINVAL, {}},
      {"g", 8, -EINVAL, {}},
      {"123456789", 64, -EOVERFLOW, {}},
      {"1,00000000", 32, -EOVERFLOW, {}},
      {"80000000,00000001", 64, 0, {0, 63}},
      {"1,0,0", 65, 0, {64}},
      {"1,0,0", 64, -EOVERFLOW, {}},
  };
  for (const HexCase& c : cases) {
    unsigned long m[3] = {~0ul, ~0ul, ~0ul};
    int r = bitmap_parse(c.text, static_cast<unsigned>(std::strlen(c.text)), m, c.nbits);
    EXPECT_EQ(r, c.result) << '"' << c.text << '"';
    if (!r) {
      EXPECT_EQ(set_bits(m, static_cast<unsigned>(c.nbits)), c.bits) << c.text;
    }
  }
  // A NUL ends the text even when the length goes on.
  unsigned long m[1];
  EXPECT_EQ(bitmap_parse("3\0ff", 4, m, 8), 0);
  EXPECT_EQ(m[0], 0x3ul);
  // After an error the map holds what the chunks before it set.
  unsigned long e[2];
  EXPECT_EQ(bitmap_parse("5,00000001,x", 12, e, 64), -EINVAL);
  EXPECT_EQ(e[0], 0x1ul);
  EXPECT_EQ(e[1], 0x5ul);
}

struct ListCase {
  const char* text;
  int nbits;
  int result;
  Bits bits;
};

KERNEL_TEST(Bitmap, ParseList) {
  const ListCase cases[] = {
      {"0-3,5", 32, 0, {0, 1, 2, 3, 5}},
      {"1,,3", 32, 0, {1, 3}},
      {"", 32, 0, {}},
      {",", 32, 0, {}},
      {"3-1", 32, -EINVAL, {}},
      {"-3", 32, -EINVAL, {}},
      {"3-", 32, -EINVAL, {}},
      {"1-2-3", 32, -EINVAL, {}},
      {"1 2", 32, -EINVAL, {}},
      {"1 , 2", 32, 0, {1, 2}},
      {" 4 ", 32, 0, {4}},
      {"0-9:2/5", 32, 0, {0, 1, 5, 6}},
      {"0-10:1/4,31", 32, 0, {0, 4, 8, 31}},
      {"0-7:3/2", 32, -EINVAL, {}},
      {"32", 32, -ERANGE, {}},
      {"31", 32, 0, {31}},
      {"0-32", 32, -ERANGE, {}},
      {"1x", 32, -EINVAL, {}},
      {"2\n5", 32, 0, {2}},
  };
  for (const ListCase& c : cases) {
    unsigned long m[2] = {~0ul, ~0ul};
    int r = bitmap_parselist(c.text, m, c.nbits);
    EXPECT_EQ(r, c.result) << '"' << c.text << '"';
    if (!r) {
      EXPECT_EQ(set_bits(m, static_cast<unsigned>(c.nbits)), c.bits) << c.text;
    }
  }
  // The items before an error stay set.
  unsigned long m[1];
  EXPECT_EQ(bitmap_parselist("1,4,40", m, 32), -ERANGE);
  EXPECT_EQ(set_bits(m, 32), (Bits{1, 4}));
}

// User-memory forms: the address-limit check, then the text read as user memory.
char user_text[] = "0-1\n";
char user_hex[] = "3\n";

TEST(Bitmap, ParseFromUserMemory) {
  krevo_test::KernelEnv env;
  env.run([] {
    unsigned long m[1];
    set_fs(KERNEL_DS);
    EXPECT_EQ(bitmap_parselist_user(user_text, 4, m, 2), 0);
    EXPECT_EQ(m[0], 0x3ul);
    EXPECT_EQ(bitmap_parse_user(user_hex, 2, m, 2), 0);
    EXPECT_EQ(m[0], 0x3ul);
    cpumask cm;
    EXPECT_EQ(cpumask_parse_user(user_hex, 2, &cm), 0);
    EXPECT_EQ(cpumask_weight(&cm), 2u);
    // Under the user limit a kernel address is refused before anything is read.
    set_fs(USER_DS);
    m[0] = 0x55;
    EXPECT_EQ(bitmap_parselist_user(user_text, 4, m, 2), -EFAULT);
    EXPECT_EQ(bitmap_parse_user(user_hex, 2, m, 2), -EFAULT);
    EXPECT_EQ(m[0], 0x55ul);
    // A user address that faults while it is read.
    EXPECT_EQ(bitmap_parse_user(reinterpret_cast<const char*>(0x1000), 2, m, 2), -EFAULT);
    EXPECT_EQ(bitmap_parselist_user(reinterpret_cast<const char*>(0x1000), 2, m, 2), -EFAULT);
    set_fs(KERNEL_DS);
  });
}

KERNEL_TEST(Cpumask, SearchesAndSpread) {
  cpumask a{}, b{};
  cpumask_set_cpu(0, &a);
  cpumask_set_cpu(1, &a);
  cpumask_set_cpu(1, &b);
  EXPECT_EQ(cpumask_next_and(-1, &a, &b), 1u);
  EXPECT_GE(cpumask_next_and(1, &a, &b), nr_cpu_ids);
  EXPECT_EQ(cpumask_any_but(&a, 0), 1u);
  EXPECT_GE(cpumask_any_but(&b, 1), nr_cpu_ids);
  EXPECT_EQ(cpumask_first(&b), 1u);
  EXPECT_GE(cpumask_next(1, &a), nr_cpu_ids);

  cpumask saved = __cpu_online_mask;
  cpumask_clear(&__cpu_online_mask);
  set_cpu_online(1, true);
  for (int node : {-1, 0})
    for (unsigned i = 0; i < 4; i++) EXPECT_EQ(cpumask_local_spread(i, node), 1u);
  set_cpu_online(0, true);
  EXPECT_EQ(cpumask_local_spread(0, -1), 0u);
  EXPECT_EQ(cpumask_local_spread(1, 0), 1u);
  EXPECT_EQ(cpumask_local_spread(2, -1), 0u);
  EXPECT_EQ(cpumask_local_spread(5, 0), 1u);
  __cpu_online_mask = saved;

  int cpu;
  std::vector<int> seen;
  for_each_cpu(cpu, &a) seen.push_back(cpu);
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));

  cpumask l{};
  EXPECT_EQ(cpulist_parse("0-1", &l), 0);
  EXPECT_TRUE(cpumask_full(&l));
  EXPECT_EQ(cpulist_parse("2", &l), -ERANGE);
  EXPECT_EQ(cpumask_parse("4", &l), -EOVERFLOW);
  EXPECT_EQ(cpumask_parse("2\n", &l), 0);
  EXPECT_EQ(cpumask_first(&l), 1u);
}

KERNEL_TEST(Nodemask, NextNodeIn) {
  nodemask_t one{{1}}, none{{0}};
  EXPECT_EQ(__next_node_in(0, &one), 0);
  EXPECT_EQ(__next_node_in(-1, &one), 0);
  EXPECT_EQ(__next_node_in(0, &none), MAX_NUMNODES);
}

}  // namespace
