// Task work: callbacks a task runs itself on its way back to user mode or at exit.
#pragma once
#include <krevo/types.h>

namespace krevo {

struct task_struct;

// A deferred callback: the next link and the function, which receives the record itself
// (callers embed it in their own objects).
struct callback_head {
  callback_head* next;
  void (*func)(callback_head* head);
};

inline void init_task_work(callback_head* twork, void (*func)(callback_head*)) { twork->func = func; }

// Queues the work for the task (newest first); with notify the task is sent through the
// return-to-user path soon. -ESRCH once the task's list is closed by its exit.
[[nodiscard]] int task_work_add(task_struct* task, callback_head* twork, bool notify);
// Takes the newest queued work with this function off the task's list, or null.
callback_head* task_work_cancel(task_struct* task, void (*func)(callback_head*));
// Runs the current task's works until none is left; an exiting task's list is closed.
void task_work_run();
// Whether the task has works queued.
bool task_work_pending(const task_struct* p);

}  // namespace krevo
