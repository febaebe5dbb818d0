// Priority-inheritance mutexes.
//
// Lock order: a lock's wait lock, then a task's pi_lock, then run-queue locks. The chain
// walk goes the other way (a task, then the lock it waits for), so it only tries the wait
// lock and backs off; it holds a reference on the task it stands on and re-checks the
// chain after every pause.
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/preempt.h>
#include <krevo/hrtimer.h>
#include <krevo/printk.h>
#include <krevo/rtmutex.h>
#include <krevo/sched_param.h>

namespace krevo {

int max_lock_depth = 1024;

namespace {

constexpr int kMaxDlPrio = 0;  // priorities below it are deadline priorities
inline bool is_dl_prio(int prio) { return prio < kMaxDlPrio; }

inline unsigned long task_word(task_struct* t) { return reinterpret_cast<unsigned long>(t); }

// --- The owner word ---------------------------------------------------------------------

void rt_mutex_set_owner(rt_mutex* lock, task_struct* owner) {
  unsigned long val = task_word(owner);
  if (rt_mutex_has_waiters(lock)) val |= RT_MUTEX_HAS_WAITERS;
  lock->owner.store(val, mo::release);
}

inline void clear_rt_mutex_waiters(rt_mutex* lock) {
  lock->owner.store(lock->owner.load(mo::relaxed) & ~RT_MUTEX_HAS_WAITERS, mo::relaxed);
}

// After a wait: a has-waiters bit left by try_to_take with nobody queued goes.
inline void fixup_rt_mutex_waiters(rt_mutex* lock) {
  if (!rt_mutex_has_waiters(lock)) clear_rt_mutex_waiters(lock);
}

// Sets the has-waiters bit, so that every fast-path attempt fails and comes to the wait lock.
void mark_rt_mutex_waiters(rt_mutex* lock) {
  unsigned long owner = lock->owner.load(mo::relaxed);
  while (!lock->owner.compare_exchange(owner, owner | RT_MUTEX_HAS_WAITERS, mo::relaxed)) {
  }
}

inline bool rt_mutex_cmpxchg_acquire(rt_mutex* lock, task_struct* old, task_struct* n) {
  unsigned long expected = task_word(old);
  return lock->owner.compare_exchange(expected, task_word(n), mo::acquire);
}
inline bool rt_mutex_cmpxchg_release(rt_mutex* lock, task_struct* old, task_struct* n) {
  unsigned long expected = task_word(old);
  return lock->owner.compare_exchange(expected, task_word(n), mo::release);
}

// --- Waiter trees -----------------------------------------------------------------------

// a goes before b: more urgent, or of an equal deadline priority with an earlier deadline.
bool rt_mutex_waiter_less(const rt_mutex_waiter* a, const rt_mutex_waiter* b) {
  if (a->prio < b->prio) return true;
  if (is_dl_prio(a->prio) && a->prio <= b->prio)
    return static_cast<s64>(a->task->dl.deadline - b->task->dl.deadline) < 0;
  return false;
}

// A waiter's node in the lock's tree, or in the owner's (Pi).
template <bool Pi>
rb_node* node_of(rt_mutex_waiter* w) { return Pi ? &w->pi_tree_entry : &w->tree_entry; }
template <bool Pi>
rt_mutex_waiter* waiter_of(rb_node* n) {
  return Pi ? container_of(n, rt_mutex_waiter, pi_tree_entry) : container_of(n, rt_mutex_waiter, tree_entry);
}

template <bool Pi>
void waiter_insert(rb_root* root, rb_node** leftmost, rt_mutex_waiter* waiter) {
  rb_node** link = &root->node;
  rb_node* parent = nullptr;
  bool is_leftmost = true;
  while (*link) {
    parent = *link;
    if (rt_mutex_waiter_less(waiter, waiter_of<Pi>(parent))) {
      link = &parent->left;
    } else {
      link = &parent->right;
      is_leftmost = false;
    }
  }
  if (is_leftmost) *leftmost = node_of<Pi>(waiter);
  rb_link_node(node_of<Pi>(waiter), parent, link);
  rb_insert_color(node_of<Pi>(waiter), root);
}

template <bool Pi>
void waiter_erase(rb_root* root, rb_node** leftmost, rt_mutex_waiter* waiter) {
  rb_node* node = node_of<Pi>(waiter);
  if (RB_EMPTY_NODE(node)) return;
  if (*leftmost == node) *leftmost = rb_next(node);
  rb_erase(node, root);
  RB_CLEAR_NODE(node);
}

void rt_mutex_enqueue(rt_mutex* lock, rt_mutex_waiter* w) {
  waiter_insert<false>(&lock->waiters, &lock->waiters_leftmost, w);
}
void rt_mutex_dequeue(rt_mutex* lock, rt_mutex_waiter* w) {
  waiter_erase<false>(&lock->waiters, &lock->waiters_leftmost, w);
}
void rt_mutex_enqueue_pi(task_struct* task, rt_mutex_waiter* w) {
  waiter_insert<true>(&task->pi_waiters, &task->pi_waiters_leftmost, w);
}
void rt_mutex_dequeue_pi(task_struct* task, rt_mutex_waiter* w) {
  waiter_erase<true>(&task->pi_waiters, &task->pi_waiters_leftmost, w);
}

inline bool task_has_pi_waiters(task_struct* p) { return !RB_EMPTY_ROOT(&p->pi_waiters); }
inline rt_mutex_waiter* task_top_pi_waiter(task_struct* p) {
  return p->pi_waiters_leftmost ? container_of(p->pi_waiters_leftmost, rt_mutex_waiter, pi_tree_entry) : nullptr;
}
inline rt_mutex* task_blocked_on_lock(task_struct* p) { return p->pi_blocked_on ? p->pi_blocked_on->lock : nullptr; }

// The task's priority recomputed from its waiters, under its pi_lock.
void __rt_mutex_adjust_prio(task_struct* task) {
  int prio = rt_mutex_getprio(task);
  if (task->prio != prio || is_dl_prio(prio)) rt_mutex_setprio(task, prio);
}

// --- The chain walk ---------------------------------------------------------------------

int prev_max_depth;  // the limit of the last depth message

// Carries a priority change along the chain of tasks and locks from task (referenced by
// the caller; the reference is dropped here). 0, or -EDEADLK for a loop back to orig_lock
// or top_task and for a chain longer than max_lock_depth.
int rt_mutex_adjust_prio_chain(task_struct* task, rtmutex_chainwalk chwalk, rt_mutex* orig_lock,
                               rt_mutex* next_lock, rt_mutex_waiter* orig_waiter, task_struct* top_task) {
  bool detect = chwalk == RT_MUTEX_FULL_CHAINWALK;
  rt_mutex_waiter* top_waiter = orig_waiter;
  int depth = 0;
  for (;;) {
    bool requeue = true;
    if (++depth > max_lock_depth) {
      if (prev_max_depth != max_lock_depth) {
        prev_max_depth = max_lock_depth;
        printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth, top_task->comm,
               task_pid_nr(top_task));
      }
      put_task_struct(task);
      return -EDEADLK;
    }
    rt_mutex_waiter* waiter;
    rt_mutex* lock;
    for (;;) {
      spin_lock_irq(&task->pi_lock);
      waiter = task->pi_blocked_on;
      bool stop = !waiter || (orig_waiter && !rt_mutex_owner(orig_lock)) || next_lock != waiter->lock;
      if (!stop && top_waiter) {
        if (!task_has_pi_waiters(task)) {
          stop = true;
        } else if (top_waiter != task_top_pi_waiter(task)) {
          if (detect) requeue = false;
          else stop = true;
        }
      }
      if (!stop && waiter->prio == task->prio) {
        if (detect) requeue = false;
        else stop = true;
      }
      if (stop) {
        spin_unlock_irq(&task->pi_lock);
        put_task_struct(task);
        return 0;
      }
      lock = waiter->lock;
      if (spin_trylock(&lock->wait_lock)) break;
      spin_unlock_irq(&task->pi_lock);
      cpu_relax();
    }

    if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
      spin_unlock(&lock->wait_lock);
      spin_unlock_irq(&task->pi_lock);
      put_task_struct(task);
      return -EDEADLK;
    }

