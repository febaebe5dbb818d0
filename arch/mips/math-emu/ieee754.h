// The IEEE 754 library of the floating-point emulator: single and double operations on
// raw bit patterns, in integer arithmetic only. Every operation reads the current task's
// FCSR word (rounding mode, enables, NaN and ABS modes, flush) and reports its exceptions
// only through that word's cause and flag fields; nothing here traps or signals. The
// caller makes the task's FCSR current before a call and reads the cause field after it.
//
// The files of this directory are built so that the compiler cannot use floating-point
// registers (see rules.cmake): no host floating point may reach them.
#pragma once
#include <krevo/types.h>
#include "asm/cpu-info.h"  // FPU_CSR_NAN2008, FPU_CSR_ABS2008

namespace krevo {

// A single value as its 32-bit pattern, a double value as its 64-bit pattern. Distinct
// types, so that a value is never taken for an integer of a conversion or for the other
// format.
struct ieee754sp {
  u32 bits;
  friend constexpr bool operator==(ieee754sp, ieee754sp) = default;
};
struct ieee754dp {
  u64 bits;
  friend constexpr bool operator==(ieee754dp, ieee754dp) = default;
};
static_assert(sizeof(ieee754sp) == 4 && sizeof(ieee754dp) == 8);

// FCSR fields the library reads and writes.
constexpr u32 FPU_CSR_RM = 0x00000003;        // rounding mode, bits 1-0
constexpr u32 FPU_CSR_FLAG_SHIFT = 2;         // sticky flags, bits 6-2
constexpr u32 FPU_CSR_ENABLE_SHIFT = 7;       // enables, bits 11-7
constexpr u32 FPU_CSR_CAUSE_SHIFT = 12;       // cause, bits 17-12
constexpr u32 FPU_CSR_ALL_F = 0x1Fu << FPU_CSR_FLAG_SHIFT;
constexpr u32 FPU_CSR_ALL_E = 0x1Fu << FPU_CSR_ENABLE_SHIFT;
constexpr u32 FPU_CSR_ALL_X = 0x3Fu << FPU_CSR_CAUSE_SHIFT;  // with unimplemented (bit 17)
constexpr u32 FPU_CSR_FS = 0x01000000;        // flush denormal operands to zero

// Rounding modes (the RM field).
constexpr u32 IEEE754_RN = 0;  // to nearest, ties to even
constexpr u32 IEEE754_RZ = 1;  // toward zero
constexpr u32 IEEE754_RU = 2;  // toward plus infinity
constexpr u32 IEEE754_RD = 3;  // toward minus infinity

// The five exceptions, in the bit order shared by the flag, enable and cause fields
// (shift by the field's shift to place them).
constexpr u32 IEEE754_INEXACT = 0x01;
constexpr u32 IEEE754_UNDERFLOW = 0x02;
constexpr u32 IEEE754_OVERFLOW = 0x04;
constexpr u32 IEEE754_ZERO_DIVIDE = 0x08;
constexpr u32 IEEE754_INVALID_OPERATION = 0x10;

// Operand class numbers (`ieee754sp_class`, `ieee754dp_class`).
constexpr int IEEE754_CLASS_NORM = 0;
constexpr int IEEE754_CLASS_ZERO = 1;
constexpr int IEEE754_CLASS_DNORM = 2;
constexpr int IEEE754_CLASS_INF = 3;
constexpr int IEEE754_CLASS_SNAN = 4;
constexpr int IEEE754_CLASS_QNAN = 5;

// Class mask bits (`ieee754sp_2008class`, `ieee754dp_2008class`): exactly one is set.
constexpr int IEEE754_2008CLASS_SNAN = 0x001;
constexpr int IEEE754_2008CLASS_QNAN = 0x002;
constexpr int IEEE754_2008CLASS_NINF = 0x004;
constexpr int IEEE754_2008CLASS_NNORM = 0x008;
constexpr int IEEE754_2008CLASS_NDNORM = 0x010;
constexpr int IEEE754_2008CLASS_NZERO = 0x020;
constexpr int IEEE754_2008CLASS_PINF = 0x040;
constexpr int IEEE754_2008CLASS_PNORM = 0x080;
constexpr int IEEE754_2008CLASS_PDNORM = 0x100;
constexpr int IEEE754_2008CLASS_PZERO = 0x200;

// Comparison predicate mask bits (`ieee754sp_cmp`, `ieee754dp_cmp`).
constexpr int IEEE754_CLT = 0x01;  // less than
constexpr int IEEE754_CEQ = 0x02;  // equal
constexpr int IEEE754_CGT = 0x04;  // greater than
constexpr int IEEE754_CUN = 0x08;  // unordered

// The current task's FCSR word, which the library reads and writes.
u32& ieee754_csr();

// A view of an FCSR word (the current task's unless another is named) with the fields
// the library uses. Each operation takes one at its start and works through it.
class ieee754_fcsr {
 public:
  ieee754_fcsr() : w_(&ieee754_csr()) {}
  explicit ieee754_fcsr(u32& word) : w_(&word) {}
  u32& word() const { return *w_; }
  u32 rm() const { return *w_ & FPU_CSR_RM; }
  void set_rm(u32 rm) const { *w_ = (*w_ & ~FPU_CSR_RM) | (rm & FPU_CSR_RM); }
  bool nan2008() const { return *w_ & FPU_CSR_NAN2008; }
  bool abs2008() const { return *w_ & FPU_CSR_ABS2008; }
  bool fs() const { return *w_ & FPU_CSR_FS; }
  // Whether the enable bits of the exception mask are set.
  bool enabled(u32 mask) const { return *w_ & (mask << FPU_CSR_ENABLE_SHIFT); }
  // The cause field as an exception mask (the five exception bits above).
  u32 cause() const { return (*w_ >> FPU_CSR_CAUSE_SHIFT) & 0x1F; }
  // Clears the whole cause field (bits 17-12).
  void clearcx() const { *w_ &= ~FPU_CSR_ALL_X; }
  // Raises exceptions: sets their cause and flag bits.
  void setcx(u32 mask) const { *w_ |= (mask << FPU_CSR_CAUSE_SHIFT) | (mask << FPU_CSR_FLAG_SHIFT); }

