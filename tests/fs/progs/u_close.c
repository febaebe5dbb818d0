// Closes the descriptor in `fd`, then reads a byte through `other` so that the test sees
// what ran between the two calls.
volatile int fd, other;
volatile long close_ret, read_ret;
volatile char byte;

static long syscall3(long nr, long a, long b, long c) {
  register long v0 __asm__("$2") = nr;
  register long a0 __asm__("$4") = a;
  register long a1 __asm__("$5") = b;
  register long a2 __asm__("$6") = c;
  register long a3 __asm__("$7");
  __asm__ volatile("syscall"
                   : "+r"(v0), "+r"(a0), "+r"(a1), "+r"(a2), "=r"(a3)
                   :
                   : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "hi", "lo",
                     "memory");
  return a3 ? -v0 : v0;
}

int prog_main(void) {
  close_ret = syscall3(4006, fd, 0, 0);
  read_ret = syscall3(4003, other, (long)&byte, 1);
  return 0;
}
