// Floating-point computations run both by the board (a user program whose FP instructions
// the kernel emulates) and natively (linked into the test, on the host's SSE2 unit), whose
// results and exception flags must agree bit for bit: the four operations, square roots,
// conversions between the formats and to and from integers, compares and the branches on
// them, each with the flags it raised, in the rounding mode `fp_rounding` (the FCSR
// encoding: 0 nearest, 1 toward zero, 2 up, 3 down). prog_main fills `results`.
#ifdef KREVO_NATIVE
#include <fenv.h>
#define results fp_native_results
#define nresults fp_native_nresults
#define fp_rounding fp_native_rounding
#define prog_main fp_native_main
#endif

typedef unsigned int u32;
typedef unsigned long long u64;

#define NRESULTS 16384
u32 results[NRESULTS];
u32 nresults;
volatile u32 fp_rounding;

static void put(u32 v) {
  if (nresults < NRESULTS) results[nresults++] = v;
}

// Rounding mode and flags: FCSR on the board, the host's floating-point environment
// natively. The flags come back in FCSR's places (bits 6..2).
#ifdef KREVO_NATIVE
static void fp_start(void) {
  static const int modes[4] = {FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};
  fesetround(modes[fp_rounding & 3]);
  feclearexcept(FE_ALL_EXCEPT);
}
static u32 fp_flags(void) {
  int e = fetestexcept(FE_ALL_EXCEPT);
  return ((e & FE_INEXACT) ? 0x04 : 0) | ((e & FE_UNDERFLOW) ? 0x08 : 0) |
         ((e & FE_OVERFLOW) ? 0x10 : 0) | ((e & FE_DIVBYZERO) ? 0x20 : 0) |
         ((e & FE_INVALID) ? 0x40 : 0);
}
#else
static void fp_start(void) {
  u32 v = fp_rounding & 3;
  __asm__ volatile("ctc1 %0, $31" : : "r"(v) : "memory");
}
static u32 fp_flags(void) {
  u32 v;
  __asm__ volatile("cfc1 %0, $31" : "=r"(v) : : "memory");
  return v & 0x7C;
}
#endif

static volatile double dv[] = {
    1.0, -2.5, 0.1, 3.0, -0.0, 1.0 / 3.0, 1.7976931348623157e308, 2.2250738585072014e-308,
    4.9406564584124654e-324, 1.0e16, 123456.789, -7.25e-300, 0.5, 4503599627370497.0,
};
static volatile float fv[] = {
    1.0f, -2.5f, 0.1f, 3.0f, -0.0f, 3.4028235e38f, 1.17549435e-38f, 1.4e-45f, 16777217.0f,
    -123.456f, 0.333333343f,
};
static volatile int iv[] = {0, 1, -1, 7, 2147483647, -2147483647 - 1, 16777217, -100000000};

#define N(a) (sizeof(a) / sizeof((a)[0]))

static volatile double dsink;
static volatile float fsink;
static volatile int isink;

static void put_d(double d) {
  union {
    double d;
    u64 u;
  } x = {d};
  // NaNs differ by design (which one comes back): only that it is one counts.
  if (d != d) x.u = 0x7FF00000DEADull;
  put((u32)x.u);
  put((u32)(x.u >> 32));
}
static void put_f(float f) {
  union {
    float f;
    u32 u;
  } x = {f};
  if (f != f) x.u = 0x7F80DEADu;
  put(x.u);
}

// One operation between fp_start and fp_flags: its result and its flags.
#define OP_D(expr)        \
  do {                    \
    fp_start();           \
    dsink = (expr);       \
    u32 fl = fp_flags();  \
    put_d(dsink);         \
    put(fl);              \
  } while (0)
#define OP_F(expr)        \
  do {                    \
    fp_start();           \
    fsink = (expr);       \
    u32 fl = fp_flags();  \
    put_f(fsink);         \
    put(fl);              \
  } while (0)
#define OP_I(expr)        \
  do {                    \
    fp_start();           \
    isink = (expr);       \
    u32 fl = fp_flags();  \
    put((u32)isink);      \
    put(fl);              \
  } while (0)

// A conversion to int only of values in range (the out-of-range results differ by design).
static int in_int_range(double d) { return d > -2147483649.0 && d < 2147483648.0; }

int prog_main(void) {
  nresults = 0;
  for (u32 i = 0; i < N(dv); i++) {
    for (u32 j = 0; j < N(dv); j++) {
      OP_D(dv[i] + dv[j]);
      OP_D(dv[i] - dv[j]);
      OP_D(dv[i] * dv[j]);
      OP_D(dv[i] / dv[j]);
      // Compares and the branches on them.
      fp_start();
      u32 rel = (dv[i] < dv[j] ? 1 : 0) | (dv[i] == dv[j] ? 2 : 0) | (dv[i] <= dv[j] ? 4 : 0) |
                (dv[i] > dv[j] ? 8 : 0);
      put(rel);
      put(fp_flags());
    }
    OP_D(__builtin_sqrt(dv[i] < 0 ? -dv[i] : dv[i]));
    OP_D(__builtin_sqrt(dv[i]));
    OP_F((float)dv[i]);
    if (in_int_range(dv[i])) OP_I((int)dv[i]);
    OP_D(-dv[i]);
  }
  for (u32 i = 0; i < N(fv); i++) {
    for (u32 j = 0; j < N(fv); j++) {
      OP_F(fv[i] + fv[j]);
      OP_F(fv[i] - fv[j]);
      OP_F(fv[i] * fv[j]);
      OP_F(fv[i] / fv[j]);
      fp_start();
      put((fv[i] < fv[j] ? 1 : 0) | (fv[i] == fv[j] ? 2 : 0) | (fv[i] >= fv[j] ? 4 : 0));
      put(fp_flags());
    }
    OP_F(__builtin_sqrtf(fv[i] < 0 ? -fv[i] : fv[i]));
    OP_D((double)fv[i]);
    if (in_int_range(fv[i])) OP_I((int)fv[i]);
  }
  for (u32 i = 0; i < N(iv); i++) {
    OP_D((double)iv[i]);
    OP_F((float)iv[i]);
    OP_D((double)iv[i] * 0.5 + 0.25);
  }
  // A mixed run: a loop of dependent operations, summed.
  fp_start();
  double acc = 0.0;
  for (int k = 1; k <= 200; k++) acc = acc * 0.999 + dv[k % N(dv) == 6 ? 0 : k % N(dv)] / (double)k;
  dsink = acc;
  put(fp_flags());
  put_d(dsink);
  return (int)nresults;
}
