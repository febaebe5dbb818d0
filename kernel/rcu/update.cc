// Read-copy-update (interim). Each processor counts its read-section nesting and the
// number of times it has left its outermost section; a grace period waits until every
// other processor is outside a section or has left one since the wait began.
#include <krevo/atomic.h>
#include <krevo/kernel.h>
#include <krevo/rcupdate.h>
#include <krevo/smp.h>
#include <krevo/spinlock.h>

namespace krevo {

namespace {

struct rcu_cpu {
  Atomic<u32> nesting{0};
  Atomic<u32> exits{0};
};
rcu_cpu rcu_cpus[NR_CPUS];

DEFINE_SPINLOCK(cb_lock);
rcu_head* cb_head;
rcu_head** cb_tail = &cb_head;

unsigned this_cpu() {
  thread_info* ti = current_thread_info();
  return ti ? ti->cpu % NR_CPUS : 0;
}

}  // namespace

void rcu_read_lock() { rcu_cpus[this_cpu()].nesting.fetch_add(1, mo::acq_rel); }

void rcu_read_unlock() {
  rcu_cpu& c = rcu_cpus[this_cpu()];
  if (c.nesting.fetch_sub(1, mo::acq_rel) == 1) c.exits.fetch_add(1, mo::release);
}

bool rcu_read_lock_held() { return rcu_cpus[this_cpu()].nesting.load() != 0; }

void synchronize_rcu() {
  unsigned me = this_cpu();
  smp_mb();
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
    if (cpu == me) continue;
    rcu_cpu& c = rcu_cpus[cpu];
    u32 seen = c.exits.load(mo::acquire);
    while (c.nesting.load(mo::acquire) != 0 && c.exits.load(mo::acquire) == seen)
      cpu_relax();
  }
  smp_mb();
}

void call_rcu(rcu_head* head, void (*func)(rcu_head*)) {
  head->func = func;
  head->next = nullptr;
  SpinLockIrqSave g(cb_lock);
  *cb_tail = head;
  cb_tail = &head->next;
}

void rcu_process_callbacks() {
  rcu_head* list;
  {
    SpinLockIrqSave g(cb_lock);
    list = cb_head;
    cb_head = nullptr;
    cb_tail = &cb_head;
  }
  if (!list) return;
  synchronize_rcu();
  while (list) {
    rcu_head* next = list->next;
    list->func(list);
    list = next;
  }
}

void rcu_barrier() {
  rcu_process_callbacks();
}

}  // namespace krevo