    if (!requeue) {
      // Only following the chain to find a loop: no priority changes on the way.
      spin_unlock(&task->pi_lock);
      put_task_struct(task);
      task = rt_mutex_owner(lock);
      if (!task) {
        spin_unlock_irq(&lock->wait_lock);
        return 0;
      }
      get_task_struct(task);
      spin_lock(&task->pi_lock);
      next_lock = task_blocked_on_lock(task);
      top_waiter = rt_mutex_top_waiter(lock);
      spin_unlock(&task->pi_lock);
      spin_unlock_irq(&lock->wait_lock);
      if (!next_lock) {
        put_task_struct(task);
        return 0;
      }
      continue;
    }

    rt_mutex_waiter* prerequeue_top_waiter = rt_mutex_top_waiter(lock);
    rt_mutex_dequeue(lock, waiter);
    waiter->prio = task->prio;
    rt_mutex_enqueue(lock, waiter);
    spin_unlock(&task->pi_lock);
    put_task_struct(task);

    if (!rt_mutex_owner(lock)) {
      // Released meanwhile: a new top waiter tries its luck.
      if (prerequeue_top_waiter != rt_mutex_top_waiter(lock)) (void)wake_up_process(rt_mutex_top_waiter(lock)->task);
      spin_unlock_irq(&lock->wait_lock);
      return 0;
    }

