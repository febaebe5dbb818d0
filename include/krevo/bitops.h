// Bit operations on arrays of 32-bit words: bit nr is bit (nr % 32) of word nr / 32.
//
// The atomic forms (set_bit, test_and_set_bit ...) are one read-modify-write of the word;
// the double-underscore forms are plain reads and writes for words the caller owns.
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>

namespace krevo {

constexpr unsigned BITS_PER_LONG = 32;
constexpr unsigned BITS_PER_BYTE = 8;
static_assert(sizeof(unsigned long) * 8 == BITS_PER_LONG);

constexpr unsigned long BIT(unsigned nr) { return 1ul << nr; }
constexpr unsigned long BIT_MASK(unsigned long nr) { return 1ul << (nr % BITS_PER_LONG); }
constexpr unsigned long BIT_WORD(unsigned long nr) { return nr / BITS_PER_LONG; }
constexpr unsigned long BITS_TO_LONGS(unsigned long nr) { return (nr + BITS_PER_LONG - 1) / BITS_PER_LONG; }
// Bits h down to l set (h >= l).
constexpr unsigned long GENMASK(unsigned h, unsigned l) {
  return (~0ul << l) & (~0ul >> (BITS_PER_LONG - 1 - h));
}

__always_inline void set_bit(unsigned long nr, volatile unsigned long* addr) {
  __atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_RELAXED);
}
__always_inline void clear_bit(unsigned long nr, volatile unsigned long* addr) {
  __atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_RELAXED);
}
__always_inline void change_bit(unsigned long nr, volatile unsigned long* addr) {
  __atomic_fetch_xor(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_RELAXED);
}
__always_inline bool test_and_set_bit(unsigned long nr, volatile unsigned long* addr) {
  return __atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}
__always_inline bool test_and_clear_bit(unsigned long nr, volatile unsigned long* addr) {
  return __atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}
__always_inline bool test_and_change_bit(unsigned long nr, volatile unsigned long* addr) {
  return __atomic_fetch_xor(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr);
}
// Lock-bit forms: acquire on set, release on clear.
__always_inline bool test_and_set_bit_lock(unsigned long nr, volatile unsigned long* addr) {
  return __atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_ACQUIRE) & BIT_MASK(nr);
}
__always_inline void clear_bit_unlock(unsigned long nr, volatile unsigned long* addr) {
  __atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_RELEASE);
}

__always_inline void __set_bit(unsigned long nr, unsigned long* addr) {
  addr[BIT_WORD(nr)] |= BIT_MASK(nr);
}
__always_inline void __clear_bit(unsigned long nr, unsigned long* addr) {
  addr[BIT_WORD(nr)] &= ~BIT_MASK(nr);
}
__always_inline void __change_bit(unsigned long nr, unsigned long* addr) {
  addr[BIT_WORD(nr)] ^= BIT_MASK(nr);
}
__always_inline bool __test_and_set_bit(unsigned long nr, unsigned long* addr) {
  unsigned long old = addr[BIT_WORD(nr)];
  addr[BIT_WORD(nr)] = old | BIT_MASK(nr);
  return old & BIT_MASK(nr);
}
__always_inline bool __test_and_clear_bit(unsigned long nr, unsigned long* addr) {
  unsigned long old = addr[BIT_WORD(nr)];
  addr[BIT_WORD(nr)] = old & ~BIT_MASK(nr);
  return old & BIT_MASK(nr);
}
__always_inline bool test_bit(unsigned long nr, const volatile unsigned long* addr) {
  return (addr[BIT_WORD(nr)] >> (nr % BITS_PER_LONG)) & 1;
}

// Index of the lowest (__ffs) or highest (__fls) set bit of a word that is not 0.
__always_inline unsigned long __ffs(unsigned long word) { return static_cast<unsigned long>(__builtin_ctzl(word)); }
__always_inline unsigned long __fls(unsigned long word) { return BITS_PER_LONG - 1 - static_cast<unsigned long>(__builtin_clzl(word)); }
// Index of the lowest clear bit of a word that is not all ones.
__always_inline unsigned long ffz(unsigned long word) { return __ffs(~word); }
// 1-based positions, 0 for a word without set bits.
__always_inline int ffs(int x) { return x ? __builtin_ctz(static_cast<unsigned>(x)) + 1 : 0; }
__always_inline int fls(unsigned x) { return x ? 32 - __builtin_clz(x) : 0; }
__always_inline int fls64(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }
__always_inline int __ffs64(u64 x) { return __builtin_ctzll(x); }

// Population counts by shifts and adds.
unsigned int __sw_hweight8(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight32(unsigned int w);
unsigned long __sw_hweight64(u64 w);

inline unsigned int hweight8(unsigned int w) { return __sw_hweight8(w); }
inline unsigned int hweight16(unsigned int w) { return __sw_hweight16(w); }
inline unsigned int hweight32(unsigned int w) { return __sw_hweight32(w); }
inline unsigned long hweight64(u64 w) { return __sw_hweight64(w); }
inline unsigned long hweight_long(unsigned long w) { return __sw_hweight32(w); }

// Searches over bitmaps of size bits (find_bit.cc). A result of size means none.
unsigned long find_next_bit(const unsigned long* addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long* addr, unsigned long size, unsigned long offset);
unsigned long find_last_bit(const unsigned long* addr, unsigned long size);
inline unsigned long find_first_bit(const unsigned long* addr, unsigned long size) {
  return find_next_bit(addr, size, 0);
}
inline unsigned long find_first_zero_bit(const unsigned long* addr, unsigned long size) {
  return find_next_zero_bit(addr, size, 0);
}

}  // namespace krevo

#define for_each_set_bit(bit, addr, size)                                          \
  for ((bit) = ::krevo::find_first_bit((addr), (size)); (bit) < (size);            \
       (bit) = ::krevo::find_next_bit((addr), (size), (bit) + 1))
#define for_each_clear_bit(bit, addr, size)                                        \
  for ((bit) = ::krevo::find_first_zero_bit((addr), (size)); (bit) < (size);       \
       (bit) = ::krevo::find_next_zero_bit((addr), (size), (bit) + 1))
