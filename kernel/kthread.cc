// Kernel threads and kthread workers.
//
// A creator queues a request for kthreadd and waits killably; kthreadd forks the thread
// from its own clean context, and the new thread hands itself back and sleeps until
// woken. Whichever side gives up or finishes first takes the request's `done` pointer
// with one atomic exchange: a creator that took it leaves the request to the other side,
// which frees it; a thread or kthreadd that finds it taken frees the request itself.
#include <krevo/bitops.h>
#include <krevo/completion.h>
#include <krevo/errno.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/kthread.h>
#include <krevo/lock_guard.h>
#include <krevo/nodemask.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/sched_param.h>
#include <krevo/signal.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/task.h>
#include <krevo/uaccess.h>
#include "sched/sched.h"

namespace krevo {

task_struct* kthreadd_task;

namespace {

struct kthread_create_info {
  int (*threadfn)(void* data);
  void* data;
  int node;
  task_struct* result;
  completion* done;
  list_head list;
};

// A kernel thread's own record, named by its task's thread-id pointer.
struct kthread {
  unsigned long flags;
  unsigned cpu;
  void* data;
  completion parked;
  completion exited;
};

enum kthread_bits { KTHREAD_IS_PER_CPU = 0, KTHREAD_SHOULD_STOP, KTHREAD_SHOULD_PARK, KTHREAD_IS_PARKED };

DEFINE_SPINLOCK(kthread_create_lock);
LIST_HEAD(kthread_create_list);

kthread* to_kthread(task_struct* k) {
  WARN_ON(!(k->flags & PF_KTHREAD));
  return reinterpret_cast<kthread*>(k->set_child_tid);
}

void set_kthread_struct(kthread* kt) { current->set_child_tid = reinterpret_cast<int __user*>(kt); }

completion* take_done(kthread_create_info* create) {
  return __atomic_exchange_n(&create->done, static_cast<completion*>(nullptr), __ATOMIC_ACQ_REL);
}

// The parked state is set under the task's wake-up lock. A wake-up that found the thread
// in an earlier sleep (kthread_park's own, when the thread was on its way to park anyway)
// holds that lock from its state test to its store of the running state, so it either
// ends before this store or finds the thread parked and leaves it be. A plain store
// could be overwritten after `parked` is complete: the thread would count as parked yet
// show the running state, and kthread_unpark's rebinding would find it in the wrong one.
void set_parked_state() {
  SpinLockIrqSave g(current->pi_lock);
  set_current_state(TASK_PARKED);
}

void __kthread_parkme(kthread* self) {
  set_parked_state();
  while (test_bit(KTHREAD_SHOULD_PARK, &self->flags)) {
    if (!test_and_set_bit(KTHREAD_IS_PARKED, &self->flags)) complete(&self->parked);
    schedule();
    set_parked_state();
  }
  clear_bit(KTHREAD_IS_PARKED, &self->flags);
  __set_current_state(TASK_RUNNING);
}

// The entry of every created thread.
int kthread_fn(void* _create) {
  auto* create = static_cast<kthread_create_info*>(_create);
  int (*threadfn)(void*) = create->threadfn;
  void* data = create->data;
  auto* self = static_cast<kthread*>(kmalloc(sizeof(kthread), GFP_KERNEL));
  set_kthread_struct(self);

  completion* done = take_done(create);
  if (!done) {
    // The creator was killed and left the request to this thread.
    kfree(create);
    do_exit(-EINTR);
  }
  if (!self) {
    create->result = ERR_PTR<task_struct>(-ENOMEM);
    complete(done);
    do_exit(-ENOMEM);
  }
  self->flags = 0;
  self->cpu = 0;
  self->data = data;
  init_completion(&self->exited);
  init_completion(&self->parked);
  current->vfork_done = &self->exited;

  // Hand the task back and sleep until the creator (or a stop) wakes it.
  __set_current_state(TASK_UNINTERRUPTIBLE);
  create->result = current;
  complete(done);
  schedule();

  int ret = -EINTR;
  if (!test_bit(KTHREAD_SHOULD_STOP, &self->flags)) {
    __kthread_parkme(self);
    ret = threadfn(data);
  }
  do_exit(ret);
}

void create_kthread(kthread_create_info* create) {
  int pid = kernel_thread(kthread_fn, create, CLONE_FS | CLONE_FILES | SIGCHLD);
  if (pid < 0) {
    completion* done = take_done(create);
    if (!done) {
      kfree(create);
      return;
    }
    create->result = ERR_PTR<task_struct>(pid);
    complete(done);
  }
}

task_struct* __kthread_create_on_node(int (*threadfn)(void*), void* data, int node, const char namefmt[],
                                      va_list args) {
  completion done;
  init_completion(&done);
  auto* create = static_cast<kthread_create_info*>(kmalloc(sizeof(kthread_create_info), GFP_KERNEL));
  if (!create) return ERR_PTR<task_struct>(-ENOMEM);
  create->threadfn = threadfn;
  create->data = data;
  create->node = node;
  create->result = nullptr;
  create->done = &done;

  {
    SpinLockGuard g(kthread_create_lock);
    list_add_tail(&create->list, &kthread_create_list);
  }
  wake_up_process(kthreadd_task);

  if (unlikely(wait_for_completion_killable(&done))) {
    // Killed: if the other side has not finished, it frees the request.
    if (take_done(create)) return ERR_PTR<task_struct>(-EINTR);
    wait_for_completion(&done);
  }
  task_struct* task = create->result;
  if (!IS_ERR(task)) {
    va_list aq;
    va_copy(aq, args);
    (void)vsnprintf(task->comm, TASK_COMM_LEN, namefmt, aq);
    va_end(aq);
    // kthreadd's policy and processors may have been changed from user space.
    sched_param param{0};
    (void)sched_setscheduler_nocheck(task, SCHED_NORMAL, &param);
    (void)set_cpus_allowed_ptr(task, cpu_possible_mask);
  }
  kfree(create);
  return task;
}

void __kthread_bind_mask(task_struct* p, const cpumask* mask, long state) {
  if (!wait_task_inactive(p, state)) {
    WARN_ON(1);
    return;
  }
  unsigned long flags;
  spin_lock_irqsave(&p->pi_lock, flags);
  do_set_cpus_allowed(p, mask);
  p->flags |= PF_NO_SETAFFINITY;
  spin_unlock_irqrestore(&p->pi_lock, flags);
}

void __kthread_bind(task_struct* p, unsigned cpu, long state) { __kthread_bind_mask(p, cpumask_of(cpu), state); }

}  // namespace

task_struct* kthread_create_on_node(int (*threadfn)(void*), void* data, int node, const char* namefmt, ...) {
  va_list args;
  va_start(args, namefmt);
  task_struct* task = __kthread_create_on_node(threadfn, data, node, namefmt, args);
  va_end(args);
  return task;
}

task_struct* kthread_wake_new(task_struct* k) {
  if (!IS_ERR(k)) wake_up_process(k);
  return k;
}

task_struct* kthread_create_on_cpu(int (*threadfn)(void*), void* data, unsigned cpu, const char* namefmt) {
  task_struct* p = kthread_create_on_node(threadfn, data, -1, namefmt, cpu);
  if (IS_ERR(p)) return p;
  kthread_bind(p, cpu);
  kthread* kt = to_kthread(p);
  set_bit(KTHREAD_IS_PER_CPU, &kt->flags);
  kt->cpu = cpu;
  return p;
}

void free_kthread_struct(task_struct* k) {
  kfree(to_kthread(k));
  k->set_child_tid = nullptr;
}

bool kthread_should_stop() { return test_bit(KTHREAD_SHOULD_STOP, &to_kthread(current)->flags); }

bool kthread_should_park() { return test_bit(KTHREAD_SHOULD_PARK, &to_kthread(current)->flags); }

bool kthread_freezable_should_stop(bool* was_frozen) {
  // No freezer here: a thread is never frozen.
  if (was_frozen) *was_frozen = false;
  return kthread_should_stop();
}

void* kthread_data(task_struct* k) { return to_kthread(k)->data; }

void* kthread_probe_data(task_struct* k) {
  kthread* kt = to_kthread(k);
  void* data = nullptr;
  if (kt && probe_kernel_read(&data, &kt->data, sizeof data)) data = nullptr;
  return data;
}

void kthread_parkme() { __kthread_parkme(to_kthread(current)); }

int tsk_fork_get_node(task_struct*) { return NUMA_NO_NODE; }

void kthread_bind_mask(task_struct* p, const cpumask* mask) { __kthread_bind_mask(p, mask, TASK_UNINTERRUPTIBLE); }

void kthread_bind(task_struct* p, unsigned cpu) { __kthread_bind(p, cpu, TASK_UNINTERRUPTIBLE); }

void kthread_unpark(task_struct* k) {
  kthread* kt = to_kthread(k);
  clear_bit(KTHREAD_SHOULD_PARK, &kt->flags);
  if (test_and_clear_bit(KTHREAD_IS_PARKED, &kt->flags)) {
    // A per-processor thread goes back to its processor before it runs.
    if (test_bit(KTHREAD_IS_PER_CPU, &kt->flags)) __kthread_bind(k, kt->cpu, TASK_PARKED);
    wake_up_state(k, TASK_PARKED);
  }
}

int kthread_park(task_struct* k) {
  kthread* kt = to_kthread(k);
  if (WARN_ON(k->flags & PF_EXITING)) return -ENOSYS;
  if (!test_bit(KTHREAD_IS_PARKED, &kt->flags)) {
    set_bit(KTHREAD_SHOULD_PARK, &kt->flags);
    if (k != current) {
      wake_up_process(k);
      wait_for_completion(&kt->parked);
    }
  }
  return 0;
}

int kthread_stop(task_struct* k) {
  get_task_struct(k);
  kthread* kt = to_kthread(k);
  set_bit(KTHREAD_SHOULD_STOP, &kt->flags);
  kthread_unpark(k);
  wake_up_process(k);
  wait_for_completion(&kt->exited);
  int ret = k->exit_code;
  put_task_struct(k);
  return ret;
}

int kthreadd(void*) {
  task_struct* tsk = current;
  task_lock(tsk);
  (void)strscpy(tsk->comm, "kthreadd", TASK_COMM_LEN);
  task_unlock(tsk);
  ignore_signals(tsk);
  (void)set_cpus_allowed_ptr(tsk, cpu_possible_mask);
  current->flags |= PF_NOFREEZE;

  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (list_empty(&kthread_create_list)) schedule();
    __set_current_state(TASK_RUNNING);

    spin_lock(&kthread_create_lock);
    while (!list_empty(&kthread_create_list)) {
      auto* create = list_entry(kthread_create_list.next, kthread_create_info, list);
      list_del_init(&create->list);
      spin_unlock(&kthread_create_lock);
      create_kthread(create);
      spin_lock(&kthread_create_lock);
    }
    spin_unlock(&kthread_create_lock);
  }
}

