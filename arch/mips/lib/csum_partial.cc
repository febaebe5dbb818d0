// The Internet checksum: 32-bit ones'-complement partial sums, also while copying.
//
// Ones'-complement addition with end-around carry is associative and commutative, and
// its result is 0 only when every addend is 0. So the words can be gathered in any order
// into a wide accumulator and folded once at the end; what has to be exact is which
// byte lands in which lane of the 32-bit sum, and the byte swap for odd starts.
#include <krevo/compiler.h>
#include <krevo/checksum.h>
#include <krevo/errno.h>
#include "asm/uaccess.h"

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

// Sums n bytes at p (copying them to dst on the way when Copy) in the lanes of the
// destination address `lanes`: the byte for destination address a goes to lane a & 3.
template <bool Copy>
u64 sum_dst_lanes(const u8* p, u8* dst, size_t n, uintptr_t lanes) {
  u64 s = 0;
  unsigned lane = lanes & 3;
  if (lane) {
    unsigned head = 4 - lane < n ? 4 - lane : static_cast<unsigned>(n);
    for (unsigned i = 0; i < head; i++) {
      if constexpr (Copy) dst[i] = p[i];
      s += static_cast<u32>(p[i]) << (8 * (lane + i));
    }
    p += head;
    if constexpr (Copy) dst += head;
    n -= head;
  }
  s += sum_words<Copy>(p, dst, n / 4);
  p += n & ~size_t{3};
  if constexpr (Copy) dst += n & ~size_t{3};
  for (unsigned i = 0; i < (n & 3); i++) {
    if constexpr (Copy) dst[i] = p[i];
    s += static_cast<u32>(p[i]) << (8 * i);
  }
  return s;
}

// The partial sum of a copy of len bytes to dst whose first n bytes are at p: fewer than
// 4 bytes in lanes 0, 1, 2 in turn; otherwise in the destination's lanes, with the bytes
// swapped within the halves when the destination is odd.
u32 copy_sum(const u8* p, size_t n, size_t len, uintptr_t dst) {
  if (len < 4) return fold64(sum_dst_lanes<false>(p, nullptr, n, 0));
  u32 a = fold64(sum_dst_lanes<false>(p, nullptr, n, dst));
  return (dst & 1) ? swap_halves(a) : a;
}

bool is_user(const void* p) { return reinterpret_cast<uintptr_t>(p) < 0x80000000u; }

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
  u32 a = fold64(sum_dst_lanes<true>(s, d, n, reinterpret_cast<uintptr_t>(d)));
  if (reinterpret_cast<uintptr_t>(d) & 1) a = swap_halves(a);
  return add32(a, sum);
}

// The copy goes through __copy_user, whose exception-table fix-ups stop it at a fault:
// after a source fault the bytes before it are copied and the rest of the destination is
// cleared. The sum is taken from whichever side is kernel memory (through a kernel
// buffer when both are user memory).
__wsum __csum_partial_copy_kernel(const void* src, void* dst, int len, __wsum sum, int* err_ptr) {
  size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  uintptr_t d = reinterpret_cast<uintptr_t>(dst);
  if (!is_user(src) || !is_user(dst)) {
    size_t left = __copy_user(dst, src, n);
    if (left && is_user(dst)) {
      *err_ptr = -EFAULT;
      return 0xFFFFFFFFu;  // an invalid checksum
    }
    const u8* readable = static_cast<const u8*>(is_user(src) ? dst : src);
    u32 a = copy_sum(readable, n - left, n, d);
    if (left) *err_ptr = -EFAULT;
    return add32(a, sum);
  }
  // User to user, a bounce buffer at a time (a multiple of 4 keeps the lanes).
  constexpr size_t BOUNCE = 256;
  u8 buf[BOUNCE];
  u64 acc = 0;
  auto* s = static_cast<const u8*>(src);
  auto* t = static_cast<u8*>(dst);
  for (size_t done = 0; done < n;) {
    size_t piece = n - done < BOUNCE ? n - done : BOUNCE;
    size_t left = __copy_user(buf, s + done, piece);
    size_t got = piece - left;
    if (__copy_user(t + done, buf, got)) {
      *err_ptr = -EFAULT;
      return 0xFFFFFFFFu;
    }
    acc += sum_dst_lanes<false>(buf, nullptr, got, n < 4 ? 0 : d + done);
    if (left) {
      // The rest of the destination is cleared, as after any source fault.
      if (__clear_user(t + done + got, n - done - got)) {
        *err_ptr = -EFAULT;
        return 0xFFFFFFFFu;
      }
      *err_ptr = -EFAULT;
      break;
    }
    done += piece;
  }
  u32 a = fold64(acc);
  if (n >= 4 && (d & 1)) a = swap_halves(a);
  return add32(a, sum);
}

__wsum __csum_partial_copy_from_user(const void* src, void* dst, int len, __wsum sum, int* err_ptr) {
  return __csum_partial_copy_kernel(src, dst, len, sum, err_ptr);
}

__wsum __csum_partial_copy_to_user(const void* src, void* dst, int len, __wsum sum, int* err_ptr) {
  return __csum_partial_copy_kernel(src, dst, len, sum, err_ptr);
}

}  // namespace krevo
