// The task life cycle against host threads: a child made with kernel_thread, its exit and
// its reaping by wait4, against pthread_create and pthread_join. Kernel code runs on the
// board's processors. Build without the sanitizers for meaningful figures.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "task_support.h"
#include <krevo/signal.h>

namespace {

using namespace task_test;

int exit_at_once(void*) {
  krevo::sys_exit(0);
  return 0;
}

void BM_ForkExitWait(benchmark::State& state) {
  krevo_test::KernelEnv env{virtual_board()};
  with_kthreadd(env, [&] {
    int status;
    for (auto _ : state) {
      int pid = krevo::kernel_thread(exit_at_once, nullptr, krevo::SIGCHLD);
      BUG_ON(pid <= 0);
      BUG_ON(krevo::sys_wait4(pid, &status, 0, nullptr) != pid);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ForkExitWait);

void* host_quick(void*) { return nullptr; }

void BM_HostPthreadCreateJoin(benchmark::State& state) {
  for (auto _ : state) {
    pthread_t t;
    pthread_create(&t, nullptr, host_quick, nullptr);
    pthread_join(t, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostPthreadCreateJoin);

}  // namespace
