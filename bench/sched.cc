// The scheduler against host references: a context-switch round trip between two kernel
// threads on one processor against two host threads ping-ponging on a condition
// variable, and a fair-queue insertion and removal with 1 to 10,000 queued tasks against
// std::multimap; and the growth curve of a periodic and of a new-idle load-balancing
// pass with 1 to 1,000 fair tasks queued on the busy processor. Kernel objects live in kernel memory and kernel code runs on the board's
// CPU 0. Build without the sanitizers for meaningful figures.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <chrono>

#include "sched_support.h"
#include <krevo/vmalloc.h>

namespace {

using namespace sched_test;

krevo_test::KernelEnv& env() {
  static krevo_test::KernelEnv* e = new krevo_test::KernelEnv(virtual_board());
  return *e;
}

constexpr int kRounds = 1000;

struct Ping {
  krevo::task_struct* peer[2];
  volatile int turn;
  volatile int finished;
};
Ping* g_ping;

template <int Me>
int ping_body(void*) {
  Ping& p = *g_ping;
  for (int i = 0; i < kRounds; i++) {
    for (;;) {
      krevo::set_current_state(krevo::TASK_INTERRUPTIBLE);
      if (p.turn == Me) break;
      krevo::schedule();
    }
    krevo::__set_current_state(krevo::TASK_RUNNING);
    p.turn = 1 - Me;
    krevo::wake_up_process(p.peer[1 - Me]);
  }
  __atomic_fetch_add(&p.finished, 1, __ATOMIC_SEQ_CST);
  krevo::do_task_dead();
}

void BM_ContextSwitchRoundTrip(benchmark::State& state) {
  krevo_test::KernelEnv& e = env();
  e.run([&] {
    boot_scheduler(e, 1);
    for (auto _ : state) {
      Ping p{};
      g_ping = &p;
      Thread a = spawn(ping_body<0>, nullptr);
      Thread b = spawn(ping_body<1>, nullptr);
      p.peer[0] = a.task;
      p.peer[1] = b.task;
      while (p.finished < 2) krevo::schedule();
      reap(a);
      reap(b);
    }
  });
  state.SetItemsProcessed(state.iterations() * kRounds);
}

// The same round trip with one thread on each processor: every wake-up crosses to the
// other processor through its wake list and the reschedule interrupt.
void BM_CrossCpuWakeRoundTrip(benchmark::State& state) {
  krevo_test::KernelEnv& e = env();
  e.run([&] { boot_scheduler(e, 2); });
  for (auto _ : state) {
    Ping p{};
    g_ping = &p;
    volatile int cpu1_ready = 0;
    Thread a{}, b{};
    e.run_both(
        [&] {
          enable_irqs(kImSoft);
          while (!cpu1_ready) krevo::cpu_relax();
          a = spawn(ping_body<0>, nullptr, 0, 0);
          b = spawn(ping_body<1>, nullptr, 0, 1);
          p.peer[0] = a.task;
          p.peer[1] = b.task;
          while (p.finished < 2) krevo::do_idle();
          krevo::resched_cpu(1);  // the other idle loop may be waiting
          local_irq_disable();
        },
        [&] {
          krevo::init_idle(current, 1);
          enable_irqs(kImSoft);
          cpu1_ready = 1;
          while (p.finished < 2) krevo::do_idle();
          krevo::resched_cpu(0);
          local_irq_disable();
        });
    e.run([&] {
      reap(a);
      reap(b);
    });
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
  e.run([&] { boot_scheduler(e, 1); });
}

void BM_HostCondvarPingPong(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;
    auto body = [&](int me) {
      for (int i = 0; i < kRounds; i++) {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return turn == me; });
        turn = 1 - me;
        cv.notify_one();
      }
    };
    std::thread t0(body, 0), t1(body, 1);
    t0.join();
    t1.join();
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}

