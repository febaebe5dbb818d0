// Notifier chains. Every kind shares one insertion, one removal and one walk; the kinds
// differ only in the protection around them. The first-block and next links are
// published with a store barrier, so a walk may run beside a registration without the
// writer's lock.
#include <krevo/notifier.h>
#include <krevo/errno.h>
#include <krevo/kdebug.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/rcupdate.h>
#include <krevo/rwsem.h>

namespace krevo {

namespace {

// Links n before the first block of lower priority. The conditional form leaves the chain
// alone when it meets n itself before that place.
int notifier_chain_register(notifier_block** nl, notifier_block* n, bool cond = false) {
  while (*nl) {
    if (cond && *nl == n) return 0;
    if (n->priority > (*nl)->priority) break;
    nl = &(*nl)->next;
  }
  n->next = *nl;
  rcu_assign_pointer(*nl, n);
  return 0;
}

// The removed block keeps its own link, so a walk standing on it goes on correctly.
int notifier_chain_unregister(notifier_block** nl, notifier_block* n) {
  while (*nl) {
    if (*nl == n) {
      rcu_assign_pointer(*nl, n->next);
      return 0;
    }
    nl = &(*nl)->next;
  }
  return -ENOENT;
}

int notifier_call_chain(notifier_block** nl, unsigned long val, void* v, int nr_to_call,
                        int* nr_calls) {
  int ret = NOTIFY_DONE;
  notifier_block* nb = rcu_dereference_raw(*nl);
  while (nb && nr_to_call) {
    notifier_block* next_nb = rcu_dereference_raw(nb->next);
    ret = nb->notifier_call(nb, val, v);
    if (nr_calls) (*nr_calls)++;
    if (ret & NOTIFY_STOP_MASK) break;
    nb = next_nb;
    nr_to_call--;
  }
  return ret;
}

// Before the scheduler runs, sleeping locks may not be taken; the booting system has
// only one path of control changing blocking chains.
bool booting() { return system_state == SYSTEM_BOOTING; }

}  // namespace

int atomic_notifier_chain_register(atomic_notifier_head* nh, notifier_block* n) {
  SpinLockIrqSave g(nh->lock);
  return notifier_chain_register(&nh->head, n);
}

int atomic_notifier_chain_unregister(atomic_notifier_head* nh, notifier_block* n) {
  int ret;
  {
    SpinLockIrqSave g(nh->lock);
    ret = notifier_chain_unregister(&nh->head, n);
  }
  synchronize_rcu();
  return ret;
}

int __atomic_notifier_call_chain(atomic_notifier_head* nh, unsigned long val, void* v,
                                 int nr_to_call, int* nr_calls) {
  rcu_read_lock();
  int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
  rcu_read_unlock();
  return ret;
}

int blocking_notifier_chain_register(blocking_notifier_head* nh, notifier_block* n) {
  if (unlikely(booting())) return notifier_chain_register(&nh->head, n);
  down_write(&nh->rwsem);
  int ret = notifier_chain_register(&nh->head, n);
  up_write(&nh->rwsem);
  return ret;
}

int blocking_notifier_chain_cond_register(blocking_notifier_head* nh, notifier_block* n) {
  down_write(&nh->rwsem);
  int ret = notifier_chain_register(&nh->head, n, true);
  up_write(&nh->rwsem);
  return ret;
}

int blocking_notifier_chain_unregister(blocking_notifier_head* nh, notifier_block* n) {
  if (unlikely(booting())) return notifier_chain_unregister(&nh->head, n);
  down_write(&nh->rwsem);
  int ret = notifier_chain_unregister(&nh->head, n);
  up_write(&nh->rwsem);
  return ret;
}

int __blocking_notifier_call_chain(blocking_notifier_head* nh, unsigned long val, void* v,
                                   int nr_to_call, int* nr_calls) {
  // An empty chain is answered without the semaphore; a racing registration may be
  // missed, as it could have come just after the walk anyway.
  if (!rcu_access_pointer(nh->head)) return NOTIFY_DONE;
  down_read(&nh->rwsem);
  int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
  up_read(&nh->rwsem);
  return ret;
}

int raw_notifier_chain_register(raw_notifier_head* nh, notifier_block* n) {
  return notifier_chain_register(&nh->head, n);
}

int raw_notifier_chain_unregister(raw_notifier_head* nh, notifier_block* n) {
  return notifier_chain_unregister(&nh->head, n);
}

int __raw_notifier_call_chain(raw_notifier_head* nh, unsigned long val, void* v,
                              int nr_to_call, int* nr_calls) {
  return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}

// The die chain: called from trap handlers in any context. Kernel mappings live in one
// table that every address space shares here, so registering has no mappings to copy.
namespace {
atomic_notifier_head die_chain;
}  // namespace

int register_die_notifier(notifier_block* nb) { return atomic_notifier_chain_register(&die_chain, nb); }

int unregister_die_notifier(notifier_block* nb) {
  return atomic_notifier_chain_unregister(&die_chain, nb);
}

int notify_die(int val, const char* str, pt_regs* regs, long err, int trap, int sig) {
  die_args args{regs, str, err, trap, sig};
  return atomic_notifier_call_chain(&die_chain, static_cast<unsigned long>(val), &args);
}

int srcu_notifier_chain_register(srcu_notifier_head* nh, notifier_block* n) {
  if (unlikely(booting())) return notifier_chain_register(&nh->head, n);
  MutexGuard g(nh->mtx);
  return notifier_chain_register(&nh->head, n);
}

int srcu_notifier_chain_unregister(srcu_notifier_head* nh, notifier_block* n) {
  if (unlikely(booting())) return notifier_chain_unregister(&nh->head, n);
  int ret;
  {
    MutexGuard g(nh->mtx);
    ret = notifier_chain_unregister(&nh->head, n);
  }
  synchronize_srcu(&nh->srcu);
  return ret;
}

int __srcu_notifier_call_chain(srcu_notifier_head* nh, unsigned long val, void* v, int nr_to_call,
                               int* nr_calls) {
  int idx = srcu_read_lock(&nh->srcu);
  int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
  srcu_read_unlock(&nh->srcu, idx);
  return ret;
}

void srcu_init_notifier_head(srcu_notifier_head* nh) {
  mutex_init(&nh->mtx);
  if (init_srcu_struct(&nh->srcu) < 0) BUG();
  nh->head = nullptr;
}

}  // namespace krevo