// --- Kthread workers ---------------------------------------------------------------------

void __kthread_init_worker(kthread_worker* worker, const char*, void*) {
  memset(worker, 0, sizeof *worker);
  spin_lock_init(&worker->lock);
  INIT_LIST_HEAD(&worker->work_list);
  INIT_LIST_HEAD(&worker->delayed_work_list);
}

void kthread_init_work(kthread_work* work, kthread_work_func_t fn) {
  memset(work, 0, sizeof *work);
  INIT_LIST_HEAD(&work->node);
  work->func = fn;
}

void kthread_init_delayed_work(kthread_delayed_work* dwork, kthread_work_func_t fn) {
  kthread_init_work(&dwork->work, fn);
  __setup_timer(&dwork->timer, kthread_delayed_work_timer_fn, reinterpret_cast<unsigned long>(dwork),
                TIMER_IRQSAFE);
}

int kthread_worker_fn(void* worker_ptr) {
  auto* worker = static_cast<kthread_worker*>(worker_ptr);
  WARN_ON(worker->task && worker->task != current);
  worker->task = current;
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (kthread_should_stop()) {
      __set_current_state(TASK_RUNNING);
      SpinLockIrq g(worker->lock);
      worker->task = nullptr;
      return 0;
    }
    kthread_work* work = nullptr;
    {
      SpinLockIrq g(worker->lock);
      if (!list_empty(&worker->work_list)) {
        work = list_first_entry(&worker->work_list, kthread_work, node);
        list_del_init(&work->node);
      }
      worker->current_work = work;
    }
    if (work) {
      __set_current_state(TASK_RUNNING);
      work->func(work);
    } else {
      schedule();
    }
    cond_resched();
  }
}

