// The library's edge cases, each with its whole FCSR before and after: signed zeros,
// denormals, the halfway and tininess cases of packing, overflow by rounding mode, the
// quietening of NaNs in both NaN modes, flushing, the underflow enable, the legacy forms
// of negation and absolute value, the class mask, the fused operations, minimum and
// maximum, and the conversions' ends of range.
#include <gtest/gtest.h>

#include <krevo/sched.h>

#include "fp_model.h"
#include "ieee754.h"
#include "krevo_test.h"

using namespace krevo;

namespace {

enum op {
  SP_ADD, SP_SUB, SP_MUL, SP_DIV, SP_SQRT, SP_MADDF, SP_MSUBF, SP_CMP, SP_FINT, SP_FLONG, SP_FDP,
  SP_TINT, SP_TLONG, SP_FMIN, SP_FMAX, SP_FMINA, SP_FMAXA, SP_CLASS8, SP_NEG, SP_ABS, SP_CLASS,
  DP_ADD, DP_SUB, DP_MUL, DP_DIV, DP_SQRT, DP_MADDF, DP_MSUBF, DP_CMP, DP_FINT, DP_FLONG, DP_FSP,
  DP_TINT, DP_TLONG, DP_FMIN, DP_FMAX, DP_FMINA, DP_FMAXA, DP_CLASS8, DP_NEG, DP_ABS, DP_CLASS,
};

// For the compares, b holds y and c the mask with the signalling flag in bit 8.
u64 call(op o, u64 a, u64 b, u64 c) {
  ieee754sp sa{u32(a)}, sb{u32(b)}, sc{u32(c)};
  ieee754dp da{a}, db{b}, dc{c};
  switch (o) {
    case SP_ADD: return ieee754sp_add(sa, sb).bits;
    case SP_SUB: return ieee754sp_sub(sa, sb).bits;
    case SP_MUL: return ieee754sp_mul(sa, sb).bits;
    case SP_DIV: return ieee754sp_div(sa, sb).bits;
    case SP_SQRT: return ieee754sp_sqrt(sa).bits;
    case SP_MADDF: return ieee754sp_maddf(sa, sb, sc).bits;
    case SP_MSUBF: return ieee754sp_msubf(sa, sb, sc).bits;
    case SP_CMP: return u64(ieee754sp_cmp(sa, sb, int(c & 0xff), int(c >> 8)));
    case SP_FINT: return ieee754sp_fint(int(a)).bits;
    case SP_FLONG: return ieee754sp_flong(s64(a)).bits;
    case SP_FDP: return ieee754sp_fdp(da).bits;
    case SP_TINT: return u32(ieee754sp_tint(sa));
    case SP_TLONG: return u64(ieee754sp_tlong(sa));
    case SP_FMIN: return ieee754sp_fmin(sa, sb).bits;
    case SP_FMAX: return ieee754sp_fmax(sa, sb).bits;
    case SP_FMINA: return ieee754sp_fmina(sa, sb).bits;
    case SP_FMAXA: return ieee754sp_fmaxa(sa, sb).bits;
    case SP_CLASS8: return u64(ieee754sp_2008class(sa));
    case SP_NEG: return ieee754sp_neg(sa).bits;
    case SP_ABS: return ieee754sp_abs(sa).bits;
    case SP_CLASS: return u64(ieee754sp_class(sa));
    case DP_ADD: return ieee754dp_add(da, db).bits;
    case DP_SUB: return ieee754dp_sub(da, db).bits;
    case DP_MUL: return ieee754dp_mul(da, db).bits;
    case DP_DIV: return ieee754dp_div(da, db).bits;
    case DP_SQRT: return ieee754dp_sqrt(da).bits;
    case DP_MADDF: return ieee754dp_maddf(da, db, dc).bits;
    case DP_MSUBF: return ieee754dp_msubf(da, db, dc).bits;
    case DP_CMP: return u64(ieee754dp_cmp(da, db, int(c & 0xff), int(c >> 8)));
    case DP_FINT: return ieee754dp_fint(int(a)).bits;
    case DP_FLONG: return ieee754dp_flong(s64(a)).bits;
    case DP_FSP: return ieee754dp_fsp(sa).bits;
    case DP_TINT: return u32(ieee754dp_tint(da));
    case DP_TLONG: return u64(ieee754dp_tlong(da));
    case DP_FMIN: return ieee754dp_fmin(da, db).bits;
    case DP_FMAX: return ieee754dp_fmax(da, db).bits;
    case DP_FMINA: return ieee754dp_fmina(da, db).bits;
    case DP_FMAXA: return ieee754dp_fmaxa(da, db).bits;
    case DP_CLASS8: return u64(ieee754dp_2008class(da));
    case DP_NEG: return ieee754dp_neg(da).bits;
    case DP_ABS: return ieee754dp_abs(da).bits;
    case DP_CLASS: return u64(ieee754dp_class(da));
  }
  return 0;
}

// FCSR pieces for the rows.
constexpr u32 RN = 0, RZ = 1, RU = 2, RD = 3;
constexpr u32 N8 = 0x00040000, A8 = 0x00080000, FS = 0x01000000;
constexpr u32 UE = 0x02u << 7, IE = 0x01u << 7;
// Raised exceptions: cause and flag bits together.
constexpr u32 X(u32 e) { return e << 12 | e << 2; }
constexpr u32 I = fp_model::INEXACT, U = fp_model::UNDERFLOW, O = fp_model::OVERFLOW,
              Z = fp_model::DIV0, V = fp_model::INVALID;
constexpr u32 FLAG_I = I << 2;  // the inexact flag alone, no cause

struct row {
  const char* what;
  op o;
  u32 csr_in;
  u64 a, b, c;
  u64 want;
  u32 csr_out;
};

// Single and double constants.
constexpr u32 S1_5 = 0x3fc00000, SM1_5 = 0xbfc00000, S2 = 0x40000000, SDEN = 0x00000001,
              SNDEN = 0x80000001, SMAX = 0x7f7fffff, SINF = 0x7f800000, SQNAN8 = 0x7fc00000;
constexpr u64 D1 = 0x3ff0000000000000, D1_5 = 0x3ff8000000000000, DM1_5 = 0xbff8000000000000,
              D2 = 0x4000000000000000, D3 = 0x4008000000000000, D4 = 0x4010000000000000,
              D5 = 0x4014000000000000, D16 = 0x4030000000000000, DHALF = 0x3fe0000000000000,
              DDEN = 1, DNDEN = 0x8000000000000001, DMAX = 0x7fefffffffffffff,
              DMIN = 0x0010000000000000, DINF = 0x7ff0000000000000, DNINF = 0xfff0000000000000,
              DNZ = 0x8000000000000000, DQNAN8 = 0x7ff8000000000000, DDEF = 0x7ff7ffffffffffff,
              DM3 = 0xc008000000000000, DM2_5 = 0xc004000000000000;

const row rows[] = {
    // quietening: legacy clears the top bit, setting the next one down when nothing is left
    {"legacy quieten single", SP_ADD, RN, SQNAN8, S1_5, 0, 0x7fa00000, X(V)},
    {"legacy quieten double", DP_ADD, RN, DQNAN8, D1_5, 0, 0x7ff4000000000000, X(V)},
    {"2008 quiet passes", DP_ADD, N8, DQNAN8, D1_5, 0, DQNAN8, N8},
    {"2008 quieten", DP_ADD, N8, 0x7ff4000000000000, D1_5, 0, 0x7ffc000000000000, N8 | X(V)},
    {"sNaN y beats qNaN x", DP_MUL, RN, 0x7ff0000000000001, DQNAN8, 0,
     0x7ff4000000000000, X(V)},
    {"x - qNaN keeps its sign", DP_SUB, RN, D1, 0xfff0000000000001, 0, 0xfff0000000000001, 0},
    // signed zeros
    {"1.5 + -1.5 RN", DP_ADD, RN, D1_5, DM1_5, 0, 0, 0},
    {"1.5 + -1.5 RU", DP_ADD, RU, D1_5, DM1_5, 0, 0, RU},
    {"1.5 + -1.5 RD", DP_ADD, RD, D1_5, DM1_5, 0, DNZ, RD},
    {"+0 + -0 RD", DP_ADD, RD, 0, DNZ, 0, DNZ, RD},
    {"-0 + -0 RU", DP_ADD, RU, DNZ, DNZ, 0, DNZ, RU},
    {"denormal + 0 unchanged", DP_ADD, UE, DDEN, 0, 0, DDEN, UE},
    {"two denormals add exactly", DP_ADD, RN, 0x0008000000000000, 0x0008000000000000, 0, DMIN, 0},
    {"tiny exact sum", DP_ADD, RN, DDEN, DDEN, 0, 2, 0},
    {"tiny exact sum, underflow enabled", DP_ADD, UE, DDEN, DDEN, 0, 2, UE | X(U)},
    // overflow by mode
    {"max + max RN", DP_ADD, RN, DMAX, DMAX, 0, DINF, X(O | I)},
    {"max + max RZ", DP_ADD, RZ, DMAX, DMAX, 0, DMAX, RZ | X(O | I)},
    {"-max - max RU", DP_SUB, RU, DMAX | DNZ, DMAX, 0, DMAX | DNZ, RU | X(O | I)},
    {"max / 0.5 RD", DP_DIV, RD, DMAX, DHALF, 0, DMAX, RD | X(O | I)},
    {"single max / 0.5 RN", SP_DIV, RN, SMAX, 0x3f000000, 0, SINF, X(O | I)},
    // halfway between the largest denormal and the smallest normal: tiny, so underflow
    {"halfway to smallest normal RN", DP_MUL, RN, 0x001fffffffffffff, DHALF, 0, DMIN, X(U | I)},
    {"halfway to smallest normal RZ", DP_MUL, RZ, 0x001fffffffffffff, DHALF, 0, 0x000fffffffffffff,
     RZ | X(U | I)},
    {"1.5 x smallest denormal", DP_MUL, RN, D1_5, DDEN, 0, 2, X(U | I)},
    // flushing
    {"FS: 1.5 + denormal", DP_ADD, FS, D1_5, DDEN, 0, D1_5, FS | X(I)},
    {"FS: denormal + sNaN", DP_ADD, FS, DDEN, 0x7ff8000000000000, 0, 0x7ff4000000000000, FS | X(I | V)},
    {"FS: x / denormal", DP_DIV, FS, D1_5, DDEN, 0, DINF, FS | X(I | Z)},
    {"FS: denormal / denormal", DP_DIV, FS, DDEN, DDEN, 0, DDEF, FS | X(I | V)},
    {"FS: tiny RU positive", DP_MUL, FS | RU, DMIN, DHALF, 0, DMIN, FS | RU | X(U | I)},
    {"FS: tiny RU negative", DP_MUL, FS | RU, DMIN | DNZ, DHALF, 0, DNZ, FS | RU | X(U | I)},
    {"FS: tiny RD negative", DP_MUL, FS | RD, DMIN | DNZ, DHALF, 0, DMIN | DNZ, FS | RD | X(U | I)},
    {"FS: sqrt of a negative denormal", DP_SQRT, FS, DNDEN, 0, 0, DNZ, FS | X(I)},
    {"FS: compare denormal with -0", DP_CMP, FS, DDEN, DNZ, IEEE754_CEQ, 1, FS | FLAG_I},
    {"FS: min of negative denormal and 1", DP_FMIN, FS, DNDEN, D1, 0, DNZ, FS | FLAG_I},
    {"FS: flushed fused operands", DP_MADDF, FS, DDEN, D2, D3, 0x4018000000000000, FS | FLAG_I},
    {"FS: to integer", DP_TINT, FS | RU, DDEN, 0, 0, 0, FS | RU | X(I)},
    {"FS: double denormal to single", SP_FDP, FS | RU, DDEN, 0, 0, 0, FS | RU | X(I)},
    // division
    {"1.5 / -0", DP_DIV, RN, D1_5, DNZ, 0, DNINF, X(Z)},
    {"inf / +0", DP_DIV, RN, DINF, 0, 0, DINF, 0},
    {"1 / 3 RU", DP_DIV, RU, D1, D3, 0, 0x3fd5555555555556, RU | X(I)},
    {"1 / 3 RD", DP_DIV, RD, D1, D3, 0, 0x3fd5555555555555, RD | X(I)},
    {"0 x inf", DP_MUL, N8, 0, DINF, 0, DQNAN8, N8 | X(V)},
    {"-0 x -2.5", DP_MUL, RN, DNZ, DM2_5, 0, 0, 0},
    // square roots
    {"sqrt 4", DP_SQRT, RN, D4, 0, 0, D2, 0},
    {"sqrt 2 RZ", DP_SQRT, RZ, D2, 0, 0, 0x3ff6a09e667f3bcc, RZ | X(I)},
    {"sqrt 2 RU", DP_SQRT, RU, D2, 0, 0, 0x3ff6a09e667f3bcd, RU | X(I)},
    {"sqrt keeps the inexact enable and flag", DP_SQRT, IE | FLAG_I, D4, 0, 0, D2, IE | FLAG_I},
    {"inexact sqrt with the inexact enable set", DP_SQRT, IE | RU, D2, 0, 0, 0x3ff6a09e667f3bcd,
     IE | RU | X(I)},
    {"sqrt -0", DP_SQRT, RN, DNZ, 0, 0, DNZ, 0},
    {"sqrt -1", DP_SQRT, RN, 0xbff0000000000000, 0, 0, DDEF, X(V)},
    {"sqrt -inf", DP_SQRT, N8, DNINF, 0, 0, DQNAN8, N8 | X(V)},
    {"sqrt smallest denormal", DP_SQRT, RN, DDEN, 0, 0, 0x1e60000000000000, 0},
    {"single sqrt 2^-148", SP_SQRT, RN, 0x00000002, 0, 0, 0x1a800000, 0},
    {"sqrt of a huge double", DP_SQRT, RU, 0x7fe0000000000001, 0, 0, 0x5fe6a09e667f3bce, RU | X(I)},
    // comparisons
    {"+0 == -0", DP_CMP, RN, 0, DNZ, IEEE754_CEQ, 1, 0},
    {"-inf < -max", DP_CMP, RN, DNINF, DMAX | DNZ, IEEE754_CLT, 1, 0},
    {"qNaN quiet compare", DP_CMP, RN, D1, 0x7ff0000000000001, IEEE754_CUN, 1, 0},
    {"qNaN signalling compare", DP_CMP, RN, D1, 0x7ff0000000000001, 0x100 | IEEE754_CUN, 1, X(V)},
    {"sNaN quiet compare", DP_CMP, RN, DQNAN8, D1, IEEE754_CLT, 0, X(V)},
    {"mask 0", DP_CMP, RN, D1, D1, 0, 0, 0},
    {"mask 15", DP_CMP, RN, D1, D2, 15, 1, 0},
    // conversions to integer
    {"2^31 - 0.5 RZ", DP_TINT, RZ, 0x41dfffffffe00000, 0, 0, 0x7fffffff, RZ | X(I)},
    {"2^31 - 0.5 RN", DP_TINT, RN, 0x41dfffffffe00000, 0, 0, 0x7fffffff, X(V)},
    {"-2^31 - 0.5 RZ", DP_TINT, RZ, 0xc1e0000000100000, 0, 0, 0x80000000, RZ | X(I)},
    {"-2^31 - 0.5 RD, 2008", DP_TINT, RD | N8, 0xc1e0000000100000, 0, 0, 0x80000000, RD | N8 | X(V)},
    {"-2^31 - 0.5 RD, legacy", DP_TINT, RD, 0xc1e0000000100000, 0, 0, 0x7fffffff, RD | X(V)},
    {"2.5 RN", DP_TINT, RN, 0x4004000000000000, 0, 0, 2, X(I)},
    {"2.5 RU", DP_TINT, RU, 0x4004000000000000, 0, 0, 3, RU | X(I)},
    {"-0.5 RD", DP_TINT, RD, 0xbfe0000000000000, 0, 0, 0xffffffff, RD | X(I)},
    {"-0.5 RN", DP_TINT, RN, 0xbfe0000000000000, 0, 0, 0, X(I)},
    {"denormal RU", DP_TINT, RU, DDEN, 0, 0, 1, RU | X(I)},
    {"single 2^31", SP_TINT, RN | N8, 0x4f000000, 0, 0, 0x7fffffff, N8 | X(V)},
    {"single -2^31", SP_TINT, RN, 0xcf000000, 0, 0, 0x80000000, 0},
    {"single 2^63 to long", SP_TLONG, RN | N8, 0x5f000000, 0, 0, 0x7fffffffffffffff, N8 | X(V)},
    {"single -2^63 to long", SP_TLONG, RN, 0xdf000000, 0, 0, 0x8000000000000000, 0},
    {"double 2^63 to long", DP_TLONG, RN, 0x43e0000000000000, 0, 0, 0x7fffffffffffffff, X(V)},
    {"double -2^63 to long", DP_TLONG, RN, 0xc3e0000000000000, 0, 0, 0x8000000000000000, 0},
    {"NaN 2008", DP_TINT, N8, DQNAN8, 0, 0, 0, N8 | X(V)},
    {"NaN legacy", DP_TINT, RN, DDEF, 0, 0, 0x7fffffff, X(V)},
    {"-inf 2008", DP_TLONG, N8, DNINF, 0, 0, 0x8000000000000000, N8 | X(V)},
    {"-inf legacy", DP_TLONG, RN, DNINF, 0, 0, 0x7fffffffffffffff, X(V)},
    // conversions between formats and from integers
    {"legacy quiet single widens", DP_FSP, RN, 0xffa00001, 0, 0, 0xfff4000020000000, 0},
    {"legacy quiet double with low payload narrows", SP_FDP, RN, 0x7ff0000000000001, 0, 0, 0x7fbfffff, 0},
    {"legacy signalling -NaN narrows", SP_FDP, RN, 0xfff8000000000000, 0, 0, 0xffa00000, X(V)},
    {"denormal double to single RU", SP_FDP, RU, DDEN, 0, 0, 1, RU | X(U | I)},
    {"-denormal double to single RD", SP_FDP, RD, DNDEN, 0, 0, 0x80000001, RD | X(U | I)},
    {"-2^31 to double", DP_FINT, RN, 0x80000000, 0, 0, 0xc1e0000000000000, 0},
    {"-2^31 to single", SP_FINT, RN, 0x80000000, 0, 0, 0xcf000000, 0},
    {"16777217 to single", SP_FINT, RN, 16777217, 0, 0, 0x4b800000, X(I)},
    {"-10 to single", SP_FINT, RN, u32(-10), 0, 0, 0xc1200000, 0},
    // class, negation and absolute value
    {"class -0", DP_CLASS8, RN, DNZ, 0, 0, 0x020, 0},
    {"class +0", DP_CLASS8, RN, 0, 0, 0, 0x200, 0},
    {"class denormal under FS", DP_CLASS8, FS, DDEN, 0, 0, 0x100, FS},
    {"class 0x7fc00000 2008", SP_CLASS8, N8, SQNAN8, 0, 0, 0x002, N8},
    {"class 0x7fc00000 legacy", SP_CLASS8, RN | X(I), SQNAN8, 0, 0, 0x001, X(I)},
    {"class number denormal", DP_CLASS, RN, DDEN, 0, 0, IEEE754_CLASS_DNORM, 0},
    {"legacy neg +0 RN", DP_NEG, RN, 0, 0, 0, DNZ, 0},
    {"legacy neg +0 RU", DP_NEG, RU, 0, 0, 0, DNZ, RU},
    {"legacy neg -0", DP_NEG, RZ, DNZ, 0, 0, 0, RZ},
    {"legacy neg qNaN keeps sign", DP_NEG, RN, 0xfff0000000000001, 0, 0, 0xfff0000000000001, 0},
    {"legacy neg sNaN", DP_NEG, RN, DQNAN8, 0, 0, 0x7ff4000000000000, X(V)},
    {"legacy neg clears the cause", DP_NEG, RN | (O << 12), D1, 0, 0, 0xbff0000000000000, 0},
    {"2008 neg sNaN", DP_NEG, A8 | N8 | (O << 12), 0x7ff0000000000001, 0, 0, 0xfff0000000000001,
     A8 | N8 | (O << 12)},
    {"abs -0 legacy", DP_ABS, RN, DNZ, 0, 0, 0, 0},
    {"abs -0 2008", DP_ABS, A8, DNZ, 0, 0, 0, A8},
    {"abs -inf", DP_ABS, RU, DNINF, 0, 0, DINF, RU},
    {"FS neg denormal", DP_NEG, FS, DDEN, 0, 0, DNZ, FS | X(I)},
    {"FS neg negative denormal", DP_NEG, FS, DNDEN, 0, 0, 0, FS | X(I)},
    {"FS abs denormal", SP_ABS, FS, SNDEN, 0, 0, 0, FS | X(I)},
    // fused multiply-add
    {"sNaN z beats sNaN x", DP_MADDF, RN, DQNAN8 | 1, DQNAN8, D1, 0x7ff0000000000001, X(V)},
    {"qNaN z with 0 x inf", DP_MADDF, RN, 0x7ff0000000000001, 0, DINF, 0x7ff0000000000001, 0},
    {"0 x inf", DP_MADDF, RN, D1, 0, DINF, DDEF, X(V)},
    {"1 - inf x 2", DP_MSUBF, RN, D1, DINF, D2, DNINF, 0},
    {"-inf + inf x 2", DP_MADDF, RN, DNINF, DINF, D2, DDEF, X(V)},
    {"+0 + -0 x 2", DP_MADDF, RN, 0, DNZ, D2, 0, 0},
    {"-0 + +0 x 2", DP_MADDF, RD, DNZ, 0, D2, DNZ, RD},
    {"+0 + 1.1 x 2^-10", DP_MADDF, RN, 0, 0x3ff199999999999a, 0x3f50000000000000,
     0x3f5199999999999a, 0},
    {"-0 + 1.1 x 2^-10", DP_MADDF, RN, DNZ, 0x3ff199999999999a, 0x3f50000000000000,
     0x3f5199999999999a, 0},
    {"1 + 3 x 5", DP_MADDF, RN, D1, D3, D5, D16, 0},
    {"1.5 - 1.5 x 1", DP_MSUBF, RN, D1_5, D1_5, D1, 0, 0},
    {"1.5 - 1.5 x 1 RD", DP_MSUBF, RD, D1_5, D1_5, D1, DNZ, RD},
    {"single 1 + 3 x 5", SP_MADDF, RN, 0x3f800000, 0x40400000, 0x40a00000, 0x41800000, 0},
    // minimum and maximum
    {"max -1.5 -3", DP_FMAX, RN, DM1_5, DM3, 0, DM1_5, 0},
    {"min -1.5 -3", DP_FMIN, RN, DM1_5, DM3, 0, DM3, 0},
    {"max -1.5 and a negative denormal", DP_FMAX, RN, DM1_5, DNDEN, 0, DNDEN, 0},
    {"max +0 -0", DP_FMAX, RN, 0, DNZ, 0, 0, 0},
    {"max -0 +0", DP_FMAX, RN, DNZ, 0, 0, 0, 0},
    {"min +0 -0", DP_FMIN, RN, 0, DNZ, 0, DNZ, 0},
    {"maxa 1.5 -1.5", DP_FMAXA, RN, D1_5, DM1_5, 0, DM1_5, 0},
    {"maxa -1.5 1.5", DP_FMAXA, RN, DM1_5, D1_5, 0, D1_5, 0},
    {"maxa +inf -inf", DP_FMAXA, RN, DINF, DNINF, 0, DNINF, 0},
    {"maxa +0 -0", DP_FMAXA, RN, 0, DNZ, 0, DNZ, 0},
    {"maxa -0 +0", DP_FMAXA, RN, DNZ, 0, 0, DNZ, 0},
    {"mina +0 1.5", DP_FMINA, RN, 0, D1_5, 0, 0, 0},
    {"mina 3 +inf", DP_FMINA, RN, D3, DINF, 0, D3, 0},
    {"mina -inf 1e-310", DP_FMINA, RN, DNINF, 0x0000b8157268fdaf, 0, 0x0000b8157268fdaf, 0},
    {"mina +inf -inf", DP_FMINA, RN, DINF, DNINF, 0, DNINF, 0},
    {"mina 1.5 -1.5", DP_FMINA, RN, D1_5, DM1_5, 0, D1_5, 0},
    {"max 2 qNaN", DP_FMAX, RN, D2, 0x7ff0000000000001, 0, D2, 0},
    {"max qNaN 2", DP_FMAX, RN, 0x7ff0000000000001, D2, 0, D2, 0},
    {"max two qNaNs", DP_FMAX, RN, 0x7ff0000000000001, 0x7ff0000000000002, 0, 0x7ff0000000000002, 0},
    {"max 2 sNaN", DP_FMAX, RN, D2, DQNAN8, 0, 0x7ff4000000000000, X(V)},
    {"single min -1.5 and 2", SP_FMIN, RN, SM1_5, S2, 0, SM1_5, 0},
    {"single maxa denormal and -denormal", SP_FMAXA, RN, SDEN, SNDEN, 0, SNDEN, 0},
};

}  // namespace

