// The real-time and deadline run queues against host references: one dequeue, enqueue
// and pick with 1 to 1,000 queued tasks, against std::multimap (real-time: a key per
// priority, arrival order within one) and std::priority_queue (deadline: the earliest
// deadline taken off and put back later). Kernel objects live in kernel memory and kernel
// code runs on the board's CPU 0. Build without the sanitizers for meaningful figures.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "sched_support.h"
#include <krevo/vmalloc.h>

namespace {

using namespace sched_test;

krevo_test::KernelEnv& env() {
  static krevo_test::KernelEnv* e = new krevo_test::KernelEnv(virtual_board());
  return *e;
}

// n task records of a class, pinned to CPU 0 (so none is pushable), in kernel memory.
krevo::task_struct* make_tasks(int n, const krevo::sched_class* cls, int prio) {
  auto* tasks = static_cast<krevo::task_struct*>(krevo::vmalloc(sizeof(krevo::task_struct) * static_cast<unsigned>(n)));
  BUG_ON(!tasks);
  for (int i = 0; i < n; i++) {
    krevo::task_struct* p = new (&tasks[i]) krevo::task_struct{};
    p->stack = krevo::current_thread_info();
    p->sched_class = cls;
    p->prio = p->normal_prio = prio >= 0 ? i % krevo::MAX_RT_PRIO : -1;
    p->policy = prio >= 0 ? krevo::SCHED_FIFO : krevo::SCHED_DEADLINE;
    krevo::set_cpus_allowed_common(p, krevo::cpumask_of(0));
    INIT_LIST_HEAD(&p->rt.run_list);
    krevo::plist_node_init(&p->pushable_tasks, p->prio);
    krevo::RB_CLEAR_NODE(&p->dl.rb_node);
    krevo::RB_CLEAR_NODE(&p->pushable_dl_tasks);
    p->dl.deadline = static_cast<krevo::u64>(i) * 7919 % 100003;
    p->on_rq = 1;
  }
  return tasks;
}

void BM_RtRequeuePick(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  krevo_test::KernelEnv& e = env();
  e.run([&] {
    boot_scheduler(e, 1);
    krevo::rq* rq = krevo::this_rq();
    krevo::task_struct* tasks = make_tasks(n, &krevo::rt_sched_class, 0);
    krevo::spin_lock_irq(&rq->lock);
    for (int i = 0; i < n; i++) krevo::rt_sched_class.enqueue_task(rq, &tasks[i], 0);
    int i = 0;
    for (auto _ : state) {
      krevo::task_struct* p = &tasks[i];
      krevo::rt_sched_class.dequeue_task(rq, p, krevo::DEQUEUE_SLEEP);
      krevo::rt_sched_class.enqueue_task(rq, p, krevo::ENQUEUE_WAKEUP);
      benchmark::DoNotOptimize(krevo::rt_sched_class.pick_next_task(rq, rq->curr));
      if (++i == n) i = 0;
    }
    for (int k = 0; k < n; k++) krevo::rt_sched_class.dequeue_task(rq, &tasks[k], krevo::DEQUEUE_SLEEP);
    krevo::spin_unlock_irq(&rq->lock);
    krevo::vfree(tasks);
  });
}

void BM_MultimapRequeuePick(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::multimap<int, int> q;
  std::vector<std::multimap<int, int>::iterator> where(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) where[static_cast<size_t>(i)] = q.emplace(i % 100, i);
  int i = 0;
  for (auto _ : state) {
    auto& it = where[static_cast<size_t>(i)];
    int key = it->first;
    q.erase(it);
    it = q.emplace(key, i);
    benchmark::DoNotOptimize(q.begin()->second);
    if (++i == n) i = 0;
  }
}

// The earliest task leaves and comes back n x 10 ns later; then the next is picked.
void BM_DlRequeuePick(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  krevo_test::KernelEnv& e = env();
  e.run([&] {
    boot_scheduler(e, 1);
    krevo::rq* rq = krevo::this_rq();
    krevo::task_struct* tasks = make_tasks(n, &krevo::dl_sched_class, -1);
    krevo::spin_lock_irq(&rq->lock);
    for (int i = 0; i < n; i++) krevo::dl_sched_class.enqueue_task(rq, &tasks[i], 0);
    for (auto _ : state) {
      krevo::task_struct* p = container_of(rq->dl.rb_leftmost, krevo::task_struct, dl.rb_node);
      krevo::dl_sched_class.dequeue_task(rq, p, krevo::DEQUEUE_SLEEP);
      p->dl.deadline += static_cast<krevo::u64>(n) * 10;
      krevo::dl_sched_class.enqueue_task(rq, p, 0);
      benchmark::DoNotOptimize(krevo::dl_sched_class.pick_next_task(rq, rq->curr));
    }
    for (int k = 0; k < n; k++) krevo::dl_sched_class.dequeue_task(rq, &tasks[k], krevo::DEQUEUE_SLEEP);
    krevo::spin_unlock_irq(&rq->lock);
    krevo::vfree(tasks);
  });
}

void BM_PriorityQueueRequeuePick(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> q;
  for (int i = 0; i < n; i++) q.push(static_cast<std::uint64_t>(i) * 7919 % 100003);
  for (auto _ : state) {
    std::uint64_t d = q.top();
    q.pop();
    q.push(d + static_cast<std::uint64_t>(n) * 10);
    benchmark::DoNotOptimize(q.top());
  }
}

}  // namespace

BENCHMARK(BM_RtRequeuePick)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_MultimapRequeuePick)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_DlRequeuePick)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_PriorityQueueRequeuePick)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
