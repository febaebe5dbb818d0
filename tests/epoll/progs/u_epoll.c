// An epoll set as a C library drives it on o32: epoll_create1 with EPOLL_CLOEXEC, a pipe
// watched level-triggered, epoll_wait and epoll_pwait (whose mask and mask size travel in
// the caller's argument area), and the size errors. The test reads `box`.
typedef unsigned int u32;
typedef unsigned long long u64;

struct event {
  u32 events;
  u32 pad;
  u64 data;
};

struct mailbox {
  long ep, pipe_ret, write_ret, ctl_ret, wait_ret, pwait_ret, bad_size_ret, create0_ret;
  int fds[2];
  u32 mask[4];
  struct event in;
  struct event out[2];
};

volatile struct mailbox box;

#include "../../fs/progs/o32_syscall.h"

int prog_main(void) {
  box.ep = syscall7(4326, 0x80000, 0, 0, 0, 0, 0, 0);
  box.pipe_ret = syscall7(4328, (long)box.fds, 0x80, 0, 0, 0, 0, 0);
  box.write_ret = syscall7(4004, box.fds[1], (long)"e", 1, 0, 0, 0, 0);
  box.in.events = 1;  // EPOLLIN
  box.in.data = 0x1122334455667788ull;
  box.ctl_ret = syscall7(4249, box.ep, 1, box.fds[0], (long)&box.in, 0, 0, 0);
  for (int i = 0; i < 2; i++) {
    box.out[i].events = 0xAAAAAAAAu;
    box.out[i].pad = 0xAAAAAAAAu;
    box.out[i].data = 0;
  }
  box.wait_ret = syscall7(4250, box.ep, (long)&box.out[0], 2, 0, 0, 0, 0);
  box.pwait_ret = syscall7(4313, box.ep, (long)&box.out[1], 1, 0, (long)box.mask, 16, 0);
  box.bad_size_ret = syscall7(4313, box.ep, (long)&box.out[1], 1, 0, (long)box.mask, 8, 0);
  box.create0_ret = syscall7(4248, 0, 0, 0, 0, 0, 0, 0);
  return 3;
}
