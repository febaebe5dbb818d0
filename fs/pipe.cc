// Pipes (interim: no pipe files yet; a pipe is two fresh descriptor numbers with nothing
// behind them).
#include <krevo/atomic.h>
#include <krevo/syscalls.h>

namespace krevo {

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