 private:
  u32* w_;
};

inline u32 ieee754_csr_rm() { return ieee754_fcsr().rm(); }
inline bool ieee754_csr_nan2008() { return ieee754_fcsr().nan2008(); }
inline u32 ieee754_getcx() { return ieee754_fcsr().cause(); }
inline void ieee754_clearcx() { ieee754_fcsr().clearcx(); }
inline void ieee754_setcx(u32 mask) { ieee754_fcsr().setcx(mask); }

// The special values, read-only: +0, -0, +1, -1, +10, -10, +infinity, -infinity, the
// default quiet NaN (legacy, 2008), +/- largest finite, +/- smallest normal, +/- smallest
// denormal. A signed entry is the positive one's index plus the sign.
extern const u32 __ieee754sp_spcvals[16];
extern const u64 __ieee754dp_spcvals[16];

// Single operations.
ieee754sp ieee754sp_add(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_sub(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_mul(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_div(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_sqrt(ieee754sp x);
ieee754sp ieee754sp_maddf(ieee754sp z, ieee754sp x, ieee754sp y);  // z + x * y
ieee754sp ieee754sp_msubf(ieee754sp z, ieee754sp x, ieee754sp y);  // z - x * y
// 1 when the relation of x to y is one of the IEEE754_C* relations in cmp, else 0; sig
// nonzero makes quiet NaNs signal too.
int ieee754sp_cmp(ieee754sp x, ieee754sp y, int cmp, int sig);
ieee754sp ieee754sp_fint(int x);
ieee754sp ieee754sp_flong(s64 x);
ieee754sp ieee754sp_fdp(ieee754dp x);
int ieee754sp_tint(ieee754sp x);
s64 ieee754sp_tlong(ieee754sp x);
ieee754sp ieee754sp_fmin(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_fmax(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_fmina(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_fmaxa(ieee754sp x, ieee754sp y);
int ieee754sp_2008class(ieee754sp x);
ieee754sp ieee754sp_neg(ieee754sp x);
ieee754sp ieee754sp_abs(ieee754sp x);
int ieee754sp_class(ieee754sp x);

// Double operations.
ieee754dp ieee754dp_add(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_sub(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_mul(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_div(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_sqrt(ieee754dp x);
ieee754dp ieee754dp_maddf(ieee754dp z, ieee754dp x, ieee754dp y);  // z + x * y
ieee754dp ieee754dp_msubf(ieee754dp z, ieee754dp x, ieee754dp y);  // z - x * y
int ieee754dp_cmp(ieee754dp x, ieee754dp y, int cmp, int sig);
ieee754dp ieee754dp_fint(int x);
ieee754dp ieee754dp_flong(s64 x);
ieee754dp ieee754dp_fsp(ieee754sp x);
int ieee754dp_tint(ieee754dp x);
s64 ieee754dp_tlong(ieee754dp x);
ieee754dp ieee754dp_fmin(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_fmax(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_fmina(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_fmaxa(ieee754dp x, ieee754dp y);
int ieee754dp_2008class(ieee754dp x);
ieee754dp ieee754dp_neg(ieee754dp x);
ieee754dp ieee754dp_abs(ieee754dp x);
int ieee754dp_class(ieee754dp x);

}  // namespace krevo
