// Pipes, poll, select and event counters as a C library calls them on o32: pipe answers
// the read end in v0 and the write end in v1; pipe2 stores both; poll records are 8 bytes;
// select's five words end in the caller's argument area; an event counter moves 8-byte
// values. The test reads the results from `box`.
typedef unsigned int u32;
typedef unsigned long long u64;

struct pollrec {
  int fd;
  short events, revents;
};

struct mailbox {
  long pipe_r, pipe_w, pipe2_ret;
  int fds[2];
  long write_ret, poll_ret, select_ret, read_ret, efd, efd_write_ret, efd_read_ret;
  struct pollrec recs[2];
  u32 rset;
  struct {
    long sec, usec;
  } tv;
  char buf[8];
  u64 value;
};

volatile struct mailbox box;

#include "o32_syscall.h"

static long pipe_call(long* second) {
  register long v0 __asm__("$2") = 4042;
  register long v1 __asm__("$3");
  register long a3 __asm__("$7");
  __asm__ volatile("syscall"
                   : "+r"(v0), "=r"(v1), "=r"(a3)
                   :
                   : "$1", "$4", "$5", "$6", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25",
                     "hi", "lo", "memory");
  *second = v1;
  return a3 ? -v0 : v0;
}

int prog_main(void) {
  long w;
  box.pipe_r = pipe_call(&w);
  box.pipe_w = w;
  box.pipe2_ret = syscall7(4328, (long)box.fds, 0x80, 0, 0, 0, 0, 0);
  box.write_ret = syscall7(4004, box.fds[1], (long)"pipe", 4, 0, 0, 0, 0);
  box.recs[0].fd = box.fds[0];
  box.recs[0].events = 1;   // POLLIN
  box.recs[1].fd = box.fds[1];
  box.recs[1].events = 4;   // POLLOUT
  box.poll_ret = syscall7(4188, (long)box.recs, 2, 0, 0, 0, 0, 0);
  box.rset = 1u << box.fds[0];
  box.tv.sec = 5;
  box.tv.usec = 0;
  box.select_ret = syscall7(4142, box.fds[0] + 1, (long)&box.rset, 0, 0, (long)&box.tv, 0, 0);
  box.read_ret = syscall7(4003, box.fds[0], (long)box.buf, 8, 0, 0, 0, 0);
  box.efd = syscall7(4325, 7, 0x80, 0, 0, 0, 0, 0);  // EFD_NONBLOCK
  box.value = 5;
  box.efd_write_ret = syscall7(4004, box.efd, (long)&box.value, 8, 0, 0, 0, 0);
  box.efd_read_ret = syscall7(4003, box.efd, (long)&box.value, 8, 0, 0, 0, 0);
  return 3;
}
