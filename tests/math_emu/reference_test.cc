// The library against the host's IEEE arithmetic: results and flags bit for bit in every
// rounding mode and both NaN modes, over long seeded runs. Where the host differs by
// design (which NaN comes back, the default NaN, invalid conversions) the library's own
// rules give the expectation.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "fp_model.h"
#include "host_ref.h"
#include "ieee754.h"
#include "krevo_test.h"
#include "ref64.h"

#include <krevo/sched.h>

using namespace krevo;
using namespace fp_model;

namespace {

constexpr int RUNS = 20000;  // per operation, rounding mode and NaN mode

u32& fcsr() { return current->thread.fpu.fcr31; }

struct failure_log {
  int count = 0;
  bool report(const char* what, u32 csr, u64 a, u64 b, u64 got, u32 got_cause, u64 want,
              u32 want_flags) {
    if (++count <= 10)
      ADD_FAILURE() << what << " csr=" << std::hex << csr << " a=" << a << " b=" << b
                    << " got=" << got << "/" << got_cause << " want=" << want << "/"
                    << want_flags;
    return false;
  }
};

// Runs one library call from a clear-flag FCSR and checks its result, cause and flags.
template <class Call>
void check(failure_log& log, const char* what, u32 csr, u64 a, u64 b, Call call,
           u64 want, u32 want_flags) {
  fcsr() = csr;
  u64 got = call();
  u32 after = fcsr();
  if (got != want || cause_of(after) != want_flags || flags_of(after) != want_flags ||
      (after & ~(0x3fu << 12 | 0x1fu << 2)) != csr)
    log.report(what, csr, a, b, got, cause_of(after), want, want_flags);
}

template <class T>
outcome<T> host_or_default(host_ref::result h, bool nan2008) {
  if (is_nan(T(h.bits))) return {fmt<T>::DEFAULT_NAN[nan2008], h.flags};
  return {T(h.bits), h.flags};
}

enum class bin { add, sub, mul, div };
constexpr host_ref::op host_op(bin o) {
  switch (o) {
    case bin::add: return host_ref::op::add;
    case bin::sub: return host_ref::op::sub;
    case bin::mul: return host_ref::op::mul;
    default: return host_ref::op::div;
  }
}

template <class T, class V>
V call_bin(bin o, V x, V y) {
  if constexpr (sizeof(T) == 4) {
    switch (o) {
      case bin::add: return ieee754sp_add(x, y);
      case bin::sub: return ieee754sp_sub(x, y);
      case bin::mul: return ieee754sp_mul(x, y);
      default: return ieee754sp_div(x, y);
    }
  } else {
    switch (o) {
      case bin::add: return ieee754dp_add(x, y);
      case bin::sub: return ieee754dp_sub(x, y);
      case bin::mul: return ieee754dp_mul(x, y);
      default: return ieee754dp_div(x, y);
    }
  }
}

template <class T>
host_ref::result host_bin(host_ref::op o, T x, T y) {
  if constexpr (sizeof(T) == 4) return host_ref::sp(o, x, y);
  else return host_ref::dp(o, x, y);
}

template <class T>
using value_t = std::conditional_t<sizeof(T) == 4, ieee754sp, ieee754dp>;

// Every rounding mode and NaN mode, with `body(csr, rm, nan2008)`.
template <class Body>
void each_mode(Body body) {
  for (u32 rm = 0; rm < 4; rm++)
    for (bool nan2008 : {false, true}) {
      host_ref::set_rm(rm);
      body(csr_of(rm, nan2008), rm, nan2008);
    }
  host_ref::set_rm(0);
}

// For products and quotients: a partner that brings the result to the bottom of the
// normal range, where tininess and rounding meet.
template <class T>
T boundary_partner(source& src, T x, bin o) {
  constexpr int F = fmt<T>::F;
  constexpr long EALL = long(fmt<T>::EXP >> F), BIAS = EALL >> 1, EMIN = 1 - BIAS;
  long ex = long((x >> F) & T(EALL));
  long d = long(src.next() % 3) - 1;
  long ey = o == bin::mul ? EMIN - 1 - (ex - BIAS) + BIAS + d : ex - EMIN + d;
  if (ey < 1) ey = 1;
  if (ey > EALL - 1) ey = EALL - 1;
  T frac = T(src.next()) & fmt<T>::FRAC;
  switch (src.next() % 4) {
    case 0: frac = fmt<T>::FRAC; break;
    case 1: frac = fmt<T>::FRAC ^ (T(1) << (src.next() % F)); break;
    case 2: frac &= T(0xff); break;
    default: break;
  }
  return (T(src.next() & 1) << (fmt<T>::W - 1)) | (T(ey) << F) | frac;
}

template <class T>
void run_binary(bin o, const char* name, u64 seed) {
  using V = value_t<T>;
  failure_log log;
  source src(seed);
  each_mode([&](u32 csr, u32, bool nan2008) {
    for (int i = 0; i < RUNS; i++) {
      T x = src.value<T>();
      T y = (o == bin::mul || o == bin::div) && src.next() % 4 == 0 ? boundary_partner(src, x, o)
                                                                     : src.partner<T>(x);
      if ((o == bin::mul || o == bin::div) && src.next() % 8 == 0) {
        // a denormal near the top times or over a value within a few units of 1: results
        // within a few units of the smallest normal, on both sides of it
        constexpr int F = fmt<T>::F;
        constexpr T ONE_FIELD = T(fmt<T>::EXP >> F) >> 1;
        T j = T(src.next() % 4), k = T(src.next() % 4);
        x = (T(src.next() & 1) << (fmt<T>::W - 1)) | (fmt<T>::FRAC - j);
        y = o == bin::mul ? (ONE_FIELD << F) | k : ((ONE_FIELD - 1) << F) | (fmt<T>::FRAC - k);
        if (src.next() & 1) std::swap(x, y);
      }
      outcome<T> want = is_nan(x) || is_nan(y) ? nan_pair(x, y, nan2008)
                                               : host_or_default<T>(host_bin(host_op(o), x, y), nan2008);
      check(log, name, csr, x, y, [&] { return u64(call_bin<T>(o, V{x}, V{y}).bits); }, want.bits,
            want.flags);
    }
  });
  EXPECT_EQ(log.count, 0) << name;
}

}  // namespace