    task = rt_mutex_owner(lock);
    get_task_struct(task);
    spin_lock(&task->pi_lock);
    if (waiter == rt_mutex_top_waiter(lock)) {
      // The waiter became the top waiter: it boosts the owner.
      rt_mutex_dequeue_pi(task, prerequeue_top_waiter);
      rt_mutex_enqueue_pi(task, waiter);
      __rt_mutex_adjust_prio(task);
    } else if (prerequeue_top_waiter == waiter) {
      // It was the top waiter and is no longer: the next one stands in for it.
      rt_mutex_dequeue_pi(task, waiter);
      waiter = rt_mutex_top_waiter(lock);
      rt_mutex_enqueue_pi(task, waiter);
      __rt_mutex_adjust_prio(task);
    }
    next_lock = task_blocked_on_lock(task);
    top_waiter = rt_mutex_top_waiter(lock);
    spin_unlock(&task->pi_lock);
    spin_unlock_irq(&lock->wait_lock);
    if (!next_lock || (!detect && waiter != top_waiter)) {
      put_task_struct(task);
      return 0;
    }
  }
}

// --- Taking, blocking and waking ----------------------------------------------------------

// One attempt for task, under the wait lock; waiter is task's queued waiter, or null for a
// first attempt or a trylock.
bool try_to_take_rt_mutex(rt_mutex* lock, task_struct* task, rt_mutex_waiter* waiter) {
  mark_rt_mutex_waiters(lock);
  if (rt_mutex_owner(lock)) return false;
  if (waiter) {
    if (waiter != rt_mutex_top_waiter(lock)) return false;
    rt_mutex_dequeue(lock, waiter);
  } else if (rt_mutex_has_waiters(lock)) {
    // Only a task more urgent than every waiter overtakes them.
    if (task->prio >= rt_mutex_top_waiter(lock)->prio) return false;
  } else {
    rt_mutex_set_owner(lock, task);
    return true;
  }
  {
    SpinLockGuard pi(task->pi_lock);
    task->pi_blocked_on = nullptr;
    if (rt_mutex_has_waiters(lock)) rt_mutex_enqueue_pi(task, rt_mutex_top_waiter(lock));
  }
  rt_mutex_set_owner(lock, task);
  return true;
}

// Queues waiter for task and boosts the owner, walking the chain when the owner waits
// too; under the wait lock (dropped and retaken around a walk). 0 or -EDEADLK.
int task_blocks_on_rt_mutex(rt_mutex* lock, rt_mutex_waiter* waiter, task_struct* task, rtmutex_chainwalk chwalk) {
  task_struct* owner = rt_mutex_owner(lock);
  if (owner == task) return -EDEADLK;
  rt_mutex_waiter* top_waiter = waiter;
  {
    SpinLockGuard pi(task->pi_lock);
    __rt_mutex_adjust_prio(task);
    waiter->task = task;
    waiter->lock = lock;
    waiter->prio = task->prio;
    if (rt_mutex_has_waiters(lock)) top_waiter = rt_mutex_top_waiter(lock);
    rt_mutex_enqueue(lock, waiter);
    task->pi_blocked_on = waiter;
  }
  if (!owner) return 0;
  bool chain_walk = false;
  rt_mutex* next_lock;
  {
    SpinLockGuard pi(owner->pi_lock);
    if (waiter == rt_mutex_top_waiter(lock)) {
      rt_mutex_dequeue_pi(owner, top_waiter);
      rt_mutex_enqueue_pi(owner, waiter);
      __rt_mutex_adjust_prio(owner);
      if (owner->pi_blocked_on) chain_walk = true;
    } else if (chwalk == RT_MUTEX_FULL_CHAINWALK) {
      chain_walk = true;
    }
    next_lock = task_blocked_on_lock(owner);
  }
  if (!chain_walk || !next_lock) return 0;
  get_task_struct(owner);
  spin_unlock_irq(&lock->wait_lock);
  int res = rt_mutex_adjust_prio_chain(owner, chwalk, lock, next_lock, waiter, task);
  spin_lock_irq(&lock->wait_lock);
  return res;
}

