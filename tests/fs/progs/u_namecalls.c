// The name, attribute, status and directory calls as a C library makes them on o32:
// truncate64 and ftruncate64 with their 64-bit length after a padding word, fallocate's
// offset and length as word pairs (words 3 to 6, the last two on the stack), the stat64
// and stat records and getdents64 into the program's own memory. The test checks `ret`
// and the buffers.
#include "o32_syscall.h"

typedef unsigned int u32;

volatile long ret[20];
unsigned char st64[104] __attribute__((aligned(8)));
unsigned char st[144] __attribute__((aligned(8)));
unsigned char dents[256] __attribute__((aligned(8)));
char link_body[16];
long times[4] = {1000, 0, 2000, 0x3ffffffe};  // access 1000 s, modification left as it is

int prog_main(void) {
  ret[0] = syscall7(4039, (long)"d", 0750, 0, 0, 0, 0, 0);                  // mkdir
  ret[1] = syscall7(4290, -100, (long)"d/c", 0x2000 | 0600, 0x105, 0, 0, 0);  // mknodat: 1:5
  ret[2] = syscall7(4083, (long)"d/c", (long)"l", 0, 0, 0, 0, 0);             // symlink
  ret[3] = syscall7(4008, (long)"f", 0644, 0, 0, 0, 0, 0);                    // creat
  ret[4] = syscall7(4211, (long)"f", 0, 0x1000, 1, 0, 0, 0);                  // truncate64 to 4 GB + 4 KB
  ret[5] = syscall7(4212, ret[3], 0, 0x20, 0, 0, 0, 0);                       // ftruncate64 to 32
  ret[6] = syscall7(4320, ret[3], 1, 0x10, 0, 0x30, 0, 0);                    // fallocate keep-size 16+48
  ret[7] = syscall7(4213, (long)"l", (long)st64, 0, 0, 0, 0, 0);              // stat64 through the link
  ret[8] = syscall7(4107, (long)"l", (long)st, 0, 0, 0, 0, 0);                // lstat
  ret[9] = syscall7(4085, (long)"l", (long)link_body, sizeof(link_body), 0, 0, 0, 0);  // readlink
  ret[10] = syscall7(4316, -100, (long)"f", (long)times, 0, 0, 0, 0);         // utimensat
  ret[11] = syscall7(4015, (long)"f", 04711, 0, 0, 0, 0, 0);                  // chmod
  ret[12] = syscall7(4300, -100, (long)"f", 8, 0, 0, 0, 0);                   // faccessat with a bad mode
  ret[13] = syscall7(4038, (long)"f", (long)"d/g", 0, 0, 0, 0, 0);            // rename
  long dfd = syscall7(4005, (long)"d", 0x10000, 0, 0, 0, 0, 0);               // open O_DIRECTORY
  ret[14] = syscall7(4219, dfd, (long)dents, sizeof(dents), 0, 0, 0, 0);      // getdents64
  ret[15] = syscall7(4010, (long)"l", 0, 0, 0, 0, 0, 0);                      // unlink
  ret[16] = syscall7(4040, (long)"d", 0, 0, 0, 0, 0, 0);                      // rmdir: not empty
  ret[17] = syscall7(4012, (long)"d", 0, 0, 0, 0, 0, 0);                      // chdir
  ret[18] = syscall7(4018, 0, 0, 0, 0, 0, 0, 0);                              // the oldest stat: gone
  ret[19] = syscall7(4006, dfd, 0, 0, 0, 0, 0, 0);                            // close
  syscall7(4006, ret[3], 0, 0, 0, 0, 0, 0);
  return 0;
}