KERNEL_TEST(Ieee754Reference, SingleArithmetic) {
  run_binary<u32>(bin::add, "sp_add", 1);
  run_binary<u32>(bin::sub, "sp_sub", 2);
  run_binary<u32>(bin::mul, "sp_mul", 3);
  run_binary<u32>(bin::div, "sp_div", 4);
}

KERNEL_TEST(Ieee754Reference, DoubleArithmetic) {
  run_binary<u64>(bin::add, "dp_add", 5);
  run_binary<u64>(bin::sub, "dp_sub", 6);
  run_binary<u64>(bin::mul, "dp_mul", 7);
  run_binary<u64>(bin::div, "dp_div", 8);
}

// Square roots: positive operands of every size, and the odd negative or NaN one.
KERNEL_TEST(Ieee754Reference, SquareRoot) {
  failure_log log;
  source src(9);
  each_mode([&](u32 csr, u32, bool nan2008) {
    for (int i = 0; i < RUNS; i++) {
      u32 xs = src.value<u32>();
      u64 xd = src.value<u64>();
      if (src.next() % 8) {
        xs &= 0x7fffffffu;
        xd &= ~(1ull << 63);
      }
      outcome<u32> ws = is_nan(xs) ? nan_pair(xs, xs, nan2008)
                                   : host_or_default<u32>(host_ref::sp(host_ref::op::sqrt, xs, 0), nan2008);
      outcome<u64> wd = is_nan(xd) ? nan_pair(xd, xd, nan2008)
                                   : host_or_default<u64>(host_ref::dp(host_ref::op::sqrt, xd, 0), nan2008);
      check(log, "sp_sqrt", csr, xs, 0, [&] { return u64(ieee754sp_sqrt({xs}).bits); }, ws.bits, ws.flags);
      check(log, "dp_sqrt", csr, xd, 0, [&] { return ieee754dp_sqrt({xd}).bits; }, wd.bits, wd.flags);
    }
  });
  EXPECT_EQ(log.count, 0);
}

// The result an invalid conversion to integer gives: the legacy MAX, or in 2008 mode 0 for
// a NaN and the end of the range the operand lies beyond.
u64 invalid_int(bool nan, bool negative, bool nan2008, int width) {
  u64 max = width == 32 ? 0x7fffffffull : 0x7fffffffffffffffull;
  if (!nan2008) return max;
  if (nan) return 0;
  return negative ? (width == 32 ? 0xffffffff80000000ull : 0x8000000000000000ull) : max;
}