// One removal and re-insertion of a queued task among n.
void BM_FairRequeue(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  krevo_test::KernelEnv& e = env();
  e.run([&] {
    boot_scheduler(e, 1);
    krevo::rq* rq = krevo::this_rq();
    // Ten thousand task records are more than the largest kmalloc block.
    auto* tasks = static_cast<krevo::task_struct*>(
        krevo::vmalloc(sizeof(krevo::task_struct) * static_cast<unsigned>(n)));
    BUG_ON(!tasks);
    for (int i = 0; i < n; i++) {
      krevo::task_struct* p = new (&tasks[i]) krevo::task_struct{};
      p->stack = krevo::current_thread_info();
      p->sched_class = &krevo::fair_sched_class;
      krevo::RB_CLEAR_NODE(&p->se.run_node);
      krevo::INIT_LIST_HEAD(&p->se.group_node);
      p->se.vruntime = static_cast<krevo::u64>(i) * 7919 % 100003;
    }
    krevo::spin_lock_irq(&rq->lock);
    for (int i = 0; i < n; i++) krevo::fair_sched_class.enqueue_task(rq, &tasks[i], krevo::ENQUEUE_RESTORE);
    int i = 0;
    for (auto _ : state) {
      krevo::task_struct* p = &tasks[i];
      krevo::fair_sched_class.dequeue_task(rq, p, krevo::DEQUEUE_SLEEP);
      krevo::fair_sched_class.enqueue_task(rq, p, krevo::ENQUEUE_WAKEUP);
      benchmark::DoNotOptimize(rq->cfs.rb_leftmost);
      if (++i == n) i = 0;
    }
    for (int k = 0; k < n; k++) krevo::fair_sched_class.dequeue_task(rq, &tasks[k], krevo::DEQUEUE_SLEEP);
    krevo::spin_unlock_irq(&rq->lock);
    krevo::vfree(tasks);
  });
}

void BM_MultimapRequeue(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::multimap<std::uint64_t, int> q;
  std::vector<std::multimap<std::uint64_t, int>::iterator> where(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) where[static_cast<size_t>(i)] = q.emplace(static_cast<std::uint64_t>(i) * 7919 % 100003, i);
  int i = 0;
  for (auto _ : state) {
    auto& it = where[static_cast<size_t>(i)];
    std::uint64_t key = it->first;
    q.erase(it);
    it = q.emplace(key, i);
    benchmark::DoNotOptimize(q.begin());
    if (++i == n) i = 0;
  }
}


// Fair tasks queued on CPU 0 that never run: records of their own in kernel memory, each
// with its own thread information (a move rewrites its processor number).
struct QueuedTasks {
  krevo::task_struct* tasks;
  krevo::thread_info* infos;
  int n;
};

QueuedTasks queue_tasks(int n) {
  QueuedTasks q{static_cast<krevo::task_struct*>(krevo::vmalloc(sizeof(krevo::task_struct) * static_cast<unsigned>(n))),
                static_cast<krevo::thread_info*>(krevo::vmalloc(sizeof(krevo::thread_info) * static_cast<unsigned>(n))), n};
  BUG_ON(!q.tasks || !q.infos);
  krevo::rq* rq0 = krevo::cpu_rq(0);
  krevo::spin_lock_irq(&rq0->lock);
  for (int i = 0; i < n; i++) {
    q.infos[i] = *krevo::current_thread_info();
    q.infos[i].cpu = 0;
    krevo::task_struct* p = new (&q.tasks[i]) krevo::task_struct{};
    q.infos[i].task = p;
    p->stack = &q.infos[i];
    p->sched_class = &krevo::fair_sched_class;
    krevo::set_load_weight(p);
    krevo::RB_CLEAR_NODE(&p->se.run_node);
    krevo::INIT_LIST_HEAD(&p->se.group_node);
    krevo::init_entity_runnable_average(&p->se);
    krevo::post_init_entity_util_avg(&p->se);
    krevo::activate_task(rq0, p, 0);
    p->on_rq = 1;  // queued
  }
  rq0->cfs.avg.util_avg = 1024;
  rq0->cfs.avg.util_sum = 1024 * 47742;
  for (int tick = 0; tick < 64; tick++) krevo::cpu_load_update_active(rq0);
  krevo::spin_unlock_irq(&rq0->lock);
  return q;
}

