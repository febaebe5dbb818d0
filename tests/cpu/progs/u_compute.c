// Computations run both by the interpreter (as a user program) and natively (linked
// into the test), whose results must agree: integer arithmetic, 64-bit products and
// shifts, byte and halfword memory traffic, unaligned copies, branchy searches and
// sorting. prog_main fills `results`.
#ifdef KREVO_NATIVE
#define results native_results
#define prog_main native_prog_main
#endif
typedef unsigned int u32;
typedef unsigned long long u64;
typedef int s32;

#define NRESULTS 64
u32 results[NRESULTS];

static u32 seed = 12345;
static u32 rnd(void) {
  seed = seed * 1103515245u + 12345u;
  return seed ^ (seed >> 16);
}

static u32 crc32(const unsigned char* p, u32 n) {
  u32 c = 0xFFFFFFFFu;
  for (u32 i = 0; i < n; i++) {
    c ^= p[i];
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

static void sort(s32* a, int n) {
  for (int i = 1; i < n; i++) {
    s32 v = a[i];
    int j = i - 1;
    while (j >= 0 && a[j] > v) {
      a[j + 1] = a[j];
      j--;
    }
    a[j + 1] = v;
  }
}

static u32 mix64(u64 x, u32 s) {
  u64 y = x * 0x9E3779B97F4A7C15ull;
  y ^= y >> (s & 63);
  y += (u64)(s32)s * (u64)(s32)(u32)(x >> 7);
  return (u32)y ^ (u32)(y >> 32);
}

static unsigned char buf[600];
static unsigned char dst[600];
static s32 arr[200];
static short hw[64];

u32 prog_main(void) {
  int r = 0;
  seed = 12345;
  for (int i = 0; i < 600; i++) buf[i] = (unsigned char)rnd();
  results[r++] = crc32(buf, 600);
  // Unaligned copies and compares (byte loops and word loops at odd offsets).
  for (int off = 0; off < 4; off++) {
    for (int i = 0; i < 500; i++) dst[i + off] = buf[i + 3];
    results[r++] = crc32(dst, 520);
  }
  for (int i = 0; i < 200; i++) arr[i] = (s32)rnd() >> (i & 7);
  sort(arr, 200);
  results[r++] = (u32)arr[0];
  results[r++] = (u32)arr[199];
  results[r++] = crc32((const unsigned char*)arr, sizeof arr);
  u32 acc = 0;
  for (int i = 0; i < 64; i++) {
    u32 a = rnd(), b = rnd() | 1;
    acc += a / b + a % b;
    acc ^= (u32)((s32)a / (s32)b) + (u32)((s32)a % (s32)b);
    acc += (a << (b & 31)) | (a >> ((b + 7) & 31));
    acc ^= (u32)((s32)a >> (b & 31));
    acc += mix64(((u64)a << 32) | b, i);
  }
  results[r++] = acc;
  for (int i = 0; i < 64; i++) hw[i] = (short)(rnd() & 0xFFFF);
  s32 hs = 0;
  for (int i = 0; i < 64; i++) hs += hw[i] * (i - 32);
  results[r++] = (u32)hs;
  // Branchy: count primes below 2000.
  u32 primes = 0;
  for (u32 n = 2; n < 2000; n++) {
    u32 d = 2;
    for (; d * d <= n; d++)
      if (n % d == 0) break;
    if (d * d > n) primes++;
  }
  results[r++] = primes;
  // Bit counting and leading zeros.
  u32 bits = 0;
  for (int i = 0; i < 64; i++) {
    u32 v = rnd();
    bits += (u32)__builtin_popcount(v) + (u32)(v ? __builtin_clz(v) : 32);
  }
  results[r++] = bits;
  return (u32)r;
}
