// splice, tee and vmsplice as a C library calls them on o32: splice's six argument words
// (the last two in the caller's argument area), tee, and vmsplice copying a pipe out into
// the program's memory. The test reads the results from `box`.
struct iov {
  void* base;
  unsigned long len;
};

struct mailbox {
  int a[2], b[2], c[2];
  long write_ret, splice_ret, tee_ret, vms_out_ret, read_ret;
  char out[32];
  char got[32];
};

volatile struct mailbox box;

#include "o32_syscall.h"

int prog_main(void) {
  struct iov v;
  syscall7(4328, (long)box.a, 0x80, 0, 0, 0, 0, 0);
  syscall7(4328, (long)box.b, 0x80, 0, 0, 0, 0, 0);
  syscall7(4328, (long)box.c, 0x80, 0, 0, 0, 0, 0);
  box.write_ret = syscall7(4004, box.a[1], (long)"hello world", 11, 0, 0, 0, 0);
  // splice(a, NULL, b, NULL, 5, SPLICE_F_NONBLOCK)
  box.splice_ret = syscall7(4304, box.a[0], 0, box.b[1], 0, 5, 2, 0);
  // tee(a, c, 100, 0): the 6 bytes left in a, which a keeps
  box.tee_ret = syscall7(4306, box.a[0], box.c[1], 100, 0, 0, 0, 0);
  // vmsplice out of b: the 5 spliced bytes into the mailbox
  v.base = (void*)box.out;
  v.len = sizeof(box.out);
  box.vms_out_ret = syscall7(4307, box.b[0], (long)&v, 1, 2, 0, 0, 0);
  box.read_ret = syscall7(4003, box.c[0], (long)box.got, sizeof(box.got), 0, 0, 0, 0);
  return 0;
}
