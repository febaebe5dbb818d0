// Wait queues and bit waits.
#include <krevo/errno.h>
#include <krevo/hash.h>
#include <krevo/jiffies.h>
#include <krevo/wait.h>

namespace krevo {

void __init_waitqueue_head(wait_queue_head* wq_head, const char*, lock_class_key*) {
  spin_lock_init(&wq_head->lock);
  INIT_LIST_HEAD(&wq_head->head);
}

int default_wake_function(wait_queue_entry* wq_entry, unsigned mode, int wake_flags, void*) {
  return try_to_wake_up(static_cast<task_struct*>(wq_entry->private_), mode, wake_flags);
}

int autoremove_wake_function(wait_queue_entry* wq_entry, unsigned mode, int wake_flags, void* key) {
  int ret = default_wake_function(wq_entry, mode, wake_flags, key);
  if (ret) list_del_init(&wq_entry->entry);
  return ret;
}

int woken_wake_function(wait_queue_entry* wq_entry, unsigned mode, int wake_flags, void* key) {
  smp_wmb();
  __atomic_fetch_or(&wq_entry->flags, WQ_FLAG_WOKEN, __ATOMIC_RELAXED);
  return default_wake_function(wq_entry, mode, wake_flags, key);
}

void init_wait_entry(wait_queue_entry* wq_entry, int flags) {
  wq_entry->flags = static_cast<unsigned>(flags);
  wq_entry->private_ = current;
  wq_entry->func = autoremove_wake_function;
  INIT_LIST_HEAD(&wq_entry->entry);
}

void add_wait_queue(wait_queue_head* wq_head, wait_queue_entry* wq_entry) {
  wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
  SpinLockIrqSave g(wq_head->lock);
  __add_wait_queue(wq_head, wq_entry);
}

void add_wait_queue_exclusive(wait_queue_head* wq_head, wait_queue_entry* wq_entry) {
  wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
  SpinLockIrqSave g(wq_head->lock);
  __add_wait_queue_entry_tail(wq_head, wq_entry);
}

void remove_wait_queue(wait_queue_head* wq_head, wait_queue_entry* wq_entry) {
  SpinLockIrqSave g(wq_head->lock);
  __remove_wait_queue(wq_head, wq_entry);
}

void prepare_to_wait(wait_queue_head* wq_head, wait_queue_entry* wq_entry, long state) {
  wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
  SpinLockIrqSave g(wq_head->lock);
  if (list_empty(&wq_entry->entry)) __add_wait_queue(wq_head, wq_entry);
  set_current_state(state);
}

void prepare_to_wait_exclusive(wait_queue_head* wq_head, wait_queue_entry* wq_entry, long state) {
  wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
  SpinLockIrqSave g(wq_head->lock);
  if (list_empty(&wq_entry->entry)) __add_wait_queue_entry_tail(wq_head, wq_entry);
  set_current_state(state);
}

long prepare_to_wait_event(wait_queue_head* wq_head, wait_queue_entry* wq_entry, long state) {
  SpinLockIrqSave g(wq_head->lock);
  if (signal_pending_state(state, current)) {
    // A wake-up that chose this exclusive waiter must not be lost: unlinked here, the
    // next wake-up picks another one, and the caller re-tests its condition.
    list_del_init(&wq_entry->entry);
    return -ERESTARTSYS;
  }
  if (list_empty(&wq_entry->entry)) {
    if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
      __add_wait_queue_entry_tail(wq_head, wq_entry);
    else
      __add_wait_queue(wq_head, wq_entry);
  }
  set_current_state(state);
  return 0;
}

void finish_wait(wait_queue_head* wq_head, wait_queue_entry* wq_entry) {
  __set_current_state(TASK_RUNNING);
  // An entry an auto-removing wake-up already took off costs no lock.
  if (!list_empty_careful(&wq_entry->entry)) {
    SpinLockIrqSave g(wq_head->lock);
    list_del_init(&wq_entry->entry);
  }
}

__sched long wait_woken(wait_queue_entry* wq_entry, unsigned mode, long timeout) {
  set_current_state(mode);
  if (!(__atomic_load_n(&wq_entry->flags, __ATOMIC_RELAXED) & WQ_FLAG_WOKEN))
    timeout = schedule_timeout(timeout);
  __set_current_state(TASK_RUNNING);
  __atomic_fetch_and(&wq_entry->flags, ~WQ_FLAG_WOKEN, __ATOMIC_RELAXED);
  smp_mb();
  return timeout;
}

void __wake_up_common(wait_queue_head* wq_head, unsigned mode, int nr_exclusive, int wake_flags,
                      void* key) {
  list_head* l = wq_head->head.next;
  while (l != &wq_head->head) {
    // The wake function may unlink the entry, and the woken task free it.
    list_head* next = l->next;
    auto* e = container_of(l, wait_queue_entry, entry);
    unsigned flags = e->flags;
    if (e->func(e, mode, wake_flags, key) && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive) break;
    l = next;
  }
}

void __wake_up(wait_queue_head* wq_head, unsigned mode, int nr_exclusive, void* key) {
  SpinLockIrqSave g(wq_head->lock);
  __wake_up_common(wq_head, mode, nr_exclusive, 0, key);
}

void __wake_up_locked(wait_queue_head* wq_head, unsigned mode, int nr) {
  __wake_up_common(wq_head, mode, nr, 0, nullptr);
}

void __wake_up_locked_key(wait_queue_head* wq_head, unsigned mode, void* key) {
  __wake_up_common(wq_head, mode, 1, 0, key);
}

void __wake_up_sync_key(wait_queue_head* wq_head, unsigned mode, int nr_exclusive, void* key) {
  if (!wq_head) return;
  int wake_flags = nr_exclusive == 1 ? WF_SYNC : 0;
  SpinLockIrqSave g(wq_head->lock);
  __wake_up_common(wq_head, mode, nr_exclusive, wake_flags, key);
}

void __wake_up_sync(wait_queue_head* wq_head, unsigned mode, int nr_exclusive) {
  __wake_up_sync_key(wq_head, mode, nr_exclusive, nullptr);
}

// Bit waits.

namespace {

constexpr unsigned WAIT_TABLE_BITS = 8, WAIT_TABLE_SIZE = 1u << WAIT_TABLE_BITS;

// Ready before anything can wait (an empty head points to itself).
wait_queue_head bit_wait_table[WAIT_TABLE_SIZE];

wait_bit_queue* to_wait_bit_queue(wait_queue_entry* e) { return container_of(e, wait_bit_queue, wait); }

}  // namespace

wait_queue_head* bit_waitqueue(void* word, int bit) {
  u32 v = (static_cast<u32>(reinterpret_cast<uintptr_t>(word)) << 5) | static_cast<u32>(bit);
  return &bit_wait_table[hash_32(v, WAIT_TABLE_BITS)];
}

int wake_bit_function(wait_queue_entry* wq_entry, unsigned mode, int wake_flags, void* arg) {
  auto* key = static_cast<wait_bit_key*>(arg);
  wait_bit_queue* w = to_wait_bit_queue(wq_entry);
  if (w->key.flags != key->flags || w->key.bit_nr != key->bit_nr || word_bit_set(key->flags, key->bit_nr))
    return 0;
  return autoremove_wake_function(wq_entry, mode, wake_flags, key);
}

int wake_atomic_t_function(wait_queue_entry* wq_entry, unsigned mode, int wake_flags, void* arg) {
  auto* key = static_cast<wait_bit_key*>(arg);
  wait_bit_queue* w = to_wait_bit_queue(wq_entry);
  if (w->key.flags != key->flags || w->key.bit_nr != key->bit_nr ||
      atomic_read(static_cast<atomic_t*>(key->flags)) != 0)
    return 0;
  return autoremove_wake_function(wq_entry, mode, wake_flags, key);
}

void __wake_up_bit(wait_queue_head* wq_head, void* word, int bit) {
  wait_bit_key key{word, bit, 0};
  if (waitqueue_active(wq_head)) __wake_up(wq_head, TASK_NORMAL, 1, &key);
}

void wake_up_bit(void* word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

void wake_up_atomic_t(atomic_t* counter) {
  wait_queue_head* wq_head = bit_waitqueue(counter, 0);
  wait_bit_key key{counter, WAIT_ATOMIC_T_BIT_NR, 0};
  if (waitqueue_active(wq_head)) __wake_up(wq_head, TASK_NORMAL, 1, &key);
}

__sched int __wait_on_bit(wait_queue_head* wq_head, wait_bit_queue* wbq_entry, wait_bit_action_f action,
                          unsigned mode) {
  int ret = 0;
  do {
    prepare_to_wait(wq_head, &wbq_entry->wait, mode);
    if (word_bit_set(wbq_entry->key.flags, wbq_entry->key.bit_nr))
      ret = action(&wbq_entry->key, static_cast<int>(mode));
  } while (word_bit_set(wbq_entry->key.flags, wbq_entry->key.bit_nr) && !ret);
  finish_wait(wq_head, &wbq_entry->wait);
  return ret;
}

__sched int __wait_on_bit_lock(wait_queue_head* wq_head, wait_bit_queue* wbq_entry,
                               wait_bit_action_f action, unsigned mode) {
  auto* word = static_cast<unsigned long*>(wbq_entry->key.flags);
  auto bit = static_cast<unsigned>(wbq_entry->key.bit_nr);
  for (;;) {
    int ret = 0;
    prepare_to_wait_exclusive(wq_head, &wbq_entry->wait, mode);
    if (test_bit(bit, word)) {
      ret = action(&wbq_entry->key, static_cast<int>(mode));
      if (ret) finish_wait(wq_head, &wbq_entry->wait);
    }
    if (!test_and_set_bit(bit, word)) {
      // The bit is ours, even if the action has just failed.
      if (!ret) finish_wait(wq_head, &wbq_entry->wait);
      return 0;
    }
    if (ret) return ret;
  }
}

namespace {

void init_bit_record(wait_bit_queue* w, void* word, int bit, wait_queue_func_t func) {
  w->key = {word, bit, 0};
  w->wait.flags = 0;
  w->wait.private_ = current;
  w->wait.func = func;
  INIT_LIST_HEAD(&w->wait.entry);
}

}  // namespace

void init_wait_bit_queue(wait_bit_queue* w, void* word, int bit) { init_bit_record(w, word, bit, wake_bit_function); }

__sched int out_of_line_wait_on_bit(void* word, int bit, wait_bit_action_f action, unsigned mode) {
  wait_bit_queue w;
  init_bit_record(&w, word, bit, wake_bit_function);
  return __wait_on_bit(bit_waitqueue(word, bit), &w, action, mode);
}

__sched int out_of_line_wait_on_bit_timeout(void* word, int bit, wait_bit_action_f action, unsigned mode,
                                            unsigned long timeout) {
  wait_bit_queue w;
  init_bit_record(&w, word, bit, wake_bit_function);
  w.key.timeout = jiffies + timeout;
  return __wait_on_bit(bit_waitqueue(word, bit), &w, action, mode);
}

__sched int out_of_line_wait_on_bit_lock(void* word, int bit, wait_bit_action_f action, unsigned mode) {
  wait_bit_queue w;
  init_bit_record(&w, word, bit, wake_bit_function);
  return __wait_on_bit_lock(bit_waitqueue(word, bit), &w, action, mode);
}

__sched int out_of_line_wait_on_atomic_t(atomic_t* counter, int (*action)(atomic_t*), unsigned mode) {
  wait_queue_head* wq_head = bit_waitqueue(counter, 0);
  wait_bit_queue w;
  init_bit_record(&w, counter, WAIT_ATOMIC_T_BIT_NR, wake_atomic_t_function);
  int ret = 0;
  do {
    {
      SpinLockIrqSave g(wq_head->lock);
      if (list_empty(&w.wait.entry)) __add_wait_queue(wq_head, &w.wait);
      set_current_state(mode);
    }
    if (atomic_read(counter) == 0) break;
    ret = action(counter);
  } while (!ret && atomic_read(counter) != 0);
  __set_current_state(TASK_RUNNING);
  if (!list_empty_careful(&w.wait.entry)) {
    SpinLockIrqSave g(wq_head->lock);
    list_del_init(&w.wait.entry);
  }
  return ret;
}

namespace {

int bit_wait_result(int mode) { return signal_pending_state(mode, current) ? -EINTR : 0; }

int bit_wait_timed(wait_bit_key* word, int mode, long (*sleep)(long)) {
  unsigned long now = READ_ONCE(jiffies);
  if (time_after_eq(now, word->timeout)) return -EAGAIN;
  sleep(static_cast<long>(word->timeout - now));
  return bit_wait_result(mode);
}

}  // namespace

__sched int bit_wait(wait_bit_key*, int mode) {
  schedule();
  return bit_wait_result(mode);
}

__sched int bit_wait_io(wait_bit_key*, int mode) {
  io_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
  return bit_wait_result(mode);
}

__sched int bit_wait_timeout(wait_bit_key* word, int mode) {
  return bit_wait_timed(word, mode, schedule_timeout);
}

__sched int bit_wait_io_timeout(wait_bit_key* word, int mode) {
  return bit_wait_timed(word, mode, io_schedule_timeout);
}

__sched int atomic_t_wait(atomic_t*) {
  schedule();
  return 0;
}

}  // namespace krevo
