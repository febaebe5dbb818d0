// The open calls as a C library makes them on o32, with the flag values spelled out:
// open, openat relative to the working directory, creat, an unnamed file, and the
// refusals of a bad unnamed-file request, a non-directory and an existing name. The test
// reads `ret` back.
volatile long ret[8];

static long call4(long nr, long a, long b, long c, long d) {
  register long v0 __asm__("$2") = nr;
  register long a0 __asm__("$4") = a;
  register long a1 __asm__("$5") = b;
  register long a2 __asm__("$6") = c;
  register long a3 __asm__("$7") = d;
  __asm__ volatile("syscall"
                   : "+r"(v0), "+r"(a0), "+r"(a1), "+r"(a2), "+r"(a3)
                   :
                   : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "hi", "lo",
                     "memory");
  return a3 ? -v0 : v0;
}

int prog_main(void) {
  ret[0] = call4(4005, (long)"dir/file", 0x80000, 0, 0);               // O_RDONLY | O_CLOEXEC
  ret[1] = call4(4288, -100, (long)"dir/made", 0x501, 0640);          // O_WRONLY | O_CREAT | O_EXCL
  ret[2] = call4(4008, (long)"dir/c", 0600, 0, 0);                    // creat
  ret[3] = call4(4005, (long)"dir", 0x410002, 0600, 0);               // O_TMPFILE | O_RDWR
  ret[4] = call4(4005, (long)"dir", 0x400002, 0600, 0);               // the bit without O_DIRECTORY
  ret[5] = call4(4005, (long)"dir/file", 0x10000, 0, 0);              // O_DIRECTORY
  ret[6] = call4(4288, -100, (long)"dir/made", 0x502, 0600);          // O_RDWR | O_CREAT | O_EXCL
  ret[7] = call4(4006, ret[2], 0, 0, 0);                              // close
  return 0;
}