KERNEL_TEST(Ieee754Reference, Conversions) {
  failure_log log;
  source src(10);
  each_mode([&](u32 csr, u32, bool nan2008) {
    for (int i = 0; i < RUNS; i++) {
      u32 s = src.value<u32>();
      u64 d = src.value<u64>();
      // single to double
      outcome<u64> w1;
      if (is_nan(s)) {
        u64 wide = u64(s >> 31) << 63 | fmt<u64>::EXP | u64(s & fmt<u32>::FRAC) << 29;
        w1 = is_snan(s, nan2008) ? outcome<u64>{quieten(wide, nan2008), INVALID} : outcome<u64>{wide, 0};
      } else {
        auto h = host_ref::sp_to_dp(s);
        w1 = {h.bits, h.flags};
      }
      check(log, "dp_fsp", csr, s, 0, [&] { return ieee754dp_fsp({s}).bits; }, w1.bits, w1.flags);
      // double to single
      outcome<u32> w2;
      if (is_nan(d)) {
        u64 q = is_snan(d, nan2008) ? quieten(d, nan2008) : d;
        u32 frac = u32(q >> 29) & fmt<u32>::FRAC;
        u32 narrow = !nan2008 && !frac ? 0x7fbfffffu : u32(q >> 63) << 31 | fmt<u32>::EXP | frac;
        w2 = {narrow, is_snan(d, nan2008) ? INVALID : 0};
      } else {
        auto h = host_ref::dp_to_sp(d);
        w2 = {u32(h.bits), h.flags};
      }
      check(log, "sp_fdp", csr, d, 0, [&] { return u64(ieee754sp_fdp({d}).bits); }, w2.bits, w2.flags);
      // to 32-bit integers; most operands in the integer range
      u32 si = src.next() % 4 ? (s & 0x807fffffu) | u32(110 + src.next() % 50) << 23 : s;
      u64 di = src.next() % 4 ? (d & 0x800fffffffffffffull) | u64(1010 + src.next() % 50) << 52 : d;
      for (int fmtno = 0; fmtno < 2; fmtno++) {
        auto h = fmtno ? host_ref::dp_to_int(di) : host_ref::sp_to_int(si);
        bool nan = fmtno ? is_nan(di) : is_nan(si);
        bool neg = fmtno ? di >> 63 : si >> 31;
        u64 want = h.flags & INVALID ? invalid_int(nan, neg, nan2008, 32) : u64(s64(s32(u32(h.bits))));
        if (fmtno)
          check(log, "dp_tint", csr, di, 0, [&] { return u64(s64(ieee754dp_tint({di}))); }, want, h.flags);
        else
          check(log, "sp_tint", csr, si, 0, [&] { return u64(s64(ieee754sp_tint({si}))); }, want, h.flags);
      }
      // from 32-bit integers of every width
      s32 n = s32(u32(src.next()) >> (src.next() % 32));
      if (src.next() & 1) n = -n;
      auto hs = host_ref::int_to_sp(n);
      auto hd = host_ref::int_to_dp(n);
      check(log, "sp_fint", csr, u32(n), 0, [&] { return u64(ieee754sp_fint(n).bits); }, hs.bits, hs.flags);
      check(log, "dp_fint", csr, u32(n), 0, [&] { return ieee754dp_fint(n).bits; }, hd.bits, hd.flags);
    }
  });
  EXPECT_EQ(log.count, 0);
}

