// Workqueue test support: the task boards of tests/task (kthreadd, both processors in
// their idle loops) with the timers and the workqueues' first workers up, a probe work
// item that records how and where it ran, and the tick of tests/task.
#pragma once
#include <cstring>
#include <functional>

#include "../task/task_support.h"
#include "../../kernel/workqueue_internal.h"
#include <krevo/errno.h>
#include <krevo/hardirq.h>
#include <krevo/kthread.h>
#include <krevo/interrupt.h>
#include <krevo/jiffies.h>
#include <krevo/timer.h>
#include <krevo/workqueue.h>

namespace wq_test {

using namespace task_test;

// Runs body in a kernel thread (on CPU 0) after workqueue_init has made the first workers.
// Nothing ticks: the tests move jiffies themselves (tick below).
inline void with_workers(krevo_test::KernelEnv& env, const std::function<void()>& body) {
  with_kthreadd(
      env,
      [&] {
        BUG_ON(krevo::workqueue_init() != 0);
        body();
      },
      Time::Manual);
}

// n jiffies at once, then this processor's timer work.
inline void tick(unsigned long n = 1) {
  local_irq_disable();
  krevo::irq_enter();
  krevo::jiffies_64 = krevo::jiffies_64 + n;
  krevo::run_local_timers();
  krevo::irq_exit();
  local_irq_enable();
}

// Ticks until pred() holds (letting other tasks run in between).
template <typename Pred>
void tick_until(Pred pred) {
  while (!pred()) {
    tick();
    krevo::schedule();
  }
}

// A work item that records its runs: where, by which task, how many at once and what
// its pool's nr_running was; it waits for `gate` (if set) or spins yielding until
// `spin_until` is set (for at most spin_limit yields).
struct Probe {
  krevo::work_struct work;
  volatile int runs = 0, running = 0, max_running = 0;
  volatile int cpu = -1, nr_running_seen = -1;
  krevo::task_struct* volatile task = nullptr;
  krevo::completion* gate = nullptr;
  volatile int* spin_until = nullptr;
  int spin_limit = 0;
  volatile int spun_out = 0;
  volatile unsigned worker_flags = 0;

  Probe() { krevo::INIT_WORK(&work, fn); }

  static void fn(krevo::work_struct* w) {
    Probe* p = container_of(w, Probe, work);
    int r = __atomic_add_fetch(&p->running, 1, __ATOMIC_SEQ_CST);
    if (r > p->max_running) p->max_running = r;
    p->cpu = static_cast<int>(krevo::smp_processor_id());
    p->task = current;
    if (krevo::worker* me = krevo::current_wq_worker()) {
      p->nr_running_seen = me->pool->nr_running.load();
      p->worker_flags = me->flags;
    }
    if (p->gate) krevo::wait_for_completion(p->gate);
    if (p->spin_until) {
      int n = 0;
      while (!*p->spin_until && n++ < p->spin_limit) krevo::yield();
      p->spun_out = !*p->spin_until;
    }
    __atomic_sub_fetch(&p->running, 1, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&p->runs, 1, __ATOMIC_SEQ_CST);
  }
};

// A kernel thread that runs fn once, then waits to be stopped (by the destructor).
class Helper {
 public:
  explicit Helper(std::function<void()> fn, const char* name = "wq-test") : fn_(std::move(fn)) {
    task_ = kthread_run(run, this, "%s", name);
    BUG_ON(IS_ERR(task_));
  }
  ~Helper() { (void)krevo::kthread_stop(task_); }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  bool done() const { return done_; }
  krevo::task_struct* task() const { return task_; }
  // Whether it sleeps (in fn, or after it).
  bool sleeping() const { return task_->state == krevo::TASK_UNINTERRUPTIBLE; }

 private:
  static int run(void* arg) {
    auto* t = static_cast<Helper*>(arg);
    t->fn_();
    t->done_ = 1;
    for (;;) {
      krevo::set_current_state(krevo::TASK_INTERRUPTIBLE);
      if (krevo::kthread_should_stop()) break;
      krevo::schedule();
    }
    krevo::__set_current_state(krevo::TASK_RUNNING);
    return 0;
  }
  std::function<void()> fn_;
  krevo::task_struct* task_;
  volatile int done_ = 0;
};

inline krevo::worker_pool* cpu_pool(unsigned cpu, bool highpri = false) {
  return &per_cpu(krevo::cpu_worker_pools, cpu)[highpri];
}

// The names of the pool's workers, in attach order.
inline std::string worker_names(krevo::worker_pool* pool) {
  std::string names;
  krevo::MutexGuard g(pool->attach_mutex);
  krevo::worker* w;
  list_for_each_entry(w, &pool->workers, node) {
    if (!names.empty()) names += " ";
    names += w->task->comm;
  }
  return names;
}

}  // namespace wq_test
