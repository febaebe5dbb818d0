// Touches memory as the test asks (mode, at, value) and records what it saw; a signal
// handler records the signal, its code and address, then ends the run with a break
// (in mode 6 it gives the page write access back and returns instead, once).
#include "../../fs/progs/o32_syscall.h"

volatile long mode, at, value;
volatile long seen[4];
volatile long sig[4];  // entries, number, code, address

enum { PROT_READ = 1, PROT_WRITE = 2, MAP_PRIVATE = 0x002, MAP_FIXED = 0x010, MAP_ANONYMOUS = 0x800 };

static long mprotect(long addr, long len, long prot) { return syscall7(4125, addr, len, prot, 0, 0, 0, 0); }

void on_signal(int nr, int* info, void* uc) {
  (void)uc;
  sig[0]++;
  sig[1] = info[0];
  sig[2] = info[1];
  sig[3] = info[3];
  if (mode == 6 && sig[0] == 1) {
    seen[2] = mprotect(at, 4096, PROT_READ | PROT_WRITE);
    return;  // the store runs again, now allowed
  }
  __asm__ volatile("break 2");
}

int prog_main(void) {
  volatile long* p = (volatile long*)at;
  switch (mode) {
    case 0:  // read
      seen[0] = p[0];
      break;
    case 1:  // write
      p[0] = value;
      break;
    case 2:  // read, then write the next word, then read both
      seen[0] = p[0];
      p[1] = value;
      seen[1] = p[1];
      seen[2] = p[0];
      break;
    case 3:  // call code at the address
      ((void (*)(void))at)();
      break;
    case 4:  // write each page of `value` pages from at
      for (long i = 0; i < value; i++) p[i * 1024] = i;
      break;
    case 5:  // read each page of `value` pages from at
      for (long i = 0; i < value; i++) seen[0] += p[i * 1024];
      break;
    case 6:  // map a page writable, write it, make it read-only, write again
      seen[0] = syscall7(4210, at, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1, 0, 0);
      p[0] = value;
      seen[1] = mprotect(at, 4096, PROT_READ);
      p[1] = value + 1;  // refused until the handler gives write access back
      seen[3] = p[0] + p[1];
      break;
  }
  return 0;
}
