// Compute-bound kernels for the interpreter benchmark, built twice: for the board's
// processor as a user program (entry __start: bench_main(a0, a1), then the exit system
// call with the result) and for the host as the native reference.
typedef unsigned int u32;

#ifndef KREVO_NATIVE
__asm__(
    "  .set noreorder\n"
    "  .section .text.start, \"ax\"\n"
    "  .globl __start\n"
    "__start:\n"
    "  la $sp, bench_stack + 16384\n"
    "  jal bench_main\n"
    "  nop\n"
    "  move $a0, $v0\n"
    "  li $v0, 4001\n"
    "  syscall\n"
    "  .set reorder\n"
    "  .text\n");
unsigned char bench_stack[16384] __attribute__((aligned(16)));
#endif

#define BUF 16384
static u32 src[BUF / 4], dst[BUF / 4];
static int arr[1024];

// Integer arithmetic: a mixing loop.
static u32 k_int(u32 n) {
  u32 a = 1, b = 2, c = 3;
  for (u32 i = 0; i < n; i++) {
    a = a * 1664525u + 1013904223u;
    b ^= a >> 7;
    c += (b << 3) - (a >> 11) + i;
    b = (b >> 5) | (b << 27);
  }
  return a ^ b ^ c;
}

// Memory copies: word copies of 16 KB.
static u32 k_copy(u32 n) {
  for (u32 i = 0; i < BUF / 4; i++) src[i] = i * 2654435761u;
  u32 sum = 0;
  for (u32 r = 0; r < n; r++) {
    u32* s = r & 1 ? dst : src;
    u32* d = r & 1 ? src : dst;
    for (u32 i = 0; i < BUF / 4; i += 4) {
      d[i] = s[i] + 1;
      d[i + 1] = s[i + 1];
      d[i + 2] = s[i + 2];
      d[i + 3] = s[i + 3];
    }
    sum += d[r % (BUF / 4)];
  }
  return sum;
}

// Branchy code: insertion sort of pseudo-random numbers, and a prime count.
static u32 k_branchy(u32 n) {
  u32 seed = 7, total = 0;
  for (u32 r = 0; r < n; r++) {
    for (int i = 0; i < 256; i++) {
      seed = seed * 1103515245u + 12345u;
      arr[i] = (int)(seed >> 8);
    }
    for (int i = 1; i < 256; i++) {
      int v = arr[i], j = i - 1;
      while (j >= 0 && arr[j] > v) {
        arr[j + 1] = arr[j];
        j--;
      }
      arr[j + 1] = v;
    }
    total += (u32)arr[r & 255];
    for (u32 x = 3; x < 400; x += 2) {
      u32 d = 3;
      while (d * d <= x && x % d) d += 2;
      if (d * d > x) total++;
    }
  }
  return total;
}

// Byte traffic: a bitwise CRC-32.
static u32 k_crc(u32 n) {
  unsigned char* p = (unsigned char*)src;
  for (u32 i = 0; i < 4096; i++) p[i] = (unsigned char)(i * 31 + 7);
  u32 c = 0xFFFFFFFFu;
  for (u32 r = 0; r < n; r++)
    for (u32 i = 0; i < 4096; i++) {
      c ^= p[i];
      for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
  return ~c;
}

#ifdef KREVO_NATIVE
#define bench_main native_bench_main
#endif
u32 bench_main(u32 which, u32 n) {
  switch (which) {
    case 0: return k_int(n);
    case 1: return k_copy(n);
    case 2: return k_branchy(n);
    default: return k_crc(n);
  }
}