// Every task the pass moved goes back to CPU 0, and the domain forgets the pass.
void requeue_on_cpu0(krevo::sched_domain* sd) {
  krevo::rq *rq0 = krevo::cpu_rq(0), *rq1 = krevo::cpu_rq(1);
  krevo::spin_lock_irq(&rq0->lock);
  krevo::spin_lock(&rq1->lock);
  while (!krevo::list_empty(&rq1->cfs_tasks)) {
    krevo::task_struct* p = list_first_entry(&rq1->cfs_tasks, krevo::task_struct, se.group_node);
    krevo::deactivate_task(rq1, p, 0);
    krevo::set_task_cpu(p, 0);
    krevo::activate_task(rq0, p, 0);
  }
  krevo::spin_unlock(&rq1->lock);
  krevo::spin_unlock_irq(&rq0->lock);
  sd->nr_balance_failed = 0;
  sd->balance_interval = static_cast<unsigned>(sd->min_interval);
}

void dequeue_all(QueuedTasks& q) {
  krevo::rq* rq0 = krevo::cpu_rq(0);
  krevo::spin_lock_irq(&rq0->lock);
  for (int i = 0; i < q.n; i++) krevo::deactivate_task(rq0, &q.tasks[i], 0);
  krevo::spin_unlock_irq(&rq0->lock);
  krevo::vfree(q.tasks);
  krevo::vfree(q.infos);
}

// One pass of CPU 1 (idle) over the domain with n tasks queued on CPU 0: the periodic
// pass (load_balance as an idle processor) or the new-idle one (idle_balance, entered
// with the run-queue lock held as the fair pick holds it).
template <bool NewIdle>
void BM_BalancePass(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  krevo_test::KernelEnv& e = env();
  QueuedTasks q{};
  e.run([&] {
    boot_scheduler(e, 2);
    (void)init_smp();
    q = queue_tasks(n);
  });
  long moved = 0;
  e.run_on(1, [&] {
    boot_secondary();
    krevo::rq* rq1 = krevo::this_rq();
    krevo::sched_domain* sd = rq1->sd;
    BUG_ON(!sd);
    for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      if (NewIdle) {
        krevo::spin_lock_irq(&rq1->lock);
        rq1->avg_idle = 2 * krevo::sysctl_sched_migration_cost;
        sd->max_newidle_lb_cost = 0;
        krevo::cpu_rq(0)->rd->overload = true;
        moved += krevo::idle_balance(rq1);
        krevo::spin_unlock_irq(&rq1->lock);
      } else {
        int cont = 1;
        krevo::rcu_read_lock();
        moved += krevo::load_balance(1, rq1, sd, krevo::CPU_IDLE, &cont);
        krevo::rcu_read_unlock();
      }
      auto t1 = std::chrono::steady_clock::now();
      state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
      requeue_on_cpu0(sd);
    }
  });
  e.run([&] {
    dequeue_all(q);
    krevo::rcu_barrier();
    boot_scheduler(e, 1);
  });
  state.counters["moved_per_pass"] = static_cast<double>(moved) / static_cast<double>(state.iterations());
}

void BM_PeriodicBalancePass(benchmark::State& state) { BM_BalancePass<false>(state); }
void BM_NewIdleBalancePass(benchmark::State& state) { BM_BalancePass<true>(state); }

BENCHMARK(BM_ContextSwitchRoundTrip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CrossCpuWakeRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostCondvarPingPong)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FairRequeue)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_MultimapRequeue)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_PeriodicBalancePass)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewIdleBalancePass)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
