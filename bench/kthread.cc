// Kernel threads against host threads: the creation of a kernel thread through kthreadd,
// its exit and its release (kthreadd's children are released as they die, their records
// a grace period later) against pthread_create and pthread_join of a thread that returns
// at once. Kernel code runs on the board's processors. Build without the sanitizers for
// meaningful figures.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include "task_support.h"

namespace {

using namespace task_test;

int quick_fn(void*) { return 0; }

void BM_KthreadCreateExitReap(benchmark::State& state) {
  krevo_test::KernelEnv env{virtual_board()};
  with_kthreadd(env, [&] {
    for (auto _ : state) {
      krevo::task_struct* t = krevo::kthread_create(quick_fn, nullptr, "bench");
      BUG_ON(IS_ERR(t));
      (void)krevo::kthread_stop(t);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KthreadCreateExitReap);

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
