// Sleepable RCU: an RCU domain whose readers may sleep. Readers count themselves per
// processor in one of two counter sets, chosen by the low bit of the domain's flip
// counter; a grace period flips the bit and waits until the old set has drained. The
// domain's work runs from a delayed work item on the power-efficient system workqueue.
#pragma once
#include <krevo/rcupdate.h>
#include <krevo/spinlock.h>
#include <krevo/workqueue.h>

namespace krevo {

struct srcu_struct_array {
  long c[2];             // readers inside, by set
  unsigned long seq[2];  // read locks taken, by set
};

// A batch of callbacks: a list with its tail.
struct rcu_batch {
  rcu_head* head;
  rcu_head** tail;
};

struct srcu_struct {
  unsigned long completed;
  srcu_struct_array* per_cpu_ref;
  spinlock_t queue_lock;
  bool running;
  rcu_batch batch_queue;
  rcu_batch batch_check0;
  rcu_batch batch_check1;
  rcu_batch batch_done;
  delayed_work work;
};

int init_srcu_struct(srcu_struct* sp);
void cleanup_srcu_struct(srcu_struct* sp);
int __srcu_read_lock(srcu_struct* sp);
void __srcu_read_unlock(srcu_struct* sp, int idx);
void call_srcu(srcu_struct* sp, rcu_head* head, rcu_callback_t func);
void synchronize_srcu(srcu_struct* sp);
void synchronize_srcu_expedited(srcu_struct* sp);
void srcu_barrier(srcu_struct* sp);
unsigned long srcu_batches_completed(srcu_struct* sp);
void process_srcu(work_struct* work);

inline int srcu_read_lock(srcu_struct* sp) { return __srcu_read_lock(sp); }
inline void srcu_read_unlock(srcu_struct* sp, int idx) { __srcu_read_unlock(sp, idx); }
template <typename T>
T srcu_dereference(T const& p, srcu_struct*) {
  return READ_ONCE(p);
}

}  // namespace krevo
