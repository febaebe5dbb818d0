// Pipes (interim: no pipe files yet; a pipe is two fresh descriptor numbers with nothing
// behind them, and opening a FIFO inode fails with -ENXIO).
#include <krevo/atomic.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/syscalls.h>

namespace krevo {

namespace {
int fifo_open(inode*, filp*) { return -ENXIO; }
}  // namespace

const file_operations pipefifo_fops = {.llseek = no_llseek, .open = fifo_open};

namespace {
int next_fd = 3;
}

int do_pipe_flags(int* fd, int) {
  int first = __atomic_fetch_add(&next_fd, 2, __ATOMIC_RELAXED);
  fd[0] = first;
  fd[1] = first + 1;
  return 0;
}

}  // namespace krevo
