// Sleepable RCU. A grace period is two zero checks around a flip: the set new readers no
// longer use must drain (and no reader may have slipped into it between the two sums of
// its lock counts), then the flip moves new readers to the other set, which must drain
// in turn. Callbacks move queued -> check 0 -> check 1 -> done as the checks succeed.
// Only the domain's driver (the caller that took it over, or its work item) advances it.
#include <krevo/srcu.h>

#include <krevo/bottom_half.h>
#include <krevo/cpumask.h>
#include <krevo/completion.h>
#include <krevo/delay.h>
#include <krevo/kernel.h>
#include <krevo/percpu.h>
#include <krevo/printk.h>

#include "rcu.h"

namespace krevo {

namespace {

constexpr int SRCU_RETRY_CHECK_DELAY = 5;  // microseconds between zero checks
constexpr int SRCU_CALLBACK_BATCH = 10;     // callbacks invoked per pass of the work
constexpr unsigned long SRCU_INTERVAL = 1;  // jiffies between passes
constexpr int SYNCHRONIZE_SRCU_EXP_TRYCOUNT = 12;
constexpr int SYNCHRONIZE_SRCU_TRYCOUNT = 2;

void rcu_batch_init(rcu_batch* b) {
  b->head = nullptr;
  b->tail = &b->head;
}
void rcu_batch_queue(rcu_batch* b, rcu_head* head) {
  *b->tail = head;
  b->tail = &head->next;
}
bool rcu_batch_empty(const rcu_batch* b) { return b->tail == &b->head; }
rcu_head* rcu_batch_dequeue(rcu_batch* b) {
  if (rcu_batch_empty(b)) return nullptr;
  rcu_head* head = b->head;
  b->head = head->next;
  if (b->tail == &head->next) rcu_batch_init(b);
  return head;
}
// Appends all of from to to and empties from.
void rcu_batch_move(rcu_batch* to, rcu_batch* from) {
  if (rcu_batch_empty(from)) return;
  *to->tail = from->head;
  to->tail = from->tail;
  rcu_batch_init(from);
}

unsigned long readers_seq_idx(srcu_struct* sp, int idx) {
  unsigned long sum = 0;
  unsigned cpu;
  for_each_possible_cpu(cpu) sum += READ_ONCE(__per_cpu_ptr(sp->per_cpu_ref, cpu)->seq[idx]);
  return sum;
}

unsigned long readers_active_idx(srcu_struct* sp, int idx) {
  unsigned long sum = 0;
  unsigned cpu;
  for_each_possible_cpu(cpu) sum += static_cast<unsigned long>(READ_ONCE(__per_cpu_ptr(sp->per_cpu_ref, cpu)->c[idx]));
  return sum;
}

bool readers_active_idx_check(srcu_struct* sp, int idx) {
  unsigned long seq = readers_seq_idx(sp, idx);
  // Pairs with the barrier after a reader's lock increment: a reader either is counted
  // by the sum below or sees what the updater did before the check.
  smp_mb();
  if (readers_active_idx(sp, idx) != 0) return false;
  // Pairs with the barrier before a reader's unlock decrement. An unchanged sequence sum
  // means that no reader took this set between the two sums.
  smp_mb();
  return readers_seq_idx(sp, idx) == seq;
}

bool try_check_zero(srcu_struct* sp, int idx, int trycount) {
  for (;;) {
    if (readers_active_idx_check(sp, idx)) return true;
    if (--trycount <= 0) return false;
    udelay(SRCU_RETRY_CHECK_DELAY);
  }
}

void srcu_flip(srcu_struct* sp) { WRITE_ONCE(sp->completed, sp->completed + 1); }

void srcu_advance_batches(srcu_struct* sp, int trycount) {
  if (rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_check1)) return;
  // The set new readers do not use must drain first: check 1's callbacks then have
  // seen both sets drain.
  int idx = 1 ^ static_cast<int>(sp->completed & 1);
  if (!try_check_zero(sp, idx, trycount)) return;
  rcu_batch_move(&sp->batch_done, &sp->batch_check1);
  if (rcu_batch_empty(&sp->batch_check0)) return;
  srcu_flip(sp);
  rcu_batch_move(&sp->batch_check1, &sp->batch_check0);
  // The set new readers just left, whose readers may be few by now.
  trycount = trycount < 2 ? 2 : trycount;
  if (!try_check_zero(sp, idx ^ 1, trycount)) return;
  rcu_batch_move(&sp->batch_done, &sp->batch_check1);
}

void srcu_invoke_callbacks(srcu_struct* sp) {
  for (int i = 0; i < SRCU_CALLBACK_BATCH; i++) {
    rcu_head* head = rcu_batch_dequeue(&sp->batch_done);
    if (!head) break;
    local_bh_disable();
    head->func(head);
    local_bh_enable();
  }
}

void srcu_reschedule(srcu_struct* sp) {
  bool pending = true;
  if (rcu_batch_empty(&sp->batch_done) && rcu_batch_empty(&sp->batch_check1) &&
      rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_queue)) {
    SpinLockIrq g(sp->queue_lock);
    if (rcu_batch_empty(&sp->batch_done) && rcu_batch_empty(&sp->batch_check1) &&
        rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_queue)) {
      sp->running = false;
      pending = false;
    }
  }
  if (pending) (void)queue_delayed_work(system_power_efficient_wq, &sp->work, SRCU_INTERVAL);
}

