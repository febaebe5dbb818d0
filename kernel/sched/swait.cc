// Simple wait queues.
#include <krevo/errno.h>
#include <krevo/swait.h>

namespace krevo {

void __init_swait_queue_head(swait_queue_head* q, const char*, lock_class_key*) {
  spin_lock_init(&q->lock);
  INIT_LIST_HEAD(&q->task_list);
}

void __prepare_to_swait(swait_queue_head* q, swait_queue* wait) {
  wait->task = current;
  if (list_empty(&wait->task_list)) list_add(&wait->task_list, &q->task_list);
}

void prepare_to_swait(swait_queue_head* q, swait_queue* wait, long state) {
  SpinLockIrqSave g(q->lock);
  __prepare_to_swait(q, wait);
  set_current_state(state);
}

long prepare_to_swait_event(swait_queue_head* q, swait_queue* wait, long state) {
  if (signal_pending_state(state, current)) {
    // A waiter queued in an earlier pass leaves the queue here: the caller's loop ends
    // without finish_swait, and the waiter lives on its stack.
    if (!list_empty_careful(&wait->task_list)) {
      SpinLockIrqSave g(q->lock);
      list_del_init(&wait->task_list);
    }
    return -ERESTARTSYS;
  }
  prepare_to_swait(q, wait, state);
  return 0;
}

void __finish_swait(swait_queue_head*, swait_queue* wait) {
  __set_current_state(TASK_RUNNING);
  if (!list_empty(&wait->task_list)) list_del_init(&wait->task_list);
}

void finish_swait(swait_queue_head* q, swait_queue* wait) {
  __set_current_state(TASK_RUNNING);
  if (!list_empty_careful(&wait->task_list)) {
    SpinLockIrqSave g(q->lock);
    list_del_init(&wait->task_list);
  }
}

void swake_up_locked(swait_queue_head* q) {
  if (list_empty(&q->task_list)) return;
  swait_queue* curr = list_first_entry(&q->task_list, swait_queue, task_list);
  wake_up_process(curr->task);
  list_del_init(&curr->task_list);
}

void swake_up(swait_queue_head* q) {
  if (!swait_active(q)) return;
  SpinLockIrqSave g(q->lock);
  swake_up_locked(q);
}

void swake_up_all(swait_queue_head* q) {
  if (!swait_active(q)) return;
  LIST_HEAD(tmp);
  spin_lock_irq(&q->lock);
  list_splice_init(&q->task_list, &tmp);
  while (!list_empty(&tmp)) {
    swait_queue* curr = list_first_entry(&tmp, swait_queue, task_list);
    wake_up_state(curr->task, TASK_NORMAL);
    list_del_init(&curr->task_list);
    if (list_empty(&tmp)) break;
    // Interrupts come on between two wake-ups.
    spin_unlock_irq(&q->lock);
    spin_lock_irq(&q->lock);
  }
  spin_unlock_irq(&q->lock);
}

}  // namespace krevo