namespace {

kthread_worker* __kthread_create_worker(int cpu, unsigned flags, const char namefmt[], va_list args) {
  auto* worker = static_cast<kthread_worker*>(kzalloc(sizeof(kthread_worker), GFP_KERNEL));
  if (!worker) return ERR_PTR<kthread_worker>(-ENOMEM);
  kthread_init_worker(worker);
  task_struct* task = __kthread_create_on_node(kthread_worker_fn, worker, NUMA_NO_NODE, namefmt, args);
  if (IS_ERR(task)) {
    kfree(worker);
    return ERR_PTR<kthread_worker>(PTR_ERR(task));
  }
  if (cpu >= 0) kthread_bind(task, static_cast<unsigned>(cpu));
  worker->flags = flags;
  worker->task = task;
  wake_up_process(task);
  return worker;
}

bool queuing_blocked(kthread_worker*, kthread_work* work) {
  return !list_empty(&work->node) || work->canceling;
}

void insert_work_sanity_check(kthread_worker* worker, kthread_work* work) {
  WARN_ON_ONCE(!list_empty(&work->node));
  WARN_ON_ONCE(work->worker && work->worker != worker);
}

void kthread_insert_work(kthread_worker* worker, kthread_work* work, list_head* pos) {
  insert_work_sanity_check(worker, work);
  list_add_tail(&work->node, pos);
  work->worker = worker;
  if (!worker->current_work && likely(worker->task)) wake_up_process(worker->task);
}

void __kthread_queue_delayed_work(kthread_worker* worker, kthread_delayed_work* dwork, unsigned long delay) {
  timer_list* timer = &dwork->timer;
  kthread_work* work = &dwork->work;
  WARN_ON_ONCE(timer->function != kthread_delayed_work_timer_fn ||
               timer->data != reinterpret_cast<unsigned long>(dwork));
  if (!delay) {
    kthread_insert_work(worker, work, &worker->work_list);
    return;
  }
  insert_work_sanity_check(worker, work);
  list_add(&work->node, &worker->delayed_work_list);
  work->worker = worker;
  timer->expires = jiffies + delay;
  add_timer(timer);
}

struct flush_item {
  kthread_work work;
  completion done;
};

void kthread_flush_work_fn(kthread_work* work) {
  auto* fwork = container_of(work, flush_item, work);
  complete(&fwork->done);
}

// With the worker's lock held (flags saved in *flags, which the timer wait may drop and
// retake): takes a pending instance off its list; true when there was one.
bool __kthread_cancel_work(kthread_work* work, bool is_dwork, unsigned long* flags) {
  if (is_dwork) {
    kthread_delayed_work* dwork = container_of(work, kthread_delayed_work, work);
    kthread_worker* worker = work->worker;
    // The timer callback may be spinning on the lock: let it in while the timer goes.
    work->canceling++;
    spin_unlock_irqrestore(&worker->lock, *flags);
    (void)del_timer_sync(&dwork->timer);
    spin_lock_irqsave(&worker->lock, *flags);
    work->canceling--;
  }
  if (!list_empty(&work->node)) {
    list_del_init(&work->node);
    return true;
  }
  return false;
}

bool __kthread_cancel_work_sync(kthread_work* work, bool is_dwork) {
  kthread_worker* worker = work->worker;
  if (!worker) return false;
  unsigned long flags;
  spin_lock_irqsave(&worker->lock, flags);
  WARN_ON_ONCE(work->worker != worker);
  bool ret = __kthread_cancel_work(work, is_dwork, &flags);
  if (worker->current_work == work) {
    // A running instance is waited for, with queueing refused meanwhile.
    work->canceling++;
    spin_unlock_irqrestore(&worker->lock, flags);
    kthread_flush_work(work);
    spin_lock_irqsave(&worker->lock, flags);
    work->canceling--;
  }
  spin_unlock_irqrestore(&worker->lock, flags);
  return ret;
}

}  // namespace