KERNEL_TEST(Ieee754Edge, Table) {
  for (const row& r : rows) {
    u32& csr = current->thread.fpu.fcr31;
    csr = r.csr_in;
    u64 got = call(r.o, r.a, r.b, r.c);
    EXPECT_EQ(got, r.want) << r.what << std::hex << " got " << got << " want " << r.want;
    EXPECT_EQ(csr, r.csr_out) << r.what << std::hex << " fcsr " << csr << " want " << r.csr_out;
  }
}

// The packing routine's tininess after rounding, in every rounding mode: a result just
// below the smallest normal that rounds up to it at full precision is not tiny.
KERNEL_TEST(Ieee754Edge, TininessAfterRounding) {
  struct {
    u32 rm;
    u64 a;
    u64 want;
    u32 raised;
  } cases[] = {
      // the largest denormal times (1 + 2^-52) is (1 - 2^-104) 2^-1022: at full precision
      // it rounds to 2^-1022 under RN and RU, and stays tiny under RZ and RD
      {RN, 0x000fffffffffffff, DMIN, I},
      {RU, 0x000fffffffffffff, DMIN, I},
      {RZ, 0x000fffffffffffff, 0x000fffffffffffff, I | U},
      {RD, 0x000fffffffffffff, 0x000fffffffffffff, I | U},
  };
  for (const auto& c : cases) {
    u32& csr = current->thread.fpu.fcr31;
    csr = c.rm;
    u64 got = ieee754dp_mul({c.a}, {0x3ff0000000000001}).bits;
    EXPECT_EQ(got, c.want) << c.rm;
    EXPECT_EQ(csr, c.rm | X(c.raised)) << c.rm;
  }
}
