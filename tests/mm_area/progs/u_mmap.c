// Calls mmap (4090) and mmap2 (4210) with good and bad arguments, keeps each result in
// r[], and touches what it got: the test reads r[] and the words written.
volatile long r[12];
volatile long fd;
volatile long seen[3];

static long sys6(long nr, long a, long b, long c, long d, long e, long f) {
  register long v0 __asm__("$2") = nr;
  register long a0 __asm__("$4") = a;
  register long a1 __asm__("$5") = b;
  register long a2 __asm__("$6") = c;
  register long a3 __asm__("$7") = d;
  // The fifth and sixth arguments go on the stack, above the four argument slots.
  __asm__ volatile(
      "addiu $sp, $sp, -32\n\t"
      "sw %5, 16($sp)\n\t"
      "sw %6, 20($sp)\n\t"
      "syscall\n\t"
      "addiu $sp, $sp, 32"
      : "+r"(v0), "+r"(a0), "+r"(a1), "+r"(a2), "+r"(a3)
      : "r"(e), "r"(f)
      : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "hi", "lo", "memory");
  return a3 ? -v0 : v0;
}

enum { MMAP = 4090, MMAP2 = 4210 };
enum { R = 1, W = 2, PRIVATE = 2, FIXED = 0x10, ANON = 0x800, HUGE = 0x80000 };

int prog_main(void) {
  r[0] = sys6(MMAP, 0, 8192, R | W, PRIVATE | ANON, -1, 0);
  if (r[0] > 0) {
    volatile long* p = (volatile long*)r[0];
    p[0] = 0x1234;
    p[2047] = 0x5678;  // the last word of the second page
    seen[0] = p[0] + p[2047];
  }
  r[1] = sys6(MMAP, 0, 0, R, PRIVATE | ANON, -1, 0);          // no length
  r[2] = sys6(MMAP, 0, 4096, R, PRIVATE | ANON, -1, 100);     // a byte offset not page aligned
  r[3] = sys6(MMAP2, 0, 4096, R, PRIVATE, fd, 3);             // a file at page offset 3
  r[4] = sys6(MMAP2, 0, 4096, R, PRIVATE, 99, 0);             // no such descriptor
  r[5] = sys6(MMAP, r[0], 4096, R, PRIVATE | ANON | FIXED, -1, 0);  // over an area
  r[6] = sys6(MMAP, 0, 4096, R, ANON, -1, 0);                 // no mapping type
  r[7] = sys6(MMAP, 0x100000, 4096, R | W, PRIVATE | ANON | FIXED, -1, 0);
  if (r[7] == 0x100000) {
    *(volatile long*)0x100ffc = 77;
    seen[1] = *(volatile long*)0x100ffc;
  }
  r[8] = sys6(MMAP, 0, 4096, R, PRIVATE | ANON | HUGE, -1, 0);
  r[9] = sys6(MMAP2, 0, 4096, R | W, PRIVATE | ANON, -1, 0x7FFFFFFF);  // anonymous: the offset is unused
  r[10] = sys6(MMAP, 0, 0xFFFFF001, R, PRIVATE | ANON, -1, 0);         // wraps when rounded
  return 0;
}
