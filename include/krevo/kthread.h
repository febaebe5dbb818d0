// Kernel threads, made by kthreadd (process 2) on request, with their stop and park
// requests; and kthread workers, kernel threads that run a queue of work items.
#pragma once
#include <krevo/compiler.h>
#include <krevo/completion.h>
#include <krevo/cpumask.h>
#include <krevo/list.h>
#include <krevo/spinlock.h>
#include <krevo/timer.h>
#include <krevo/types.h>

namespace krevo {

struct task_struct;

// A new thread running threadfn(data), stopped until woken (an error pointer on failure:
// -ENOMEM, -EINTR when the caller was killed while waiting, or the fork's error). The
// name is printf-formatted.
task_struct* kthread_create_on_node(int (*threadfn)(void* data), void* data, int node, const char* namefmt, ...)
    __printf(4, 5);
#define kthread_create(threadfn, data, ...) ::krevo::kthread_create_on_node(threadfn, data, -1, __VA_ARGS__)
// As above, bound to cpu and marked per-processor; the name's one argument is the cpu.
task_struct* kthread_create_on_cpu(int (*threadfn)(void* data), void* data, unsigned cpu, const char* namefmt);
// Creates and wakes a thread.
#define kthread_run(threadfn, data, ...) ::krevo::kthread_wake_new(kthread_create(threadfn, data, __VA_ARGS__))

void free_kthread_struct(task_struct* k);
void kthread_bind(task_struct* k, unsigned cpu);
void kthread_bind_mask(task_struct* k, const cpumask* mask);
// The thread's exit code once it has exited (-EINTR if it never ran its function).
int kthread_stop(task_struct* k);
bool kthread_should_stop();
bool kthread_should_park();
bool kthread_freezable_should_stop(bool* was_frozen);
void* kthread_data(task_struct* k);
void* kthread_probe_data(task_struct* k);
// 0 once the thread has parked (-ENOSYS for an exiting task).
int kthread_park(task_struct* k);
void kthread_unpark(task_struct* k);
void kthread_parkme();
// The preferred memory node of a new task's records: none here.
int tsk_fork_get_node(task_struct* tsk);

// The body of process 2; never returns.
int kthreadd(void* unused);
extern task_struct* kthreadd_task;

// Kthread workers.
struct kthread_work;
using kthread_work_func_t = void (*)(kthread_work* work);

constexpr unsigned KTW_FREEZABLE = 1u << 0;

struct kthread_worker {
  unsigned flags;
  spinlock_t lock;
  list_head work_list;
  list_head delayed_work_list;
  task_struct* task;
  kthread_work* current_work;
};

struct kthread_work {
  list_head node;
  kthread_work_func_t func;
  kthread_worker* worker;
  int canceling;  // cancel operations in progress: queueing is refused meanwhile
};

struct kthread_delayed_work {
  kthread_work work;
  timer_list timer;
};

void __kthread_init_worker(kthread_worker* worker, const char* name, void* key);
inline void kthread_init_worker(kthread_worker* worker) { __kthread_init_worker(worker, "", nullptr); }
void kthread_init_work(kthread_work* work, kthread_work_func_t fn);
void kthread_delayed_work_timer_fn(unsigned long data);
void kthread_init_delayed_work(kthread_delayed_work* dwork, kthread_work_func_t fn);

int kthread_worker_fn(void* worker_ptr);
kthread_worker* kthread_create_worker(unsigned flags, const char* namefmt, ...) __printf(2, 3);
kthread_worker* kthread_create_worker_on_cpu(int cpu, unsigned flags, const char* namefmt, ...) __printf(3, 4);

bool kthread_queue_work(kthread_worker* worker, kthread_work* work);
bool kthread_queue_delayed_work(kthread_worker* worker, kthread_delayed_work* dwork, unsigned long delay);
bool kthread_mod_delayed_work(kthread_worker* worker, kthread_delayed_work* dwork, unsigned long delay);
void kthread_flush_work(kthread_work* work);
void kthread_flush_worker(kthread_worker* worker);
bool kthread_cancel_work_sync(kthread_work* work);
bool kthread_cancel_delayed_work_sync(kthread_delayed_work* dwork);
void kthread_destroy_worker(kthread_worker* worker);

// Wakes a thread just created (an error pointer is passed on).
task_struct* kthread_wake_new(task_struct* k);

}  // namespace krevo
