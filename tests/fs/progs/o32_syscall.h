// The o32 system-call convention for the file tests' programs.
#pragma once

// A call with up to seven argument words: the first four in a0-a3, the rest in the
// caller's outgoing argument area at 16, 20 and 24 bytes above the stack pointer. The
// result, or -errno when a3 comes back set.
static long syscall7(long nr, long a, long b, long c, long d, long e, long f, long g) {
  register long v0 __asm__("$2") = nr;
  register long a0 __asm__("$4") = a;
  register long a1 __asm__("$5") = b;
  register long a2 __asm__("$6") = c;
  register long a3 __asm__("$7") = d;
  __asm__ volatile(
      "addiu $sp, $sp, -32\n\t"
      "sw %5, 16($sp)\n\t"
      "sw %6, 20($sp)\n\t"
      "sw %7, 24($sp)\n\t"
      "syscall\n\t"
      "addiu $sp, $sp, 32"
      : "+r"(v0), "+r"(a0), "+r"(a1), "+r"(a2), "+r"(a3)
      : "r"(e), "r"(f), "r"(g)
      : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "hi", "lo", "memory");
  return a3 ? -v0 : v0;
}
