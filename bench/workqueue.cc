// Queueing and running empty work items: on a per-CPU workqueue (the other processor's
// pool, so queueing and running overlap as in the host pool, and the queuer's own) and on
// the unbound system workqueue, against a host thread pool fed through a queue under a mutex and condition
// variable. Each iteration queues a batch of items and waits (spinning) until every one
// has run; the queuer runs on CPU 0 (a host thread). Build without the sanitizers for
// meaningful figures.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "wq_support.h"

namespace {

using namespace wq_test;

constexpr int kMaxBatch = 64;

struct Item {
  krevo::work_struct work;
};
std::atomic<int> ran{0};
void empty_fn(krevo::work_struct*) { ran.fetch_add(1, std::memory_order_relaxed); }

void run_workqueue(benchmark::State& state, int cpu, bool unbound) {
  const int batch = static_cast<int>(state.range(0));
  krevo_test::KernelEnv env{virtual_board()};
  with_workers(env, [&] {
    static Item items[kMaxBatch];
    for (Item& i : items) krevo::INIT_WORK(&i.work, empty_fn);
    krevo::workqueue_struct* wq = unbound ? krevo::system_unbound_wq : krevo::system_wq;
    for (auto _ : state) {
      ran.store(0, std::memory_order_relaxed);
      for (int n = 0; n < batch; n++) (void)krevo::queue_work_on(cpu, wq, &items[n].work);
      run_until([&] { return ran.load(std::memory_order_relaxed) == batch; });
      // The last item's worker may still be finishing it: idle again before reuse.
      run_until([&] { return !krevo::work_busy(&items[batch - 1].work); });
    }
  });
  state.SetItemsProcessed(state.iterations() * batch);
}

// CPU 1's pool: its worker is woken across processors.
void BM_PerCpuWorkqueue(benchmark::State& state) { run_workqueue(state, 1, false); }
BENCHMARK(BM_PerCpuWorkqueue)->Arg(1)->Arg(kMaxBatch);

// CPU 0's pool: the worker runs when the queuer waits.
void BM_PerCpuWorkqueueOwnCpu(benchmark::State& state) { run_workqueue(state, 0, false); }
BENCHMARK(BM_PerCpuWorkqueueOwnCpu)->Arg(1)->Arg(kMaxBatch);

void BM_UnboundWorkqueue(benchmark::State& state) { run_workqueue(state, krevo::WORK_CPU_UNBOUND, true); }
BENCHMARK(BM_UnboundWorkqueue)->Arg(1)->Arg(kMaxBatch);

// A host pool of one worker thread taking function pointers off a queue.
class HostPool {
 public:
  HostPool() : thread_([this] { loop(); }) {}
  ~HostPool() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void queue(void (*fn)()) {
    {
      std::lock_guard<std::mutex> g(lock_);
      queue_.push_back(fn);
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      cv_.wait(g, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      void (*fn)() = queue_.front();
      queue_.pop_front();
      g.unlock();
      fn();
      g.lock();
    }
  }
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<void (*)()> queue_;
  bool stop_ = false;
  std::thread thread_;
};

void host_empty() { ran.fetch_add(1, std::memory_order_relaxed); }

void BM_HostThreadPool(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  HostPool pool;
  for (auto _ : state) {
    ran.store(0, std::memory_order_relaxed);
    for (int n = 0; n < batch; n++) pool.queue(host_empty);
    while (ran.load(std::memory_order_relaxed) != batch) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_HostThreadPool)->Arg(1)->Arg(kMaxBatch);

}  // namespace
