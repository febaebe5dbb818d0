// The Internet checksum: 32-bit ones'-complement partial sums, also while copying.
//
// Ones'-complement addition with end-around carry is associative and commutative, and
// its result is 0 only when every addend is 0. So the words can be gathered in any order
// into a wide accumulator and folded once at the end; what has to be exact is which
// byte lands in which lane of the 32-bit sum, and the byte swap for odd starts.
#include <krevo/compiler.h>
#include <krevo/checksum.h>
#include <krevo/errno.h>

namespace krevo {

namespace {

using v4u32 = u32 __attribute__((vector_size(16)));

__always_inline u32 load_le32(const u8* p) {
  u32 v;
  __builtin_memcpy(&v, p, 4);
  return v;
}

__always_inline u32 load_le16(const u8* p) { return p[0] | static_cast<u32>(p[1]) << 8; }

// Folds a wide sum to 32 bits with end-around carry.
__always_inline u32 fold64(u64 s) {
  s = (s & 0xFFFFFFFFu) + (s >> 32);
  s = (s & 0xFFFFFFFFu) + (s >> 32);
  return static_cast<u32>(s);
}

__always_inline u32 add32(u32 a, u32 b) { return fold64(static_cast<u64>(a) + b); }

// Swaps the bytes within each 16-bit half.
__always_inline u32 swap_halves(u32 a) { return ((a & 0x00FF00FFu) << 8) | ((a >> 8) & 0x00FF00FFu); }

// The plain integer sum of n little-endian words at p (copied to dst on the way when
// Copy). Each 32-bit vector lane gathers 16-bit halves, so that 65535 rounds cannot
// overflow it.
template <bool Copy>
u64 sum_words(const u8* p, u8* dst, size_t n) {
  u64 total = 0;
  const v4u32 low_half = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  while (n >= 4) {
    size_t rounds = n / 4 < 65535 ? n / 4 : 65535;
    n -= rounds * 4;
    v4u32 lo = {0, 0, 0, 0}, hi = {0, 0, 0, 0};
    for (; rounds; rounds--, p += 16) {
      v4u32 v;
      __builtin_memcpy(&v, p, 16);
      if constexpr (Copy) {
        __builtin_memcpy(dst, &v, 16);
        dst += 16;
      }
      lo += v & low_half;
      hi += v >> 16;
    }
    u64 l = static_cast<u64>(lo[0]) + lo[1] + lo[2] + lo[3];
    u64 h = static_cast<u64>(hi[0]) + hi[1] + hi[2] + hi[3];
    total += l + (h << 16);
  }
  for (; n; n--, p += 4) {
    u32 w = load_le32(p);
    if constexpr (Copy) {
      __builtin_memcpy(dst, &w, 4);
      dst += 4;
    }
    total += w;
  }
  return total;
}

// The tail of 0 to 7 bytes: a whole word, then a half-word in the upper lanes, then a
// last byte in lane 0.
__always_inline u64 sum_tail(const u8* p, unsigned t) {
  u64 s = 0;
  if (t & 4) {
    s += load_le32(p);
    p += 4;
  }
  u32 x = 0;
  if (t & 2) {
    x = load_le16(p);
    p += 2;
  }
  x <<= 16;
  if (t & 1) x |= *p;
  return s + x;
}

// Copies n bytes (n >= 4) from src to dst and sums them in the lanes of dst's alignment.
template <bool Copy>
u64 sum_dst_lanes(const u8* src, u8* dst, size_t n) {
  u64 s = 0;
  unsigned mis = reinterpret_cast<uintptr_t>(dst) & 3;
  if (mis) {
    for (unsigned i = 0; i < 4 - mis; i++) {
      if constexpr (Copy) dst[i] = src[i];
      s += static_cast<u32>(src[i]) << (8 * (mis + i));
    }
    src += 4 - mis;
    dst += 4 - mis;
    n -= 4 - mis;
  }
  s += sum_words<Copy>(src, dst, n / 4);
  src += n & ~size_t{3};
  dst += n & ~size_t{3};
  for (unsigned i = 0; i < (n & 3); i++) {
    if constexpr (Copy) dst[i] = src[i];
    s += static_cast<u32>(src[i]) << (8 * i);
  }
  return s;
}

// Fewer than 4 bytes: each byte in lanes 0, 1, 2 in turn.
__always_inline u32 copy_short(const u8* src, u8* dst, size_t n) {
  u32 x = 0;
  for (unsigned i = 0; i < n; i++) {
    dst[i] = src[i];
    x += static_cast<u32>(src[i]) << (8 * i);
  }
  return x;
}

}  // namespace

__wsum csum_partial(const void* buffer, int len, __wsum sum) {
  auto* p = static_cast<const u8*>(buffer);
  size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  u64 acc = 0;
  bool odd = false;
  if (n >= 8) {
    if (reinterpret_cast<uintptr_t>(p) & 1) {
      odd = true;
      acc += static_cast<u32>(*p) << 8;
      p++;
      n--;
    }
    if (reinterpret_cast<uintptr_t>(p) & 2) {
      acc += load_le16(p);
      p += 2;
      n -= 2;
    }
    acc += sum_words<false>(p, nullptr, n / 4);
    p += n & ~size_t{3};
    n &= 3;
  }
  acc += sum_tail(p, static_cast<unsigned>(n));
  u32 a = fold64(acc);
  if (odd) a = swap_halves(a);
  return add32(a, sum);
}

__wsum csum_partial_copy_nocheck(const void* src, void* dst, int len, __wsum sum) {
  auto* s = static_cast<const u8*>(src);
  auto* d = static_cast<u8*>(dst);
  size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  if (n < 4) return add32(copy_short(s, d, n), sum);
  u32 a = fold64(sum_dst_lanes<true>(s, d, n));
  if (reinterpret_cast<uintptr_t>(d) & 1) a = swap_halves(a);
  return add32(a, sum);
}

}  // namespace krevo
