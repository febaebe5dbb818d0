// Wait queues.
#include <krevo/errno.h>
#include <krevo/wait.h>

namespace krevo {

void __init_waitqueue_head(wait_queue_head* wq_head, const char*, lock_class_key*) {
  spin_lock_init(&wq_head->lock);
  INIT_LIST_HEAD(&wq_head->head);
}

int default_wake_function(wait_queue_entry* wq_entry, unsigned mode, int, void*) {
  auto* t = static_cast<task_struct*>(wq_entry->private_);
  if (!(READ_ONCE(t->state) & static_cast<long>(mode))) return 0;
  smp_mb();
  WRITE_ONCE(t->state, TASK_RUNNING);
  return 1;
}

int autoremove_wake_function(wait_queue_entry* wq_entry, unsigned mode, int flags, void* key) {
  int ret = default_wake_function(wq_entry, mode, flags, key);
  if (ret) list_del_init(&wq_entry->entry);
  return ret;
}

void init_wait_entry(wait_queue_entry* wq_entry, int flags) {
  wq_entry->flags = static_cast<unsigned>(flags);
  wq_entry->private_ = current;
  wq_entry->func = autoremove_wake_function;
  INIT_LIST_HEAD(&wq_entry->entry);
}

void prepare_to_wait(wait_queue_head* wq_head, wait_queue_entry* wq_entry, long state) {
  wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
  SpinLockIrqSave g(wq_head->lock);
  if (list_empty(&wq_entry->entry)) list_add(&wq_entry->entry, &wq_head->head);
  set_current_state(state);
}

void prepare_to_wait_exclusive(wait_queue_head* wq_head, wait_queue_entry* wq_entry, long state) {
  wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
  SpinLockIrqSave g(wq_head->lock);
  if (list_empty(&wq_entry->entry)) list_add_tail(&wq_entry->entry, &wq_head->head);
  set_current_state(state);
}

long prepare_to_wait_event(wait_queue_head* wq_head, wait_queue_entry* wq_entry, long state) {
  SpinLockIrqSave g(wq_head->lock);
  if (signal_pending_state(state, current)) {
    list_del_init(&wq_entry->entry);
    return -ERESTARTSYS;
  }
  if (list_empty(&wq_entry->entry)) {
    if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
      list_add_tail(&wq_entry->entry, &wq_head->head);
    else
      list_add(&wq_entry->entry, &wq_head->head);
  }
  set_current_state(state);
  return 0;
}

void finish_wait(wait_queue_head* wq_head, wait_queue_entry* wq_entry) {
  __set_current_state(TASK_RUNNING);
  if (!list_empty(&wq_entry->entry)) {
    SpinLockIrqSave g(wq_head->lock);
    list_del_init(&wq_entry->entry);
  }
}

void __wake_up(wait_queue_head* wq_head, unsigned mode, int nr_exclusive, void* key) {
  SpinLockIrqSave g(wq_head->lock);
  for (list_head* l = wq_head->head.next; l != &wq_head->head;) {
    list_head* next = l->next;
    auto* e = container_of(l, wait_queue_entry, entry);
    unsigned flags = e->flags;
    int ret = e->func(e, mode, 0, key);
    if (ret < 0) break;
    if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive) break;
    l = next;
  }
}

}  // namespace krevo