// Takes the current task's queued waiter off after a failed wait and deboosts the owner;
// under the wait lock (dropped and retaken around a walk).
void remove_waiter(rt_mutex* lock, rt_mutex_waiter* waiter) {
  bool is_top_waiter = waiter == rt_mutex_top_waiter(lock);
  task_struct* owner = rt_mutex_owner(lock);
  {
    SpinLockGuard pi(current->pi_lock);
    rt_mutex_dequeue(lock, waiter);
    current->pi_blocked_on = nullptr;
  }
  if (!owner || !is_top_waiter) return;
  rt_mutex* next_lock;
  {
    SpinLockGuard pi(owner->pi_lock);
    rt_mutex_dequeue_pi(owner, waiter);
    if (rt_mutex_has_waiters(lock)) rt_mutex_enqueue_pi(owner, rt_mutex_top_waiter(lock));
    __rt_mutex_adjust_prio(owner);
    next_lock = task_blocked_on_lock(owner);
  }
  if (!next_lock) return;
  get_task_struct(owner);
  spin_unlock_irq(&lock->wait_lock);
  (void)rt_mutex_adjust_prio_chain(owner, RT_MUTEX_MIN_CHAINWALK, lock, next_lock, nullptr, current);
  spin_lock_irq(&lock->wait_lock);
}

// The wait loop of a queued waiter, under the wait lock with interrupts off.
int __rt_mutex_slowlock(rt_mutex* lock, long state, hrtimer_sleeper* timeout, rt_mutex_waiter* waiter) {
  for (;;) {
    if (try_to_take_rt_mutex(lock, current, waiter)) return 0;
    if (state == TASK_INTERRUPTIBLE) {
      if (timeout && !timeout->task) return -ETIMEDOUT;
      if (signal_pending(current)) return -EINTR;
    }
    spin_unlock_irq(&lock->wait_lock);
    schedule();
    spin_lock_irq(&lock->wait_lock);
    set_current_state(state);
  }
}

int rt_mutex_slowlock(rt_mutex* lock, long state, hrtimer_sleeper* timeout, rtmutex_chainwalk chwalk) {
  rt_mutex_waiter waiter;
  rt_mutex_init_waiter(&waiter);
  unsigned long flags;
  spin_lock_irqsave(&lock->wait_lock, flags);
  if (try_to_take_rt_mutex(lock, current, nullptr)) {
    spin_unlock_irqrestore(&lock->wait_lock, flags);
    return 0;
  }
  set_current_state(state);
  if (timeout) hrtimer_start_expires(&timeout->timer, HRTIMER_MODE_ABS);
  int ret = task_blocks_on_rt_mutex(lock, &waiter, current, chwalk);
  if (likely(!ret)) ret = __rt_mutex_slowlock(lock, state, timeout, &waiter);
  __set_current_state(TASK_RUNNING);
  // A waiter refused before it was queued (the caller owns the lock) has nothing to undo.
  if (unlikely(ret) && !RB_EMPTY_NODE(&waiter.tree_entry)) remove_waiter(lock, &waiter);
  fixup_rt_mutex_waiters(lock);
  spin_unlock_irqrestore(&lock->wait_lock, flags);
  if (timeout) (void)hrtimer_cancel(&timeout->timer);
  return ret;
}

// Hands the lock to nobody but marks it for the top waiter and queues that waiter's
// wake-up; the caller holds the wait lock.
void mark_wakeup_next_waiter(wake_q_head* wake_q, rt_mutex* lock) {
  rt_mutex_waiter* waiter;
  {
    SpinLockGuard pi(current->pi_lock);
    waiter = rt_mutex_top_waiter(lock);
    rt_mutex_dequeue_pi(current, waiter);
    // Free with waiters: only a task more urgent than the top waiter takes it first.
    lock->owner.store(RT_MUTEX_HAS_WAITERS, mo::release);
  }
  wake_q_add(wake_q, waiter->task);
}

