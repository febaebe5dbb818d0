// Task work: callbacks queued on a task (newest first, with compare-and-exchange) that
// the task runs itself on its way back to user mode or at exit. At exit the list is
// closed with a sentinel that is never run.
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/sched.h>
#include <krevo/task_work.h>

namespace krevo {

namespace {

void work_exited_fn(callback_head*) {}
callback_head work_exited = {nullptr, work_exited_fn};

bool cas(callback_head** p, callback_head* old, callback_head* n) {
  return __atomic_compare_exchange_n(p, &old, n, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

}  // namespace

int task_work_add(task_struct* task, callback_head* work, bool notify) {
  callback_head* head;
  do {
    head = __atomic_load_n(&task->task_works, __ATOMIC_ACQUIRE);
    if (unlikely(head == &work_exited)) return -ESRCH;
    work->next = head;
  } while (!cas(&task->task_works, head, work));
  if (notify) {
    thread_info* ti = task == current ? current_thread_info() : task_thread_info(task);
    if (!(__atomic_fetch_or(&ti->flags, 1u << TIF_NOTIFY_RESUME, __ATOMIC_SEQ_CST) & (1u << TIF_NOTIFY_RESUME)))
      kick_process(task);
  }
  return 0;
}

callback_head* task_work_cancel(task_struct* task, void (*func)(callback_head*)) {
  if (!__atomic_load_n(&task->task_works, __ATOMIC_ACQUIRE)) return nullptr;
  callback_head** pprev = &task->task_works;
  callback_head* work;
  unsigned long flags;
  spin_lock_irqsave(&task->pi_lock, flags);
  while ((work = __atomic_load_n(pprev, __ATOMIC_ACQUIRE))) {
    if (work->func != func)
      pprev = &work->next;
    else if (cas(pprev, work, work->next))
      break;
  }
  spin_unlock_irqrestore(&task->pi_lock, flags);
  return work;
}

void task_work_run() {
  task_struct* task = current;
  for (;;) {
    callback_head* work;
    for (;;) {
      work = __atomic_load_n(&task->task_works, __ATOMIC_ACQUIRE);
      // An empty list of an exiting task is closed for good.
      callback_head* head = !work && (task->flags & PF_EXITING) ? &work_exited : nullptr;
      if (!work && !head) return;
      if (cas(&task->task_works, work, head)) break;
    }
    if (!work) return;
    // A cancel may still be walking the taken list under the lock.
    while (spin_is_locked(&task->pi_lock)) cpu_relax();
    do {
      callback_head* next = work->next;
      work->func(work);
      work = next;
      cond_resched();
    } while (work);
  }
}

bool task_work_pending(const task_struct* p) {
  callback_head* w = __atomic_load_n(&p->task_works, __ATOMIC_ACQUIRE);
  return w && w != &work_exited;
}

}  // namespace krevo
