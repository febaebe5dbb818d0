// Reference-counted lists.
#include <krevo/kernel.h>
#include <krevo/klist.h>
#include <krevo/sched.h>

namespace krevo {

namespace {

constexpr uintptr_t KNODE_DEAD = 1;

// A task waiting in klist_remove for its node to be released (on the task's stack).
struct klist_waiter {
  list_head link;
  klist_node* node;
  task_struct* task;
  int woken;
};

LIST_HEAD(klist_remove_waiters);
DEFINE_SPINLOCK(klist_remove_lock);

inline klist* knode_klist(const klist_node* n) {
  return reinterpret_cast<klist*>(reinterpret_cast<uintptr_t>(READ_ONCE(n->owner)) & ~KNODE_DEAD);
}
inline bool knode_dead(const klist_node* n) { return reinterpret_cast<uintptr_t>(n->owner) & KNODE_DEAD; }

inline void knode_set_klist(klist_node* n, klist* k) {
  n->owner = k;
  // A node never starts its life dead.
  WARN_ON(knode_dead(n));
}

inline void knode_kill(klist_node* n) {
  n->owner = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(n->owner) | KNODE_DEAD);
}

inline klist_node* to_klist_node(list_head* l) { return container_of(l, klist_node, link); }

void node_init(klist* k, klist_node* n) {
  INIT_LIST_HEAD(&n->link);
  atomic_set(&n->refcount, 1);
  knode_set_klist(n, k);
  if (k->get) k->get(n);
}

// The last reference is gone (the list's lock is held): unlink the node and mark it
// released.
void release(klist_node* n) {
  WARN_ON(!knode_dead(n));
  list_del(&n->link);
  n->owner = nullptr;
}

// Wakes whoever waits in klist_remove for n. Called last, once nothing touches the node
// any more: a woken remover may free it at once.
void wake_waiters(klist_node* n) {
  SpinLockGuard g(klist_remove_lock);
  list_head *pos, *tmp;
  list_for_each_safe(pos, tmp, &klist_remove_waiters) {
    klist_waiter* w = container_of(pos, klist_waiter, link);
    if (w->node != n) continue;
    list_del(&w->link);
    task_struct* task = w->task;
    smp_mb();
    WRITE_ONCE(w->woken, 1);
    smp_mb();
    wake_up_process(task);
  }
}

// Drops one reference (the list's lock is held); true when that released the node.
bool dec_and_del(klist_node* n) {
  if (atomic_dec_and_test(&n->refcount)) {
    release(n);
    return true;
  }
  return false;
}

// Drops a reference; with kill, the list's own one, marking the node dead first. A
// node deleted twice only gives a warning: the second delete must not drop a walker's
// reference. Returns false when the node was already released (nothing done).
bool put_ref(klist_node* n, bool kill) {
  klist* k = knode_klist(n);
  if (!k) {
    WARN(true, "klist: node %p already released\n", n);
    return false;
  }
  void (*put)(klist_node*) = k->put;
  bool released;
  {
    SpinLockGuard g(k->lock);
    if (kill) {
      if (WARN_ON(knode_dead(n))) return true;
      knode_kill(n);
    }
    released = dec_and_del(n);
  }
  if (released) {
    if (put) put(n);
    wake_waiters(n);
  }
  return true;
}

// Takes a reference unless the count already reached 0.
bool get_unless_zero(atomic_t* refcount) {
  int old = atomic_read(refcount);
  while (old != 0) {
    int seen = atomic_cmpxchg(refcount, old, old + 1);
    if (seen == old) return true;
    old = seen;
  }
  return false;
}

// One step of a walk, forwards or backwards.
klist_node* step(klist_iter* i, bool forward) {
  klist* k = i->list;
  void (*put)(klist_node*) = k->put;
  klist_node* last = i->cur;
  list_head* next;

  bool released = false;
  {
    SpinLockGuard g(k->lock);
    if (last) {
      next = forward ? last->link.next : last->link.prev;
      released = dec_and_del(last);
    } else {
      next = forward ? k->nodes.next : k->nodes.prev;
    }
    i->cur = nullptr;
    while (next != &k->nodes) {
      klist_node* n = to_klist_node(next);
      if (likely(!knode_dead(n))) {
        WARN_ON_ONCE(atomic_inc_return(&n->refcount) < 2);
        i->cur = n;
        break;
      }
      next = forward ? next->next : next->prev;
    }
  }

  if (released) {
    if (put) put(last);
    wake_waiters(last);
  }
  return i->cur;
}

}  // namespace

void klist_init(klist* k, void (*get)(klist_node*), void (*put)(klist_node*)) {
  INIT_LIST_HEAD(&k->nodes);
  spin_lock_init(&k->lock);
  k->get = get;
  k->put = put;
}

void klist_add_head(klist_node* n, klist* k) {
  node_init(k, n);
  SpinLockGuard g(k->lock);
  list_add(&n->link, &k->nodes);
}

void klist_add_tail(klist_node* n, klist* k) {
  node_init(k, n);
  SpinLockGuard g(k->lock);
  list_add_tail(&n->link, &k->nodes);
}

void klist_add_behind(klist_node* n, klist_node* pos) {
  klist* k = knode_klist(pos);
  node_init(k, n);
  SpinLockGuard g(k->lock);
  list_add(&n->link, &pos->link);
}

void klist_add_before(klist_node* n, klist_node* pos) {
  klist* k = knode_klist(pos);
  node_init(k, n);
  SpinLockGuard g(k->lock);
  list_add_tail(&n->link, &pos->link);
}

void klist_del(klist_node* n) { put_ref(n, true); }

void klist_remove(klist_node* n) {
  klist_waiter waiter;
  waiter.node = n;
  waiter.task = current;
  waiter.woken = 0;
  {
    SpinLockGuard g(klist_remove_lock);
    list_add(&waiter.link, &klist_remove_waiters);
  }

  if (!put_ref(n, true)) {
    // Released long ago: nobody will wake us.
    SpinLockGuard g(klist_remove_lock);
    if (!READ_ONCE(waiter.woken)) list_del(&waiter.link);
    return;
  }

  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (READ_ONCE(waiter.woken)) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
}

bool klist_node_attached(const klist_node* n) { return READ_ONCE(n->owner) != nullptr; }

void klist_iter_init(klist* k, klist_iter* i) { klist_iter_init_node(k, i, nullptr); }

void klist_iter_init_node(klist* k, klist_iter* i, klist_node* n) {
  i->list = k;
  i->cur = nullptr;
  if (n && get_unless_zero(&n->refcount)) i->cur = n;
}

klist_node* klist_next(klist_iter* i) { return step(i, true); }
klist_node* klist_prev(klist_iter* i) { return step(i, false); }

void klist_iter_exit(klist_iter* i) {
  if (i->cur) {
    put_ref(i->cur, false);
    i->cur = nullptr;
  }
}

}  // namespace krevo