// True when the caller must deboost itself after the wake-ups.
bool rt_mutex_slowunlock(rt_mutex* lock, wake_q_head* wake_q) {
  unsigned long flags;
  spin_lock_irqsave(&lock->wait_lock, flags);
  while (!rt_mutex_has_waiters(lock)) {
    clear_rt_mutex_waiters(lock);
    spin_unlock_irqrestore(&lock->wait_lock, flags);
    if (rt_mutex_cmpxchg_release(lock, current, nullptr)) return false;
    // A newcomer set the has-waiters bit meanwhile.
    spin_lock_irqsave(&lock->wait_lock, flags);
  }
  mark_wakeup_next_waiter(wake_q, lock);
  spin_unlock_irqrestore(&lock->wait_lock, flags);
  return true;
}

void rt_mutex_postunlock(wake_q_head* wake_q, bool deboost) {
  wake_up_q(wake_q);
  if (deboost) rt_mutex_adjust_prio(current);
}

int rt_mutex_fastlock(rt_mutex* lock, long state) {
  if (likely(rt_mutex_cmpxchg_acquire(lock, nullptr, current))) return 0;
  return rt_mutex_slowlock(lock, state, nullptr, RT_MUTEX_MIN_CHAINWALK);
}

}  // namespace

// --- Priorities for the scheduler ----------------------------------------------------------

int rt_mutex_getprio(task_struct* task) {
  if (likely(!task_has_pi_waiters(task))) return task->normal_prio;
  int top = task_top_pi_waiter(task)->prio;
  return top < task->normal_prio ? top : task->normal_prio;
}

int rt_mutex_get_effective_prio(task_struct* task, int newprio) {
  if (!task_has_pi_waiters(task)) return newprio;
  int top = task_top_pi_waiter(task)->task->prio;
  return top <= newprio ? top : newprio;
}

task_struct* rt_mutex_get_top_task(task_struct* task) {
  if (likely(!task_has_pi_waiters(task))) return nullptr;
  return task_top_pi_waiter(task)->task;
}

void rt_mutex_adjust_prio(task_struct* task) {
  unsigned long flags;
  spin_lock_irqsave(&task->pi_lock, flags);
  __rt_mutex_adjust_prio(task);
  spin_unlock_irqrestore(&task->pi_lock, flags);
}

void rt_mutex_adjust_pi(task_struct* task) {
  unsigned long flags;
  spin_lock_irqsave(&task->pi_lock, flags);
  rt_mutex_waiter* waiter = task->pi_blocked_on;
  if (!waiter || (waiter->prio == task->prio && !is_dl_prio(task->prio))) {
    spin_unlock_irqrestore(&task->pi_lock, flags);
    return;
  }
  rt_mutex* next_lock = waiter->lock;
  spin_unlock_irqrestore(&task->pi_lock, flags);
  get_task_struct(task);
  (void)rt_mutex_adjust_prio_chain(task, RT_MUTEX_MIN_CHAINWALK, nullptr, next_lock, nullptr, task);
}

// --- The lock operations ----------------------------------------------------------------------

void rt_mutex_init_waiter(rt_mutex_waiter* waiter) {
  RB_CLEAR_NODE(&waiter->tree_entry);
  RB_CLEAR_NODE(&waiter->pi_tree_entry);
  waiter->task = nullptr;
  waiter->lock = nullptr;
  waiter->prio = 0;
}

void __rt_mutex_init(rt_mutex* lock, const char*) {
  lock->owner.store(0, mo::relaxed);
  spin_lock_init(&lock->wait_lock);
  lock->waiters = RB_ROOT;
  lock->waiters_leftmost = nullptr;
}

void rt_mutex_destroy(rt_mutex* lock) { WARN_ON(lock->owner.load(mo::relaxed) != 0); }

void rt_mutex_lock(rt_mutex* lock) { (void)rt_mutex_fastlock(lock, TASK_UNINTERRUPTIBLE); }

int rt_mutex_lock_interruptible(rt_mutex* lock) { return rt_mutex_fastlock(lock, TASK_INTERRUPTIBLE); }

