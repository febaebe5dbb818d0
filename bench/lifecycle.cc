// The task life cycle against host threads: a child made with kernel_thread, its exit and
// its reaping by wait4, against pthread_create and pthread_join. Kernel code runs on the
// board's processors. And a signal sent with tkill to a task that takes it through
// get_signal, against pthread_kill to a thread waiting in sigwait. Build without the sanitizers for meaningful figures.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {
// The host's numbers, taken before its macros are put away for the kernel's names.
constexpr int kHostSigusr1 = SIGUSR1;
constexpr int kHostSigBlock = SIG_BLOCK;
}  // namespace
#undef SIGUSR1
#undef SIG_BLOCK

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

// The taker: sleeps until a signal is pending, takes it and counts it.
struct Taker {
  volatile int taken = 0;
  volatile int started = 0;
  volatile int end = 0;
};

int taker_fn(void* arg) {
  auto* t = static_cast<Taker*>(arg);
  krevo::kernel_sigaction(krevo::SIGUSR1, 2);  // taken by this loop, not the default
  t->started = 1;
  krevo::sigset_t none;
  krevo::sigemptyset(&none);
  while (!t->end) {
    krevo::set_current_state(krevo::TASK_INTERRUPTIBLE);
    if (!krevo::signal_pending(krevo::get_current())) krevo::schedule();
    krevo::__set_current_state(krevo::TASK_RUNNING);
    krevo::ksignal ks;
    if (krevo::get_signal(&ks)) {
      krevo::signal_setup_done(0, &ks, 0);
      krevo::set_current_blocked(&none);  // as the handler's return would
      __atomic_fetch_add(&t->taken, 1, __ATOMIC_SEQ_CST);
    }
  }
  krevo::sys_exit(0);
  return 0;
}

void BM_SignalSendAndTake(benchmark::State& state) {
  krevo_test::KernelEnv env{virtual_board()};
  with_kthreadd(env, [&] {
    Taker t;
    int pid = krevo::kernel_thread(taker_fn, &t, krevo::SIGCHLD);
    BUG_ON(pid <= 0);
    run_until([&] { return t.started; });
    int want = 0;
    for (auto _ : state) {
      BUG_ON(krevo::sys_tkill(pid, krevo::SIGUSR1) != 0);
      ++want;
      run_until([&] { return t.taken == want; });
    }
    t.end = 1;
    BUG_ON(krevo::sys_tkill(pid, krevo::SIGUSR1) != 0);
    int status;
    BUG_ON(krevo::sys_wait4(pid, &status, 0, nullptr) != pid);
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignalSendAndTake);

std::atomic<int> host_taken{0};

void* host_waiter(void* arg) {
  auto* set = static_cast<::sigset_t*>(arg);
  int sig;
  for (;;) {
    sigwait(set, &sig);
    if (host_taken.fetch_add(1) < 0) break;
  }
  return nullptr;
}

void BM_HostPthreadKill(benchmark::State& state) {
  static ::sigset_t set;
  sigemptyset(&set);
  ::sigaddset(&set, kHostSigusr1);
  pthread_sigmask(kHostSigBlock, &set, nullptr);
  host_taken = 0;
  pthread_t t;
  pthread_create(&t, nullptr, host_waiter, &set);
  int want = 0;
  for (auto _ : state) {
    pthread_kill(t, kHostSigusr1);
    ++want;
    while (host_taken.load() < want) {
    }
  }
  host_taken = -1000000;
  pthread_kill(t, kHostSigusr1);
  pthread_join(t, nullptr);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostPthreadKill);

}  // namespace
