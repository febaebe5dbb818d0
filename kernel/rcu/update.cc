// RCU services common to the flavours: the read-side markers, waiting for grace periods,
// the normal and expedited switches, the stall time-out, stall suppression, and the
// start-up fallback that serves waits and barriers before the grace-period threads exist.
#include <krevo/atomic.h>
#include <krevo/bottom_half.h>
#include <krevo/completion.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/slab.h>
#include <krevo/smp.h>

#include <krevo/notifier.h>

#include "rcu.h"
#include "tree.h"

namespace krevo {

int rcu_expedited, rcu_normal, rcu_normal_after_boot;
int rcu_expedited_nesting;
int rcu_cpu_stall_timeout = 21;
int rcu_cpu_stall_suppress;
int sysctl_panic_on_rcu_stall;

namespace {

// Per-processor read-side nesting, and how often the outermost section was left.
struct rcu_reader {
  Atomic<u32> nesting{0};
  Atomic<u32> exits{0};
};
rcu_reader rcu_readers[NR_CPUS];

unsigned reader_cpu() {
  thread_info* ti = current_thread_info();
  return ti ? ti->cpu % NR_CPUS : 0;
}

}  // namespace

void rcu_read_lock() { rcu_readers[reader_cpu()].nesting.fetch_add(1, mo::acq_rel); }

void rcu_read_unlock() {
  rcu_reader& r = rcu_readers[reader_cpu()];
  if (r.nesting.fetch_sub(1, mo::acq_rel) == 1) r.exits.fetch_add(1, mo::release);
}

bool rcu_read_lock_held() { return rcu_readers[reader_cpu()].nesting.load() != 0; }

void rcu_read_lock_bh() {
  local_bh_disable();
  rcu_read_lock();
}

void rcu_read_unlock_bh() {
  rcu_read_unlock();
  local_bh_enable();
}

// The start-up fallback.
void rcu_boot_queue(rcu_state* rsp, rcu_head* head, bool lazy) {
  SpinLockIrqSave g(rsp->orphan_lock);
  rsp->qlen++;
  if (lazy) rsp->qlen_lazy++;
  *rsp->orphan_nxttail = head;
  rsp->orphan_nxttail = &head->next;
}

void rcu_boot_synchronize() {
  unsigned me = reader_cpu();
  smp_mb();
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
    if (cpu == me) continue;
    rcu_reader& r = rcu_readers[cpu];
    u32 seen = r.exits.load(mo::acquire);
    while (r.nesting.load(mo::acquire) != 0 && r.exits.load(mo::acquire) == seen) cpu_relax();
  }
  smp_mb();
}

namespace {

// Takes one flavour's waiting callbacks; false when there were none.
bool boot_take(rcu_state* rsp, rcu_head** list) {
  *list = nullptr;
  if (!READ_ONCE(rsp->orphan_nxtlist)) return false;  // nothing queued: no lock taken
  SpinLockIrqSave g(rsp->orphan_lock);
  *list = rsp->orphan_nxtlist;
  if (!*list) return false;
  rsp->orphan_nxtlist = nullptr;
  rsp->orphan_nxttail = &rsp->orphan_nxtlist;
  return true;
}

void boot_invoke(rcu_state* rsp, rcu_head* list) {
  long n = 0, lazy = 0;
  while (list) {
    rcu_head* next = list->next;
    unsigned long offset = reinterpret_cast<unsigned long>(list->func);
    if (offset < 4096) {
      kfree(reinterpret_cast<char*>(list) - offset);
      lazy++;
    } else {
      list->func(list);
    }
    n++;
    list = next;
  }
  SpinLockIrqSave g(rsp->orphan_lock);
  rsp->qlen -= n;
  rsp->qlen_lazy -= lazy;
}

// One pass: what is queued now waits for the fallback grace period and runs.
bool boot_pass() {
  rcu_head* lists[2];
  rcu_state* flavours[2] = {&rcu_sched_state, &rcu_bh_state};
  bool any = false;
  for (int i = 0; i < 2; i++) any = boot_take(flavours[i], &lists[i]) || any;
  if (!any) return false;
  rcu_boot_synchronize();
  for (int i = 0; i < 2; i++) boot_invoke(flavours[i], lists[i]);
  return true;
}

}  // namespace

void rcu_boot_process_callbacks() { (void)boot_pass(); }

// Until nothing is left: callbacks may queue more.
void rcu_boot_barrier() {
  while (boot_pass()) {
  }
}

void rcu_boot_adopt() {
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) {
    SpinLockIrqSave g(rsp->orphan_lock);
    rcu_adopt_orphan_cbs(rsp);
  }
}

void rcu_boot_reset() {
  rcu_expedited = rcu_normal = rcu_normal_after_boot = 0;
  rcu_expedited_nesting = 0;
  rcu_cpu_stall_timeout = 21;
  rcu_cpu_stall_suppress = 0;
  sysctl_panic_on_rcu_stall = 0;
  for (rcu_reader& r : rcu_readers) {
    r.nesting.store(0);
    r.exits.store(0);
  }
}

// Waiting for grace periods.
namespace {
struct rcu_synchronize {
  rcu_head head;
  completion done;
};
}  // namespace

void wakeme_after_rcu(rcu_head* head) { complete(&container_of(head, rcu_synchronize, head)->done); }

void wait_rcu_gp(call_rcu_func_t call_fn) {
  rcu_synchronize rs;
  init_completion(&rs.done);
  call_fn(&rs.head, wakeme_after_rcu);
  wait_for_completion(&rs.done);
}

// The switches.
bool rcu_gp_is_normal() { return READ_ONCE(rcu_normal) && rcu_scheduler_active != 1; }

bool rcu_gp_is_expedited() {
  return rcu_expedited || __atomic_load_n(&rcu_expedited_nesting, __ATOMIC_SEQ_CST) ||
         rcu_scheduler_active == 1;
}

void rcu_expedite_gp() { __atomic_fetch_add(&rcu_expedited_nesting, 1, __ATOMIC_SEQ_CST); }
void rcu_unexpedite_gp() { __atomic_fetch_sub(&rcu_expedited_nesting, 1, __ATOMIC_SEQ_CST); }

void rcu_end_inkernel_boot() {
  if (rcu_normal_after_boot) WRITE_ONCE(rcu_normal, 1);
}

unsigned long rcu_jiffies_till_stall_check() {
  int till_stall_check = READ_ONCE(rcu_cpu_stall_timeout);
  if (till_stall_check < 3) {
    WRITE_ONCE(rcu_cpu_stall_timeout, 3);
    till_stall_check = 3;
  } else if (till_stall_check > 300) {
    WRITE_ONCE(rcu_cpu_stall_timeout, 300);
    till_stall_check = 300;
  }
  return static_cast<unsigned long>(till_stall_check) * HZ;
}

void rcu_sysrq_start() {
  if (!rcu_cpu_stall_suppress) rcu_cpu_stall_suppress = 2;
}

void rcu_sysrq_end() {
  if (rcu_cpu_stall_suppress == 2) rcu_cpu_stall_suppress = 0;
}

// Panic notifier: a panicking system prints no stall messages.
int rcu_panic(notifier_block*, unsigned long, void*) {
  rcu_cpu_stall_suppress = 1;
  return NOTIFY_DONE;
}

}  // namespace krevo