// Comparisons with every mask: the host's relation for ordered pairs; for unordered ones
// the unordered bit, with invalid for a signalling NaN or a signalling compare.
KERNEL_TEST(Ieee754Reference, Comparison) {
  failure_log log;
  source src(11);
  each_mode([&](u32 csr, u32, bool nan2008) {
    for (int i = 0; i < RUNS; i++) {
      u32 xs = src.value<u32>(), ys = src.partner<u32>(xs);
      u64 xd = src.value<u64>(), yd = src.partner<u64>(xd);
      if (src.next() % 4 == 0) ys = xs ^ (src.next() & 1 ? 0x80000000u : 0);
      if (src.next() % 4 == 0) yd = xd ^ (src.next() & 1 ? 1ull << 63 : 0);
      int mask = int(src.next() % 16), sig = int(src.next() & 1);
      auto want = [&](bool nan, bool snan, unsigned rel) -> outcome<u64> {
        if (nan) return {u64((mask & IEEE754_CUN) != 0), (sig || snan) ? INVALID : 0};
        return {u64((mask & rel) != 0), 0};
      };
      bool nans = is_nan(xs) || is_nan(ys), nand = is_nan(xd) || is_nan(yd);
      auto ws = want(nans, is_snan(xs, nan2008) || is_snan(ys, nan2008),
                     nans ? 0 : unsigned(host_ref::sp_relation(xs, ys).bits));
      auto wd = want(nand, is_snan(xd, nan2008) || is_snan(yd, nan2008),
                     nand ? 0 : unsigned(host_ref::dp_relation(xd, yd).bits));
      check(log, "sp_cmp", csr, xs, ys, [&] { return u64(ieee754sp_cmp({xs}, {ys}, mask, sig)); },
            ws.bits, ws.flags);
      check(log, "dp_cmp", csr, xd, yd, [&] { return u64(ieee754dp_cmp({xd}, {yd}, mask, sig)); },
            wd.bits, wd.flags);
    }
  });
  EXPECT_EQ(log.count, 0);
}

// The fused operations with an exact product (one factor a power of two that keeps the
// product in range) are one rounding of z plus the product: the host's addition.
KERNEL_TEST(Ieee754Reference, FusedWithExactProduct) {
  failure_log log;
  source src(12);
  each_mode([&](u32 csr, u32, bool nan2008) {
    for (int i = 0; i < RUNS; i++) {
      u64 x = src.value<u64>(), z = src.partner<u64>(x);
      int k = int(src.next() % 9) - 4;
      u64 y = u64(1023 + k) << 52 | (src.next() & 1) << 63;
      u64 e = (x >> 52) & 0x7ff;
      if (is_nan(x) || is_nan(z) || e == 0x7ff || e + k < 1 || e + k > 0x7fe || e == 0) continue;
      u64 p = x + (u64(s64(k)) << 52);
      p ^= y & (1ull << 63);
      auto ha = host_or_default<u64>(host_ref::dp(host_ref::op::add, z, p), nan2008);
      auto hs = host_or_default<u64>(host_ref::dp(host_ref::op::sub, z, p), nan2008);
      check(log, "dp_maddf", csr, z, x, [&] { return ieee754dp_maddf({z}, {x}, {y}).bits; }, ha.bits,
            ha.flags);
      check(log, "dp_msubf", csr, z, x, [&] { return ieee754dp_msubf({z}, {x}, {y}).bits; }, hs.bits,
            hs.flags);
      u32 xs = src.value<u32>(), zs = src.partner<u32>(xs);
      u32 es = (xs >> 23) & 0xff;
      if (is_nan(xs) || is_nan(zs) || es == 0xff || es == 0 || es + k < 1 || es + k > 0xfe) continue;
      u32 ys = u32(127 + k) << 23;
      u32 ps = xs + (u32(k) << 23);
      auto hsa = host_or_default<u32>(host_ref::sp(host_ref::op::add, zs, ps), nan2008);
      check(log, "sp_maddf", csr, zs, xs, [&] { return u64(ieee754sp_maddf({zs}, {xs}, {ys}).bits); },
            hsa.bits, hsa.flags);
    }
  });
  EXPECT_EQ(log.count, 0);
}

// The 64-bit integer conversions against the vectors of the 64-bit host program.
TEST(Ieee754Reference, LongConversions) {
  std::FILE* f = std::fopen(KREVO_REF64, "rb");
  ASSERT_NE(f, nullptr) << KREVO_REF64;
  std::vector<ref64::record> recs;
  ref64::record r;
  while (std::fread(&r, sizeof r, 1, f) == 1) recs.push_back(r);
  std::fclose(f);
  ASSERT_GT(recs.size(), 300000u);
  krevo_test::KernelEnv env;
  env.run([&] {
    failure_log log;
    for (const auto& rec : recs) {
      for (bool nan2008 : {false, true}) {
        u32 csr = csr_of(rec.rm, nan2008);
        u64 in = rec.in, want = rec.out;
        switch (rec.conv) {
          case ref64::dp_flong:
            check(log, "dp_flong", csr, in, 0, [&] { return ieee754dp_flong(s64(in)).bits; }, want,
                  rec.flags);
            break;
          case ref64::sp_flong:
            check(log, "sp_flong", csr, in, 0, [&] { return u64(ieee754sp_flong(s64(in)).bits); },
                  want, rec.flags);
            break;
          case ref64::dp_tlong:
            if (rec.flags & INVALID) want = invalid_int(is_nan(in), in >> 63, nan2008, 64);
            check(log, "dp_tlong", csr, in, 0, [&] { return u64(ieee754dp_tlong({in})); }, want,
                  rec.flags);
            break;
          case ref64::sp_tlong: {
            u32 s = u32(in);
            if (rec.flags & INVALID) want = invalid_int(is_nan(s), s >> 31, nan2008, 64);
            check(log, "sp_tlong", csr, in, 0, [&] { return u64(ieee754sp_tlong({s})); }, want,
                  rec.flags);
            break;
          }
        }
      }
    }
    EXPECT_EQ(log.count, 0);
  });
}

