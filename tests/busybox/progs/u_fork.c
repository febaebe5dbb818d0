// Forks, and each side changes its copies of a global, the stack and the heap after the
// fork; each checks that it sees only its own changes. The child exits with 42, or with
// 10 + a bit per copy it saw unchanged from before the fork (1 global, 2 stack, 4 heap);
// the parent exits with 0 when the wait, the child's code and its own copies agree, 150 +
// the child's code or 200 + its signal when the child found otherwise, 100-104 else.
typedef unsigned int u32;

#include "../../fs/progs/o32_syscall.h"

static long syscall4(long nr, long a, long b, long c, long d) { return syscall7(nr, a, b, c, d, 0, 0, 0); }

enum { kWords = 2048 };  // two pages of each kind
volatile u32 global[kWords];

static int check(volatile u32* a, u32 base) {
  for (int i = 0; i < kWords; i++)
    if (a[i] != base + (u32)i) return 0;
  return 1;
}
static void fill(volatile u32* a, u32 base) {
  for (int i = 0; i < kWords; i++) a[i] = base + (u32)i;
}

int prog_main(int argc, char** argv) {
  volatile u32 local[kWords];
  volatile u32* heap = (volatile u32*)syscall4(4090, 0, kWords * 4, 3, 0x802);  // mmap: private, anonymous
  if ((long)heap < 0 && (long)heap > -4096) return 100;
  fill(global, 0x1000);
  fill(local, 0x2000);
  fill(heap, 0x3000);
  long pid = syscall4(4002, 0, 0, 0, 0);  // fork
  if (pid < 0) return 101;
  if (pid == 0) {
    int seen = check(global, 0x1000) + 2 * check(local, 0x2000) + 4 * check(heap, 0x3000);
    fill(global, 0x4000);
    fill(local, 0x5000);
    fill(heap, 0x6000);
    int own = check(global, 0x4000) && check(local, 0x5000) && check(heap, 0x6000);
    return seen == 7 && own ? 42 : 10 + seen;
  }
  fill(global, 0x7000);
  fill(local, 0x8000);
  fill(heap, 0x9000);
  int status = 0;
  long w = syscall4(4114, pid, (long)&status, 0, 0);  // wait4
  if (w != pid) return 102;
  if (status != 42 << 8) return (status & 0x7F) ? 200 + (status & 0x7F) : 150 + ((status >> 8) & 0x3F);
  if (!(check(global, 0x7000) && check(local, 0x8000) && check(heap, 0x9000))) return 104;
  return 0;
}