int rt_mutex_timed_lock(rt_mutex* lock, hrtimer_sleeper* timeout) {
  if (likely(rt_mutex_cmpxchg_acquire(lock, nullptr, current))) return 0;
  return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, timeout, RT_MUTEX_MIN_CHAINWALK);
}

int rt_mutex_timed_futex_lock(rt_mutex* lock, hrtimer_sleeper* timeout) {
  return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, timeout, RT_MUTEX_FULL_CHAINWALK);
}

int rt_mutex_trylock(rt_mutex* lock) {
  static bool warned;
  if (in_irq() || in_nmi() || in_serving_softirq()) {
    if (!warned) {
      warned = true;
      warn_slowpath_null("kernel/locking/rtmutex", 1545);
    }
    return 0;
  }
  if (likely(rt_mutex_cmpxchg_acquire(lock, nullptr, current))) return 1;
  unsigned long flags;
  // A lock without an owner is worth a look under the wait lock.
  if (rt_mutex_owner(lock)) return 0;
  spin_lock_irqsave(&lock->wait_lock, flags);
  bool taken = try_to_take_rt_mutex(lock, current, nullptr);
  fixup_rt_mutex_waiters(lock);
  spin_unlock_irqrestore(&lock->wait_lock, flags);
  return taken ? 1 : 0;
}

void rt_mutex_unlock(rt_mutex* lock) {
  if (likely(rt_mutex_cmpxchg_release(lock, current, nullptr))) return;
  DEFINE_WAKE_Q(wake_q);
  bool deboost = rt_mutex_slowunlock(lock, &wake_q);
  rt_mutex_postunlock(&wake_q, deboost);
}

bool rt_mutex_futex_unlock(rt_mutex* lock, wake_q_head* wake_q) {
  if (likely(rt_mutex_cmpxchg_release(lock, current, nullptr))) return false;
  return rt_mutex_slowunlock(lock, wake_q);
}

void rt_mutex_init_proxy_locked(rt_mutex* lock, task_struct* proxy_owner) {
  __rt_mutex_init(lock, nullptr);
  rt_mutex_set_owner(lock, proxy_owner);
}

void rt_mutex_proxy_unlock(rt_mutex* lock, task_struct*) { rt_mutex_set_owner(lock, nullptr); }

int rt_mutex_start_proxy_lock(rt_mutex* lock, rt_mutex_waiter* waiter, task_struct* task) {
  spin_lock_irq(&lock->wait_lock);
  if (try_to_take_rt_mutex(lock, task, nullptr)) {
    spin_unlock_irq(&lock->wait_lock);
    return 1;
  }
  int ret = task_blocks_on_rt_mutex(lock, waiter, task, RT_MUTEX_FULL_CHAINWALK);
  // A deadlock found after the owner let go is none.
  if (ret && !rt_mutex_owner(lock)) ret = 0;
  if (unlikely(ret) && !RB_EMPTY_NODE(&waiter->tree_entry)) {
    // remove_waiter works for the current task: the waiter is task's.
    rt_mutex_dequeue(lock, waiter);
    {
      SpinLockGuard pi(task->pi_lock);
      task->pi_blocked_on = nullptr;
    }
    if (task_struct* owner = rt_mutex_owner(lock)) {
      SpinLockGuard pi(owner->pi_lock);
      rt_mutex_dequeue_pi(owner, waiter);
      if (rt_mutex_has_waiters(lock)) rt_mutex_enqueue_pi(owner, rt_mutex_top_waiter(lock));
      __rt_mutex_adjust_prio(owner);
    }
  }
  spin_unlock_irq(&lock->wait_lock);
  return ret;
}

int rt_mutex_finish_proxy_lock(rt_mutex* lock, hrtimer_sleeper* to, rt_mutex_waiter* waiter) {
  spin_lock_irq(&lock->wait_lock);
  set_current_state(TASK_INTERRUPTIBLE);
  int ret = __rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, to, waiter);
  __set_current_state(TASK_RUNNING);
  if (unlikely(ret)) remove_waiter(lock, waiter);
  fixup_rt_mutex_waiters(lock);
  spin_unlock_irq(&lock->wait_lock);
  return ret;
}

task_struct* rt_mutex_next_owner(rt_mutex* lock) {
  rt_mutex_waiter* w = rt_mutex_top_waiter(lock);
  return w ? w->task : nullptr;
}

}  // namespace krevo
