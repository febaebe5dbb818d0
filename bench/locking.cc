// Spin locks, mutexes and priority-inheritance mutexes against std::mutex and a
// std::atomic spin lock: one lock plus unlock without contention, and with the other
// processor (host thread) taking the same lock in a loop all the while. The kernel's locks
// run in kernel context on the board's CPU 0 (and CPU 1 for the contender); the references
// on host threads.
//
// Build without the sanitizers for meaningful figures.
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "krevo_test.h"

#include <krevo/mutex.h>
#include <krevo/rtmutex.h>
#include <krevo/spinlock.h>

namespace {

krevo_test::KernelEnv& env() {
  static krevo_test::KernelEnv* e = new krevo_test::KernelEnv();
  return *e;
}

// The host reference: a test-and-test-and-set lock on std::atomic.
class AtomicSpinLock {
 public:
  void lock() {
    while (f_.exchange(true, std::memory_order_acquire))
      while (f_.load(std::memory_order_relaxed)) {
      }
  }
  void unlock() { f_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> f_{false};
};

krevo::spinlock_t kspin;
krevo::mutex kmutex;
krevo::rt_mutex krtmutex;
std::mutex host_mutex;
AtomicSpinLock host_spin;
std::atomic<bool> stop;

template <class Lock, class Unlock>
void loop(benchmark::State& state, Lock lock, Unlock unlock) {
  for (auto _ : state) {
    lock();
    benchmark::ClobberMemory();
    unlock();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_KernelSpinLock(benchmark::State& state) {
  env().run([&] {
    krevo::spin_lock_init(&kspin);
    loop(state, [] { krevo::spin_lock(&kspin); }, [] { krevo::spin_unlock(&kspin); });
  });
}

void BM_KernelMutex(benchmark::State& state) {
  env().run([&] {
    krevo::mutex_init(&kmutex);
    loop(state, [] { krevo::mutex_lock(&kmutex); }, [] { krevo::mutex_unlock(&kmutex); });
  });
}

void BM_KernelRtMutex(benchmark::State& state) {
  env().run([&] {
    krevo::rt_mutex_init(&krtmutex);
    loop(state, [] { krevo::rt_mutex_lock(&krtmutex); }, [] { krevo::rt_mutex_unlock(&krtmutex); });
  });
}

void BM_StdMutex(benchmark::State& state) {
  loop(state, [] { host_mutex.lock(); }, [] { host_mutex.unlock(); });
}

void BM_AtomicSpinLock(benchmark::State& state) {
  loop(state, [] { host_spin.lock(); }, [] { host_spin.unlock(); });
}

// The measured loop on CPU 0, the contender on CPU 1 until the loop ends.
template <class Lock, class Unlock>
void kernel_contended(benchmark::State& state, Lock lock, Unlock unlock) {
  stop = false;
  env().run_both(
      [&] {
        loop(state, lock, unlock);
        stop = true;
      },
      [&] {
        while (!stop) {
          lock();
          unlock();
        }
      });
}

template <class Lock, class Unlock>
void host_contended(benchmark::State& state, Lock lock, Unlock unlock) {
  stop = false;
  std::thread other([&] {
    while (!stop) {
      lock();
      unlock();
    }
  });
  loop(state, lock, unlock);
  stop = true;
  other.join();
}

void BM_KernelSpinLock_Contended(benchmark::State& state) {
  env().run([] { krevo::spin_lock_init(&kspin); });
  kernel_contended(state, [] { krevo::spin_lock(&kspin); }, [] { krevo::spin_unlock(&kspin); });
}

void BM_KernelMutex_Contended(benchmark::State& state) {
  env().run([] { krevo::mutex_init(&kmutex); });
  kernel_contended(state, [] { krevo::mutex_lock(&kmutex); }, [] { krevo::mutex_unlock(&kmutex); });
}

void BM_KernelRtMutex_Contended(benchmark::State& state) {
  env().run([] { krevo::rt_mutex_init(&krtmutex); });
  kernel_contended(state, [] { krevo::rt_mutex_lock(&krtmutex); }, [] { krevo::rt_mutex_unlock(&krtmutex); });
}

void BM_StdMutex_Contended(benchmark::State& state) {
  host_contended(state, [] { host_mutex.lock(); }, [] { host_mutex.unlock(); });
}

void BM_AtomicSpinLock_Contended(benchmark::State& state) {
  host_contended(state, [] { host_spin.lock(); }, [] { host_spin.unlock(); });
}

}  // namespace

BENCHMARK(BM_KernelSpinLock);
BENCHMARK(BM_KernelMutex);
BENCHMARK(BM_KernelRtMutex);
BENCHMARK(BM_StdMutex);
BENCHMARK(BM_AtomicSpinLock);
BENCHMARK(BM_KernelSpinLock_Contended)->UseRealTime();
BENCHMARK(BM_KernelMutex_Contended)->UseRealTime();
BENCHMARK(BM_KernelRtMutex_Contended)->UseRealTime();
BENCHMARK(BM_StdMutex_Contended)->UseRealTime();
BENCHMARK(BM_AtomicSpinLock_Contended)->UseRealTime();