// Legacy negation and absolute value are (+0) - x and (+0) +/- x rounded toward minus
// infinity: the host's subtraction and addition in that mode. In 2008 mode they only
// touch the sign bit and leave the FCSR as it was.
KERNEL_TEST(Ieee754Reference, NegationAndAbsoluteValue) {
  failure_log log;
  source src(13);
  for (u32 rm = 0; rm < 4; rm++)
    for (bool nan2008 : {false, true}) {
      host_ref::set_rm(IEEE754_RD);
      u32 csr = csr_of(rm, nan2008);
      for (int i = 0; i < RUNS; i++) {
        u64 x = src.value<u64>();
        bool neg = x >> 63;
        auto n = host_or_default<u64>(host_ref::dp(host_ref::op::sub, 0, x), nan2008);
        auto a = host_or_default<u64>(host_ref::dp(neg ? host_ref::op::sub : host_ref::op::add, 0, x), nan2008);
        if (is_nan(x)) n = a = is_snan(x, nan2008) ? outcome<u64>{quieten(x, nan2008), INVALID} : outcome<u64>{x, 0};
        check(log, "dp_neg", csr, x, 0, [&] { return ieee754dp_neg({x}).bits; }, n.bits, n.flags);
        check(log, "dp_abs", csr, x, 0, [&] { return ieee754dp_abs({x}).bits; }, a.bits, a.flags);
        u32 s = src.value<u32>();
        auto ns = host_or_default<u32>(host_ref::sp(host_ref::op::sub, 0, s), nan2008);
        if (is_nan(s)) ns = is_snan(s, nan2008) ? outcome<u32>{quieten(s, nan2008), INVALID} : outcome<u32>{s, 0};
        check(log, "sp_neg", csr, s, 0, [&] { return u64(ieee754sp_neg({s}).bits); }, ns.bits, ns.flags);
        // 2008 mode: the sign bit alone, the cause field kept
        u32 csr8 = csr | FPU_CSR_ABS2008 | (IEEE754_OVERFLOW << FPU_CSR_CAUSE_SHIFT);
        fcsr() = csr8;
        u64 n8 = ieee754dp_neg({x}).bits, a8 = ieee754dp_abs({x}).bits;
        u32 s8 = ieee754sp_abs({s}).bits;
        if (n8 != (x ^ (1ull << 63)) || a8 != (x & ~(1ull << 63)) || s8 != (s & 0x7fffffffu) ||
            fcsr() != csr8)
          log.report("2008 neg/abs", csr8, x, s, n8, fcsr(), a8, 0);
      }
    }
  host_ref::set_rm(0);
  EXPECT_EQ(log.count, 0);
}