kthread_worker* kthread_create_worker(unsigned flags, const char* namefmt, ...) {
  va_list args;
  va_start(args, namefmt);
  kthread_worker* worker = __kthread_create_worker(-1, flags, namefmt, args);
  va_end(args);
  return worker;
}

kthread_worker* kthread_create_worker_on_cpu(int cpu, unsigned flags, const char* namefmt, ...) {
  va_list args;
  va_start(args, namefmt);
  kthread_worker* worker = __kthread_create_worker(cpu, flags, namefmt, args);
  va_end(args);
  return worker;
}

bool kthread_queue_work(kthread_worker* worker, kthread_work* work) {
  SpinLockIrqSave g(worker->lock);
  if (queuing_blocked(worker, work)) return false;
  kthread_insert_work(worker, work, &worker->work_list);
  return true;
}

void kthread_delayed_work_timer_fn(unsigned long data) {
  auto* dwork = reinterpret_cast<kthread_delayed_work*>(data);
  kthread_work* work = &dwork->work;
  kthread_worker* worker = work->worker;
  // Reinitialised while pending: nothing to run it on.
  if (WARN_ON_ONCE(!worker)) return;
  SpinLockGuard g(worker->lock);
  WARN_ON_ONCE(work->worker != worker);
  WARN_ON_ONCE(list_empty(&work->node));
  list_del_init(&work->node);
  kthread_insert_work(worker, work, &worker->work_list);
}