struct srcu_synchronize {
  rcu_head head;
  completion done;
};

void wakeme_after_srcu(rcu_head* head) { complete(&container_of(head, srcu_synchronize, head)->done); }

void __synchronize_srcu(srcu_struct* sp, int trycount) {
  srcu_synchronize rcu;
  init_completion(&rcu.done);
  rcu.head.next = nullptr;
  rcu.head.func = wakeme_after_srcu;
  rcu_head* head = &rcu.head;
  bool done = false;
  spin_lock_irq(&sp->queue_lock);
  if (!sp->running) {
    // Drive the domain ourselves: nothing else is queued before this head.
    sp->running = true;
    rcu_batch_queue(&sp->batch_check0, head);
    spin_unlock_irq(&sp->queue_lock);
    srcu_advance_batches(sp, trycount);
    if (!rcu_batch_empty(&sp->batch_done)) {
      BUG_ON(sp->batch_done.head != head);
      (void)rcu_batch_dequeue(&sp->batch_done);
      done = true;
    }
    // Hand whatever is left (this head included, if not done) to the work.
    srcu_reschedule(sp);
  } else {
    rcu_batch_queue(&sp->batch_queue, head);
    spin_unlock_irq(&sp->queue_lock);
  }
  if (!done) wait_for_completion(&rcu.done);
}

}  // namespace

int init_srcu_struct(srcu_struct* sp) {
  sp->completed = 0;
  spin_lock_init(&sp->queue_lock);
  sp->running = false;
  rcu_batch_init(&sp->batch_queue);
  rcu_batch_init(&sp->batch_check0);
  rcu_batch_init(&sp->batch_check1);
  rcu_batch_init(&sp->batch_done);
  INIT_DELAYED_WORK(&sp->work, process_srcu);
  sp->per_cpu_ref = alloc_percpu<srcu_struct_array>();
  return sp->per_cpu_ref ? 0 : -ENOMEM;
}

void cleanup_srcu_struct(srcu_struct* sp) {
  if (WARN_ON(readers_active_idx(sp, 0) + readers_active_idx(sp, 1))) return;  // readers still inside
  free_percpu(sp->per_cpu_ref);
  sp->per_cpu_ref = nullptr;
}

int __srcu_read_lock(srcu_struct* sp) {
  int idx = static_cast<int>(READ_ONCE(sp->completed) & 1);
  unsigned long flags;
  local_irq_save(flags);
  srcu_struct_array* a = __per_cpu_ptr(sp->per_cpu_ref, smp_processor_id());
  WRITE_ONCE(a->c[idx], a->c[idx] + 1);
  smp_mb();  // see readers_active_idx_check
  WRITE_ONCE(a->seq[idx], a->seq[idx] + 1);
  local_irq_restore(flags);
  return idx;
}

void __srcu_read_unlock(srcu_struct* sp, int idx) {
  smp_mb();  // see readers_active_idx_check
  unsigned long flags;
  local_irq_save(flags);
  srcu_struct_array* a = __per_cpu_ptr(sp->per_cpu_ref, smp_processor_id());
  WRITE_ONCE(a->c[idx], a->c[idx] - 1);
  local_irq_restore(flags);
}

void call_srcu(srcu_struct* sp, rcu_head* head, rcu_callback_t func) {
  head->next = nullptr;
  head->func = func;
  unsigned long flags;
  spin_lock_irqsave(&sp->queue_lock, flags);
  rcu_batch_queue(&sp->batch_queue, head);
  if (!sp->running) {
    sp->running = true;
    (void)queue_delayed_work(system_power_efficient_wq, &sp->work, 0);
  }
  spin_unlock_irqrestore(&sp->queue_lock, flags);
}

void synchronize_srcu(srcu_struct* sp) {
  __synchronize_srcu(sp, (rcu_gp_is_expedited() && !rcu_gp_is_normal()) ? SYNCHRONIZE_SRCU_EXP_TRYCOUNT
                                                                          : SYNCHRONIZE_SRCU_TRYCOUNT);
}

void synchronize_srcu_expedited(srcu_struct* sp) { __synchronize_srcu(sp, SYNCHRONIZE_SRCU_EXP_TRYCOUNT); }

// The domain invokes its callbacks in order: once a grace period has passed after this
// call, every callback queued before it has run.
void srcu_barrier(srcu_struct* sp) { synchronize_srcu(sp); }

unsigned long srcu_batches_completed(srcu_struct* sp) { return READ_ONCE(sp->completed); }

void process_srcu(work_struct* work) {
  srcu_struct* sp = container_of(to_delayed_work(work), srcu_struct, work);
  if (!rcu_batch_empty(&sp->batch_queue)) {
    SpinLockIrq g(sp->queue_lock);
    rcu_batch_move(&sp->batch_check0, &sp->batch_queue);
  }
  srcu_advance_batches(sp, 1);
  srcu_invoke_callbacks(sp);
  srcu_reschedule(sp);
}

}  // namespace krevo