// Minimum and maximum by value and by magnitude: the operand the host's comparisons
// choose, with the Parts' rules for NaNs, zeros of both signs and equal magnitudes.
template <class T>
void run_selection(u64 seed) {
  using V = value_t<T>;
  constexpr T SIGN = T(1) << (fmt<T>::W - 1);
  failure_log log;
  source src(seed);
  auto relation = [](T a, T b) {
    if constexpr (sizeof(T) == 4) return unsigned(host_ref::sp_relation(a, b).bits);
    else return unsigned(host_ref::dp_relation(a, b).bits);
  };
  each_mode([&](u32 csr, u32, bool nan2008) {
    for (int i = 0; i < RUNS; i++) {
      T x = src.value<T>(), y = src.partner<T>(x);
      if (src.next() % 8 == 0) y = x ^ SIGN;
      const T mx = x & ~SIGN, my = y & ~SIGN;
      T want[4];  // max, min, maxa, mina
      u32 flags = 0;
      if (is_nan(x) || is_nan(y)) {
        T r;
        if (is_snan(x, nan2008)) r = quieten(x, nan2008), flags = INVALID;
        else if (is_snan(y, nan2008)) r = quieten(y, nan2008), flags = INVALID;
        else r = is_nan(x) ? y : x;
        want[0] = want[1] = want[2] = want[3] = r;
      } else {
        unsigned rel = relation(x, y);
        bool zeros = !mx && !my;
        // value order with -0 below +0
        bool x_below = rel == 1 || (zeros && (x & SIGN) && !(y & SIGN));
        bool y_below = rel == 4 || (zeros && (y & SIGN) && !(x & SIGN));
        want[0] = x_below ? y : x;
        want[1] = y_below ? y : x;
        unsigned mrel = relation(mx, my);
        bool inf = mx == fmt<T>::EXP;
        want[2] = mrel == 4 ? x : mrel == 1 ? y : zeros ? ((x & SIGN) ? x : y) : y;
        want[3] = mrel == 1 ? x : mrel == 4 ? y : zeros ? ((x & SIGN) ? x : y) : inf ? y : x;
      }
      V vx{x}, vy{y};
      if constexpr (sizeof(T) == 4) {
        check(log, "sp_fmax", csr, x, y, [&] { return u64(ieee754sp_fmax(vx, vy).bits); }, want[0], flags);
        check(log, "sp_fmin", csr, x, y, [&] { return u64(ieee754sp_fmin(vx, vy).bits); }, want[1], flags);
        check(log, "sp_fmaxa", csr, x, y, [&] { return u64(ieee754sp_fmaxa(vx, vy).bits); }, want[2], flags);
        check(log, "sp_fmina", csr, x, y, [&] { return u64(ieee754sp_fmina(vx, vy).bits); }, want[3], flags);
      } else {
        check(log, "dp_fmax", csr, x, y, [&] { return ieee754dp_fmax(vx, vy).bits; }, want[0], flags);
        check(log, "dp_fmin", csr, x, y, [&] { return ieee754dp_fmin(vx, vy).bits; }, want[1], flags);
        check(log, "dp_fmaxa", csr, x, y, [&] { return ieee754dp_fmaxa(vx, vy).bits; }, want[2], flags);
        check(log, "dp_fmina", csr, x, y, [&] { return ieee754dp_fmina(vx, vy).bits; }, want[3], flags);
      }
    }
  });
  EXPECT_EQ(log.count, 0);
}

KERNEL_TEST(Ieee754Reference, MinimumAndMaximum) {
  run_selection<u32>(14);
  run_selection<u64>(16);
}

// With FS set, a denormal operand is a zero of its sign and raises inexact: the host's
// operation on the flushed operands, with inexact added, wherever the result is not tiny
// (tiny results are flushed by the packing routine's own rule, in the edge tests).
template <class T>
void run_flushed(u64 seed) {
  using V = value_t<T>;
  failure_log log;
  source src(seed);
  auto flushed = [](T v, bool& any) {
    if ((v & fmt<T>::EXP) == 0 && (v & fmt<T>::FRAC)) {
      any = true;
      return T(v & (T(1) << (fmt<T>::W - 1)));
    }
    return v;
  };
  each_mode([&](u32 csr, u32, bool nan2008) {
    for (int i = 0; i < RUNS; i++) {
      T x = src.value<T>(), y = src.value<T>();
      if (is_nan(x) || is_nan(y)) continue;
      bool any = false;
      T fx = flushed(x, any), fy = flushed(y, any);
      for (bin o : {bin::add, bin::sub, bin::mul, bin::div}) {
        auto h = host_or_default<T>(host_bin(host_op(o), fx, fy), nan2008);
        bool tiny = (h.flags & UNDERFLOW) || ((h.bits & fmt<T>::EXP) == 0 && (h.bits & fmt<T>::FRAC));
        if (tiny) continue;
        check(log, "FS op", csr | FPU_CSR_FS, x, y, [&] { return u64(call_bin<T>(o, V{x}, V{y}).bits); },
              h.bits, h.flags | (any ? INEXACT : 0));
      }
    }
  });
  EXPECT_EQ(log.count, 0);
}

KERNEL_TEST(Ieee754Reference, FlushedOperands) {
  run_flushed<u32>(15);
  run_flushed<u64>(17);
}