bool kthread_queue_delayed_work(kthread_worker* worker, kthread_delayed_work* dwork, unsigned long delay) {
  SpinLockIrqSave g(worker->lock);
  if (queuing_blocked(worker, &dwork->work)) return false;
  __kthread_queue_delayed_work(worker, dwork, delay);
  return true;
}

bool kthread_mod_delayed_work(kthread_worker* worker, kthread_delayed_work* dwork, unsigned long delay) {
  kthread_work* work = &dwork->work;
  unsigned long flags;
  bool ret = false;
  spin_lock_irqsave(&worker->lock, flags);
  if (!work->worker) {
    __kthread_queue_delayed_work(worker, dwork, delay);
  } else {
    WARN_ON_ONCE(work->worker != worker);
    if (!work->canceling) {
      ret = __kthread_cancel_work(work, true, &flags);
      __kthread_queue_delayed_work(worker, dwork, delay);
    }
  }
  spin_unlock_irqrestore(&worker->lock, flags);
  return ret;
}

void kthread_flush_work(kthread_work* work) {
  flush_item fwork;
  kthread_init_work(&fwork.work, kthread_flush_work_fn);
  init_completion(&fwork.done);
  kthread_worker* worker = work->worker;
  if (!worker) return;
  bool noop = false;
  {
    SpinLockIrq g(worker->lock);
    WARN_ON_ONCE(work->worker != worker);
    if (!list_empty(&work->node))
      kthread_insert_work(worker, &fwork.work, work->node.next);
    else if (worker->current_work == work)
      kthread_insert_work(worker, &fwork.work, worker->work_list.next);
    else
      noop = true;
  }
  if (!noop) wait_for_completion(&fwork.done);
}

bool kthread_cancel_work_sync(kthread_work* work) { return __kthread_cancel_work_sync(work, false); }

bool kthread_cancel_delayed_work_sync(kthread_delayed_work* dwork) {
  return __kthread_cancel_work_sync(&dwork->work, true);
}

void kthread_flush_worker(kthread_worker* worker) {
  flush_item fwork;
  kthread_init_work(&fwork.work, kthread_flush_work_fn);
  init_completion(&fwork.done);
  (void)kthread_queue_work(worker, &fwork.work);
  wait_for_completion(&fwork.done);
}

void kthread_destroy_worker(kthread_worker* worker) {
  task_struct* task = worker->task;
  if (WARN_ON(!task)) return;
  kthread_flush_worker(worker);
  (void)kthread_stop(task);
  WARN_ON(!list_empty(&worker->work_list));
  kfree(worker);
}

}  // namespace krevo
