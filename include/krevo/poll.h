// Poll: the event bits of the MIPS port and the table a poll operation registers its
// wait queues with.
#pragma once
#include <krevo/wait.h>

namespace krevo {

struct filp;

constexpr unsigned POLLIN = 0x0001, POLLPRI = 0x0002, POLLOUT = 0x0004, POLLERR = 0x0008, POLLHUP = 0x0010,
                   POLLNVAL = 0x0020, POLLRDNORM = 0x0040, POLLWRNORM = POLLOUT;

// The caller's queue hook: called for every wait queue the poll operation may be woken by.
struct poll_table_struct {
  void (*qproc)(filp* file, wait_queue_head* wq, poll_table_struct* p);
};
using poll_table = poll_table_struct;

inline void poll_wait(filp* file, wait_queue_head* wq, poll_table* p) {
  if (p && p->qproc && wq) p->qproc(file, wq, p);
}

}  // namespace krevo
