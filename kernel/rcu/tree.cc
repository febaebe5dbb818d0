// Tree RCU: grace periods, quiescent states and callbacks, start-up and processor
// hot-plug.
//
// Each flavour has a combining tree of nodes (one node here: root and leaf at once), a
// grace-period thread that starts grace periods, scans for quiescent states and ends
// them, and per-processor data with a four-segment callback list. Processors note their
// quiescent states at context switches, ticks, idle and soft-interrupt processing and
// report them up the tree from the RCU soft interrupt, which also runs the callbacks
// whose grace period has ended. Node locks are taken leaf to root with interrupts off;
// no wake-up is issued while one is held.
#include "tree.h"

#include <krevo/cpuhotplug.h>
#include <krevo/cpumask.h>
#include <krevo/dump_stack.h>
#include <krevo/interrupt.h>
#include <krevo/irqdesc.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/init.h>
#include <krevo/kthread.h>
#include <krevo/notifier.h>
#include <krevo/lock_guard.h>
#include <krevo/preempt.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/sched_param.h>
#include <krevo/slab.h>
#include <krevo/smp.h>
#include <krevo/string.h>

#include "../sched/sched.h"
#include "asm/irqflags.h"
#include "rcu.h"

namespace krevo {

// Tunables.
long blimit = 10;
long qhimark = 10000;
long qlowmark = 100;
unsigned long jiffies_till_first_fqs = ~0ul;
unsigned long jiffies_till_next_fqs = ~0ul;
unsigned long jiffies_till_sched_qs = 50;
bool rcu_kick_kthreads;
int kthread_prio;
int rcu_fanout_leaf = RCU_FANOUT_LEAF;
bool rcu_fanout_exact, dump_tree;
int rcu_num_lvls = RCU_NUM_LVLS;
int rcu_num_nodes = NUM_RCU_NODES;

int rcu_scheduler_active;
int rcu_scheduler_fully_active;

rcu_state rcu_sched_state, rcu_bh_state;
rcu_data rcu_sched_data[NR_CPUS], rcu_bh_data[NR_CPUS];
rcu_dynticks rcu_dynticks_cpu[NR_CPUS];
unsigned long rcu_qs_ctr[NR_CPUS];
int rcu_sched_qs_mask[NR_CPUS];
rcu_state* rcu_struct_flavors;

namespace {

constexpr const char* gp_state_names[] = {"RCU_GP_IDLE",     "RCU_GP_WAIT_GPS",  "RCU_GP_DONE_GPS",
                                          "RCU_GP_WAIT_FQS", "RCU_GP_DOING_FQS", "RCU_GP_CLEANUP",
                                          "RCU_GP_CLEANED"};
static_assert(sizeof(gp_state_names) / sizeof(gp_state_names[0]) == RCU_GP_CLEANED + 1);

constexpr long LONG_MAX_BLIMIT = 0x7FFFFFFF;

inline unsigned this_cpu() { return smp_processor_id(); }
inline rcu_data* this_rdp(rcu_state* rsp) { return &rsp->rda[this_cpu()]; }
inline rcu_data* cpu_rdp(rcu_state* rsp, unsigned cpu) { return &rsp->rda[cpu]; }

void init_state_record(rcu_state* rsp, rcu_data* rda, void (*call)(rcu_head*, rcu_callback_t),
                       const char* name, char abbr) {
  memset(static_cast<void*>(rsp), 0, sizeof(*rsp));
  rsp->level[0] = &rsp->node[0];
  rsp->rda = rda;
  rsp->call = call;
  rsp->gpnum = rsp->completed = RCU_GP_INITIAL;
  init_swait_queue_head(&rsp->gp_wq);
  init_swait_queue_head(&rsp->expedited_wq);
  spin_lock_init(&rsp->orphan_lock);
  rsp->orphan_nxttail = &rsp->orphan_nxtlist;
  rsp->orphan_donetail = &rsp->orphan_donelist;
  mutex_init(&rsp->barrier_mutex);
  mutex_init(&rsp->exp_mutex);
  mutex_init(&rsp->exp_wake_mutex);
  init_completion(&rsp->barrier_completion);
  rsp->name = name;
  rsp->abbr = abbr;
  for (rcu_node& rnp : rsp->node) {
    spin_lock_init(&rnp.lock);
    spin_lock_init(&rnp.fqslock);
    spin_lock_init(&rnp.exp_lock);
    for (wait_queue_head& wq : rnp.exp_wq) init_waitqueue_head(&wq);
  }
  memset(static_cast<void*>(rda), 0, sizeof(rcu_data) * NR_CPUS);
}

// A processor's callback list with every segment empty.
void init_callback_list(rcu_data* rdp) {
  rdp->nxtlist = nullptr;
  for (rcu_head**& t : rdp->nxttail) t = &rdp->nxtlist;
}

bool cpu_has_callbacks_ready_to_invoke(rcu_data* rdp) {
  return &rdp->nxtlist != rdp->nxttail[RCU_DONE_TAIL] && rdp->nxttail[RCU_DONE_TAIL] != nullptr;
}

// Whether the root asks for the grace period after its completed one.
bool rcu_future_needs_gp(rcu_state* rsp) {
  rcu_node* rnp = rcu_get_root(rsp);
  unsigned idx = (READ_ONCE(rnp->completed) + 1) & 0x1;
  return READ_ONCE(rnp->need_future_gp[idx]) != 0;
}

bool cpu_needs_another_gp(rcu_state* rsp, rcu_data* rdp) {
  if (rcu_gp_in_progress(rsp)) return false;
  if (rcu_future_needs_gp(rsp)) return true;
  if (!rdp->nxttail[RCU_NEXT_TAIL]) return false;
  if (*rdp->nxttail[RCU_NEXT_READY_TAIL]) return true;
  for (int i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++)
    if (rdp->nxttail[i - 1] != rdp->nxttail[i] &&
        ULONG_CMP_LT(READ_ONCE(rsp->completed), rdp->nxtcompleted[i]))
      return true;
  return false;
}

// The grace-period number that callbacks queued now must wait for.
unsigned long rcu_cbs_completed(rcu_state* rsp, rcu_node* rnp) {
  if (rcu_get_root(rsp) == rnp && rnp->gpnum == rnp->completed) return rnp->completed + 1;
  return rnp->completed + 2;
}

// The start request (root locked): whether the thread must be woken.
bool rcu_start_gp_advanced(rcu_state* rsp, rcu_node*, rcu_data* rdp) {
  if (!rsp->gp_kthread || !cpu_needs_another_gp(rsp, rdp)) return false;
  WRITE_ONCE(rsp->gp_flags, RCU_GP_FLAG_INIT);
  return true;
}

// Records the need for the grace period that rdp's new callbacks wait for (rnp locked).
bool rcu_start_future_gp(rcu_node* rnp, rcu_data* rdp, unsigned long* c_out) {
  rcu_state* rsp = rdp->rsp;
  rcu_node* root = rcu_get_root(rsp);
  bool ret = false;
  unsigned long c = rcu_cbs_completed(rsp, rnp);
  if (rnp->need_future_gp[c & 0x1]) {
    if (c_out) *c_out = c;
    return false;
  }
  if (rnp->gpnum != rnp->completed || READ_ONCE(root->gpnum) != READ_ONCE(root->completed)) {
    rnp->need_future_gp[c & 0x1]++;
    if (c_out) *c_out = c;
    return false;
  }
  if (rnp != root) spin_lock(&root->lock);
  c = rcu_cbs_completed(rsp, root);
  for (int i = RCU_DONE_TAIL; i < RCU_NEXT_TAIL; i++)
    if (ULONG_CMP_LT(c, rdp->nxtcompleted[i])) rdp->nxtcompleted[i] = c;
  if (!root->need_future_gp[c & 0x1]) {
    root->need_future_gp[c & 0x1]++;
    if (root->gpnum == root->completed) ret = rcu_start_gp_advanced(rsp, root, rdp);
  }
  if (rnp != root) spin_unlock(&root->lock);
  if (c_out) *c_out = c;
  return ret;
}

// Clears the future request for the grace period just ended; whether another is wanted.
bool rcu_future_gp_cleanup(rcu_node* rnp) {
  unsigned long c = rnp->completed;
  rnp->need_future_gp[c & 0x1] = 0;
  return rnp->need_future_gp[(c + 1) & 0x1] != 0;
}

// Gives every callback after the done segment the earliest grace period it can wait
// for (rnp locked).
bool rcu_accelerate_cbs(rcu_state* rsp, rcu_node* rnp, rcu_data* rdp) {
  if (!rdp->nxttail[RCU_NEXT_TAIL] || !*rdp->nxttail[RCU_DONE_TAIL]) return false;
  unsigned long c = rcu_cbs_completed(rsp, rnp);
  int i;
  for (i = RCU_NEXT_TAIL - 1; i > RCU_DONE_TAIL; i--)
    if (rdp->nxttail[i] != rdp->nxttail[i - 1] && !ULONG_CMP_GE(rdp->nxtcompleted[i], c)) break;
  if (++i >= RCU_NEXT_TAIL) return false;
  for (; i <= RCU_NEXT_TAIL; i++) {
    rdp->nxttail[i] = rdp->nxttail[RCU_NEXT_TAIL];
    rdp->nxtcompleted[i] = c;
  }
  return rcu_start_future_gp(rnp, rdp, nullptr);
}

// Moves the callbacks whose grace period has ended into the done segment (rnp locked).
bool rcu_advance_cbs(rcu_state* rsp, rcu_node* rnp, rcu_data* rdp) {
  if (!rdp->nxttail[RCU_NEXT_TAIL] || !*rdp->nxttail[RCU_DONE_TAIL]) return false;
  int i, j;
  for (i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++) {
    if (ULONG_CMP_LT(rnp->completed, rdp->nxtcompleted[i])) break;
    rdp->nxttail[RCU_DONE_TAIL] = rdp->nxttail[i];
  }
  for (j = RCU_WAIT_TAIL; j < i; j++) rdp->nxttail[j] = rdp->nxttail[RCU_DONE_TAIL];
  for (j = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++, j++) {
    if (rdp->nxttail[j] == rdp->nxttail[RCU_NEXT_TAIL]) break;
    rdp->nxttail[j] = rdp->nxttail[i];
    rdp->nxtcompleted[j] = rdp->nxtcompleted[i];
  }
  return rcu_accelerate_cbs(rsp, rnp, rdp);
}

// Takes in the node's grace-period changes for this processor (rnp locked).
bool __note_gp_changes(rcu_state* rsp, rcu_node* rnp, rcu_data* rdp) {
  bool ret;
  if (rdp->completed == rnp->completed && !READ_ONCE(rdp->gpwrap)) {
    ret = rcu_accelerate_cbs(rsp, rnp, rdp);
  } else {
    ret = rcu_advance_cbs(rsp, rnp, rdp);
    rdp->completed = rnp->completed;
  }
  if (rdp->gpnum != rnp->gpnum || READ_ONCE(rdp->gpwrap)) {
    rdp->gpnum = rnp->gpnum;
    bool need_gp = (rnp->qsmask & rdp->grpmask) != 0;
    rdp->cpu_no_qs.b.norm = need_gp;
    rdp->rcu_qs_ctr_snap = READ_ONCE(rcu_qs_ctr[rdp->cpu]);
    rdp->core_needs_qs = need_gp;
    rdp->ticks_this_gp = 0;
    rdp->softirq_snap = kstat.on(static_cast<unsigned>(rdp->cpu)).softirqs[RCU_SOFTIRQ];
    WRITE_ONCE(rdp->gpwrap, false);
  }
  return ret;
}

void note_gp_changes(rcu_state* rsp, rcu_data* rdp) {
  unsigned long flags;
  local_irq_save(flags);
  rcu_node* rnp = rdp->mynode;
  if ((rdp->gpnum == READ_ONCE(rnp->gpnum) && rdp->completed == READ_ONCE(rnp->completed) &&
       !READ_ONCE(rdp->gpwrap)) ||
      !spin_trylock(&rnp->lock)) {
    local_irq_restore(flags);
    return;
  }
  bool needwake = __note_gp_changes(rsp, rnp, rdp);
  spin_unlock(&rnp->lock);
  local_irq_restore(flags);
  if (needwake) rcu_gp_kthread_wake(rsp);
}

// Starts a grace period if this processor's callbacks need one (root locked).
bool rcu_start_gp(rcu_state* rsp) {
  rcu_data* rdp = this_rdp(rsp);
  rcu_node* rnp = rcu_get_root(rsp);
  bool ret = rcu_advance_cbs(rsp, rnp, rdp);
  ret = rcu_start_gp_advanced(rsp, rnp, rdp) || ret;
  return ret;
}

void rcu_report_qs_rsp(rcu_state* rsp, unsigned long flags) {
  WARN_ON_ONCE(!rcu_gp_in_progress(rsp));
  WRITE_ONCE(rsp->gp_flags, READ_ONCE(rsp->gp_flags) | RCU_GP_FLAG_FQS);
  spin_unlock(&rcu_get_root(rsp)->lock);
  local_irq_restore(flags);
  rcu_gp_kthread_wake(rsp);
}

// Clears mask from rnp (locked, interrupts saved in flags) and up the tree; releases it.
void rcu_report_qs_rnp(u32 mask, rcu_state* rsp, rcu_node* rnp, unsigned long gps,
                       unsigned long flags) {
  for (;;) {
    if (!(rnp->qsmask & mask) || rnp->gpnum != gps) {
      spin_unlock(&rnp->lock);
      local_irq_restore(flags);
      return;
    }
    rnp->qsmask &= ~mask;
    if (rnp->qsmask != 0) {
      spin_unlock(&rnp->lock);
      local_irq_restore(flags);
      return;
    }
    mask = rnp->grpmask;
    if (!rnp->parent) break;
    spin_unlock(&rnp->lock);
    rnp = rnp->parent;
    spin_lock(&rnp->lock);
  }
  rcu_report_qs_rsp(rsp, flags);
}

void rcu_report_qs_rdp(rcu_state* rsp, rcu_data* rdp) {
  rcu_node* rnp = rdp->mynode;
  unsigned long flags;
  local_irq_save(flags);
  spin_lock(&rnp->lock);
  if ((rdp->cpu_no_qs.b.norm && rdp->rcu_qs_ctr_snap == READ_ONCE(rcu_qs_ctr[rdp->cpu])) ||
      rdp->gpnum != rnp->gpnum || rnp->completed == rnp->gpnum || rdp->gpwrap) {
    // A quiescent state from before this grace period: try again.
    rdp->cpu_no_qs.b.norm = true;
    rdp->rcu_qs_ctr_snap = READ_ONCE(rcu_qs_ctr[rdp->cpu]);
    spin_unlock(&rnp->lock);
    local_irq_restore(flags);
    return;
  }
  u32 mask = rdp->grpmask;
  if (!(rnp->qsmask & mask)) {
    spin_unlock(&rnp->lock);
    local_irq_restore(flags);
    return;
  }
  rdp->core_needs_qs = false;
  bool needwake = rcu_accelerate_cbs(rsp, rnp, rdp);
  rcu_report_qs_rnp(mask, rsp, rnp, rnp->gpnum, flags);
  if (needwake) rcu_gp_kthread_wake(rsp);
}

void rcu_check_quiescent_state(rcu_state* rsp, rcu_data* rdp) {
  note_gp_changes(rsp, rdp);
  if (!rdp->core_needs_qs) return;
  if (rdp->cpu_no_qs.b.norm && rdp->rcu_qs_ctr_snap == READ_ONCE(rcu_qs_ctr[rdp->cpu])) return;
  rcu_report_qs_rdp(rsp, rdp);
}

// Frees or calls one callback; whether it only freed memory.
bool __rcu_reclaim(rcu_head* head) {
  unsigned long offset = reinterpret_cast<unsigned long>(head->func);
  if (offset < 4096) {
    kfree(reinterpret_cast<char*>(head) - offset);
    return true;
  }
  head->func(head);
  return false;
}

void invoke_rcu_core() {
  if (cpu_online(this_cpu())) raise_softirq(RCU_SOFTIRQ);
}

// Runs this processor's ready callbacks, at most a batch unless the idle task runs them.
void rcu_do_batch(rcu_state* rsp, rcu_data* rdp) {
  if (!cpu_has_callbacks_ready_to_invoke(rdp)) return;
  unsigned long flags;
  local_irq_save(flags);
  long bl = rdp->blimit;
  rcu_head* list = rdp->nxtlist;
  rdp->nxtlist = *rdp->nxttail[RCU_DONE_TAIL];
  *rdp->nxttail[RCU_DONE_TAIL] = nullptr;
  rcu_head** tail = rdp->nxttail[RCU_DONE_TAIL];
  for (int i = RCU_NEXT_SIZE - 1; i >= 0; i--)
    if (rdp->nxttail[i] == rdp->nxttail[RCU_DONE_TAIL]) rdp->nxttail[i] = &rdp->nxtlist;
  local_irq_restore(flags);

  long count = 0, count_lazy = 0;
  while (list) {
    rcu_head* next = list->next;
    if (__rcu_reclaim(list)) count_lazy++;
    list = next;
    if (++count >= bl && (need_resched() || !(current->flags & PF_IDLE))) break;
  }

  local_irq_save(flags);
  if (list) {
    *tail = rdp->nxtlist;
    rdp->nxtlist = list;
    for (int i = 0; i < RCU_NEXT_SIZE; i++) {
      if (&rdp->nxtlist != rdp->nxttail[i]) break;
      rdp->nxttail[i] = tail;
    }
  }
  smp_mb();
  rdp->qlen_lazy -= count_lazy;
  WRITE_ONCE(rdp->qlen, rdp->qlen - count);
  if (rdp->blimit == LONG_MAX_BLIMIT && rdp->qlen <= qlowmark) rdp->blimit = blimit;
  if (rdp->qlen == 0 && rdp->qlen_last_fqs_check != 0) {
    rdp->qlen_last_fqs_check = 0;
    rdp->n_force_qs_snap = rsp->n_force_qs;
  } else if (rdp->qlen < rdp->qlen_last_fqs_check - qhimark) {
    rdp->qlen_last_fqs_check = rdp->qlen;
  }
  WARN_ON_ONCE((rdp->nxtlist == nullptr) != (rdp->qlen == 0));
  local_irq_restore(flags);
  if (cpu_has_callbacks_ready_to_invoke(rdp)) invoke_rcu_core();
}

void __rcu_process_callbacks(rcu_state* rsp) {
  rcu_data* rdp = this_rdp(rsp);
  WARN_ON_ONCE(!rdp->beenonline);
  rcu_check_quiescent_state(rsp, rdp);
  unsigned long flags;
  local_irq_save(flags);
  if (cpu_needs_another_gp(rsp, rdp)) {
    rcu_node* root = rcu_get_root(rsp);
    spin_lock(&root->lock);
    bool needwake = rcu_start_gp(rsp);
    spin_unlock(&root->lock);
    local_irq_restore(flags);
    if (needwake) rcu_gp_kthread_wake(rsp);
  } else {
    local_irq_restore(flags);
  }
  if (cpu_has_callbacks_ready_to_invoke(rdp) && READ_ONCE(rcu_scheduler_fully_active))
    rcu_do_batch(rsp, rdp);
}

void rcu_process_callbacks(softirq_action*) {
  if (!cpu_online(this_cpu())) return;
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) __rcu_process_callbacks(rsp);
}

// The overload rule and the idle note of a newly queued callback.
void __call_rcu_core(rcu_state* rsp, rcu_data* rdp, rcu_head* head, unsigned long flags) {
  if (!rcu_is_watching()) invoke_rcu_core();
  if (arch_irqs_disabled_flags(flags) || !cpu_online(this_cpu())) return;
  if (rdp->qlen > rdp->qlen_last_fqs_check + qhimark) {
    note_gp_changes(rsp, rdp);
    if (!rcu_gp_in_progress(rsp)) {
      rcu_node* root = rcu_get_root(rsp);
      spin_lock(&root->lock);
      bool needwake = rcu_start_gp(rsp);
      spin_unlock(&root->lock);
      if (needwake) rcu_gp_kthread_wake(rsp);
    } else {
      rdp->blimit = LONG_MAX_BLIMIT;
      if (rsp->n_force_qs == rdp->n_force_qs_snap && *rdp->nxttail[RCU_DONE_TAIL] != head)
        force_quiescent_state(rsp);
      rdp->n_force_qs_snap = rsp->n_force_qs;
      rdp->qlen_last_fqs_check = rdp->qlen;
    }
  }
}

void __call_rcu(rcu_head* head, rcu_callback_t func, rcu_state* rsp, bool lazy) {
  WARN_ON_ONCE(reinterpret_cast<unsigned long>(head) & 0x3);
  head->func = func;
  head->next = nullptr;
  if (!READ_ONCE(rcu_scheduler_fully_active)) {
    rcu_boot_queue(rsp, head, lazy);
    return;
  }
  unsigned long flags;
  local_irq_save(flags);
  rcu_data* rdp = this_rdp(rsp);
  if (unlikely(!rdp->nxttail[RCU_NEXT_TAIL])) {
    // An offline processor may not queue: the callback is dropped.
    WARN_ON_ONCE(1);
    local_irq_restore(flags);
    return;
  }
  WRITE_ONCE(rdp->qlen, rdp->qlen + 1);
  if (lazy) rdp->qlen_lazy++;
  smp_mb();
  *rdp->nxttail[RCU_NEXT_TAIL] = head;
  rdp->nxttail[RCU_NEXT_TAIL] = &head->next;
  __call_rcu_core(rsp, rdp, head, flags);
  local_irq_restore(flags);
}

// Forcing scans.
int dyntick_save_progress_counter(rcu_data* rdp) {
  rdp->dynticks_snap = rcu_dynticks_snap(rdp->dynticks);
  if (!(rdp->dynticks_snap & 0x1)) return 1;
  if (ULONG_CMP_LT(READ_ONCE(rdp->gpnum) + 0x3FFFFFFFul, rdp->mynode->gpnum))
    WRITE_ONCE(rdp->gpwrap, true);
  return 0;
}

int rcu_implicit_dynticks_qs(rcu_data* rdp) {
  int curr = rcu_dynticks_snap(rdp->dynticks);
  if (!(curr & 0x1) || static_cast<unsigned>(curr - rdp->dynticks_snap) >= 2) return 1;
  rcu_state* rsp = rdp->rsp;
  if (ULONG_CMP_GE(rsp->gp_start + 2, jiffies)) return 0;
  if (!cpu_online(static_cast<unsigned>(rdp->cpu))) return 1;
  unsigned long jtsq = READ_ONCE(jiffies_till_sched_qs);
  int* mask = &rcu_sched_qs_mask[rdp->cpu];
  if (ULONG_CMP_GE(jiffies, rsp->gp_start + jtsq) || ULONG_CMP_GE(jiffies, rsp->jiffies_resched)) {
    if (!(READ_ONCE(*mask) & rsp->flavor_mask)) {
      WRITE_ONCE(rdp->cond_resched_completed, READ_ONCE(rdp->mynode->completed));
      smp_mb();
      __atomic_fetch_or(mask, rsp->flavor_mask, __ATOMIC_SEQ_CST);
    }
    rsp->jiffies_resched += 5;
  }
  if (ULONG_CMP_GE(jiffies, rsp->gp_start + jtsq)) resched_cpu(rdp->cpu);
  return 0;
}

void force_qs_rnp(rcu_state* rsp, int (*f)(rcu_data*)) {
  for (rcu_node& rn : rsp->node) {
    rcu_node* rnp = &rn;
    cond_resched_rcu_qs();
    u32 mask = 0;
    unsigned long flags;
    local_irq_save(flags);
    spin_lock(&rnp->lock);
    if (rnp->qsmask == 0) {
      spin_unlock(&rnp->lock);
      local_irq_restore(flags);
      continue;
    }
    u32 bit = 1;
    for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++, bit <<= 1)
      if ((rnp->qsmask & bit) && f(cpu_rdp(rsp, static_cast<unsigned>(cpu)))) mask |= bit;
    if (mask) {
      rcu_report_qs_rnp(mask, rsp, rnp, rnp->gpnum, flags);
    } else {
      spin_unlock(&rnp->lock);
      local_irq_restore(flags);
    }
  }
}

// The grace-period thread's steps.

// A leaf whose initial mask went from 0 to non-zero (set) or back to 0 (clear): its bit
// in the ancestors' masks follows, upward until an ancestor keeps other bits.
void propagate_leaf_mask(rcu_node* rnp, bool set) {
  for (;;) {
    u32 mask = rnp->grpmask;
    rnp = rnp->parent;
    if (!rnp) return;
    SpinLockGuard g(rnp->lock);
    bool others = (rnp->qsmaskinit & ~mask) != 0;
    if (set) {
      rnp->qsmaskinit |= mask;
    } else {
      rnp->qsmaskinit &= ~mask;
      rnp->qsmask &= ~mask;
    }
    if (others) return;
  }
}

bool rcu_gp_init(rcu_state* rsp) {
  rcu_node* root = rcu_get_root(rsp);
  WRITE_ONCE(rsp->gp_activity, jiffies);
  {
    SpinLockIrq g(root->lock);
    if (!READ_ONCE(rsp->gp_flags)) return false;  // a spurious wake-up
    WRITE_ONCE(rsp->gp_flags, 0);
    if (WARN_ON_ONCE(rcu_gp_in_progress(rsp))) return false;
    record_gp_stall_check_time(rsp);
    __atomic_store_n(&rsp->gpnum, rsp->gpnum + 1, __ATOMIC_RELEASE);
  }
  for (rcu_node& rnp : rsp->node) {
    SpinLockIrq g(rnp.lock);
    if (rnp.qsmaskinit == rnp.qsmaskinitnext) continue;
    u32 oldmask = rnp.qsmaskinit;
    rnp.qsmaskinit = rnp.qsmaskinitnext;
    if (!oldmask != !rnp.qsmaskinit) {
      propagate_leaf_mask(&rnp, !oldmask);
    }
  }
  for (rcu_node& rnp : rsp->node) {
    {
      SpinLockIrq g(rnp.lock);
      rcu_data* rdp = this_rdp(rsp);
      rnp.qsmask = rnp.qsmaskinit;
      WRITE_ONCE(rnp.gpnum, rsp->gpnum);
      if (WARN_ON_ONCE(rnp.completed != rsp->completed)) WRITE_ONCE(rnp.completed, rsp->completed);
      if (&rnp == rdp->mynode) (void)__note_gp_changes(rsp, &rnp, rdp);
    }
    cond_resched_rcu_qs();
    WRITE_ONCE(rsp->gp_activity, jiffies);
  }
  return true;
}

bool rcu_gp_fqs_check_wake(rcu_state* rsp, u16* gfp) {
  *gfp = READ_ONCE(rsp->gp_flags);
  if (*gfp & RCU_GP_FLAG_FQS) return true;
  return !READ_ONCE(rcu_get_root(rsp)->qsmask);
}

void rcu_gp_fqs(rcu_state* rsp, bool first_time) {
  WRITE_ONCE(rsp->gp_activity, jiffies);
  rsp->n_force_qs++;
  force_qs_rnp(rsp, first_time ? dyntick_save_progress_counter : rcu_implicit_dynticks_qs);
  if (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) {
    SpinLockIrq g(rcu_get_root(rsp)->lock);
    WRITE_ONCE(rsp->gp_flags, READ_ONCE(rsp->gp_flags) & ~RCU_GP_FLAG_FQS);
  }
}

void rcu_gp_cleanup(rcu_state* rsp) {
  bool needgp = false;
  WRITE_ONCE(rsp->gp_activity, jiffies);
  for (rcu_node& rnp : rsp->node) {
    {
      SpinLockIrq g(rnp.lock);
      WARN_ON_ONCE(rnp.qsmask);
      WRITE_ONCE(rnp.completed, rsp->gpnum);
      rcu_data* rdp = this_rdp(rsp);
      if (&rnp == rdp->mynode) needgp = __note_gp_changes(rsp, &rnp, rdp) || needgp;
      needgp = rcu_future_gp_cleanup(&rnp) || needgp;
    }
    cond_resched_rcu_qs();
    WRITE_ONCE(rsp->gp_activity, jiffies);
  }
  rcu_node* root = rcu_get_root(rsp);
  SpinLockIrq g(root->lock);
  WRITE_ONCE(rsp->completed, rsp->gpnum);
  rsp->gp_state = RCU_GP_IDLE;
  rcu_data* rdp = this_rdp(rsp);
  needgp = rcu_advance_cbs(rsp, root, rdp) || needgp;
  if (needgp || cpu_needs_another_gp(rsp, rdp)) WRITE_ONCE(rsp->gp_flags, RCU_GP_FLAG_INIT);
}

int rcu_gp_kthread(void* arg) {
  auto* rsp = static_cast<rcu_state*>(arg);
  rcu_node* root = rcu_get_root(rsp);
  for (;;) {
    for (;;) {
      WRITE_ONCE(rsp->gp_state, RCU_GP_WAIT_GPS);
      // Board shut-down stops the thread while it waits for work.
      (void)swait_event_interruptible(rsp->gp_wq, [rsp] {
        return (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_INIT) || kthread_should_stop();
      });
      if (kthread_should_stop()) return 0;
      WRITE_ONCE(rsp->gp_state, RCU_GP_DONE_GPS);
      if (rcu_gp_init(rsp)) break;
      cond_resched_rcu_qs();
      WRITE_ONCE(rsp->gp_activity, jiffies);
      WARN_ON(signal_pending(current));
    }

    bool first_gp_fqs = true;
    unsigned long j = jiffies_till_first_fqs;
    if (j > HZ) {
      j = HZ;
      jiffies_till_first_fqs = HZ;
    }
    bool stray = false;
    for (;;) {
      if (!stray) {
        rsp->jiffies_force_qs = jiffies + j;
        WRITE_ONCE(rsp->jiffies_kick_kthreads, jiffies + 3 * j);
      }
      WRITE_ONCE(rsp->gp_state, RCU_GP_WAIT_FQS);
      u16 gf = 0;
      swait_timeout(rsp->gp_wq, TASK_INTERRUPTIBLE, j,
                    [rsp, &gf] { return rcu_gp_fqs_check_wake(rsp, &gf) || kthread_should_stop(); });
      WRITE_ONCE(rsp->gp_state, RCU_GP_DOING_FQS);
      if (!READ_ONCE(root->qsmask)) break;
      gf = READ_ONCE(rsp->gp_flags);
      if (ULONG_CMP_GE(jiffies, rsp->jiffies_force_qs) || (gf & RCU_GP_FLAG_FQS)) {
        rcu_gp_fqs(rsp, first_gp_fqs);
        first_gp_fqs = false;
        cond_resched_rcu_qs();
        WRITE_ONCE(rsp->gp_activity, jiffies);
        stray = false;
        j = jiffies_till_next_fqs;
        if (j > HZ) {
          j = HZ;
          jiffies_till_next_fqs = HZ;
        } else if (j < 1) {
          j = 1;
          jiffies_till_next_fqs = 1;
        }
      } else {
        cond_resched_rcu_qs();
        WRITE_ONCE(rsp->gp_activity, jiffies);
        WARN_ON(signal_pending(current) && !kthread_should_stop());
        stray = true;
        unsigned long now = jiffies;
        j = ULONG_CMP_GE(now, rsp->jiffies_force_qs) ? 1 : rsp->jiffies_force_qs - now;
      }
    }
    WRITE_ONCE(rsp->gp_state, RCU_GP_CLEANUP);
    rcu_gp_cleanup(rsp);
    WRITE_ONCE(rsp->gp_state, RCU_GP_CLEANED);
  }
}

// Pending work for the soft interrupt (from the tick).
bool __rcu_pending(rcu_state* rsp, rcu_data* rdp) {
  check_cpu_stall(rsp, rdp);
  if (rdp->core_needs_qs &&
      (!rdp->cpu_no_qs.b.norm || rdp->rcu_qs_ctr_snap != READ_ONCE(rcu_qs_ctr[rdp->cpu])))
    return true;
  if (cpu_has_callbacks_ready_to_invoke(rdp)) return true;
  if (cpu_needs_another_gp(rsp, rdp)) return true;
  rcu_node* rnp = rdp->mynode;
  if (READ_ONCE(rnp->completed) != rdp->completed) return true;
  if (READ_ONCE(rnp->gpnum) != rdp->gpnum || READ_ONCE(rdp->gpwrap)) return true;
  return false;
}

bool rcu_pending() {
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) if (__rcu_pending(rsp, this_rdp(rsp))) return true;
  return false;
}

void rcu_momentary_dyntick_idle() {
  unsigned cpu = this_cpu();
  int resched_mask = __atomic_exchange_n(&rcu_sched_qs_mask[cpu], 0, __ATOMIC_SEQ_CST);
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) {
    rcu_data* rdp = this_rdp(rsp);
    if (!(resched_mask & rsp->flavor_mask)) continue;
    smp_mb();
    if (READ_ONCE(rdp->mynode->completed) != READ_ONCE(rdp->cond_resched_completed)) continue;
    smp_mb();
    atomic_add(2, &rcu_dynticks_cpu[cpu].dynticks);
    smp_mb();
    break;
  }
}

// The barrier.
void rcu_barrier_callback(rcu_head* rhp) {
  rcu_data* rdp = container_of(rhp, rcu_data, barrier_head);
  rcu_state* rsp = rdp->rsp;
  if (atomic_dec_and_test(&rsp->barrier_cpu_count)) complete(&rsp->barrier_completion);
}

void rcu_barrier_func(void* arg) {
  auto* rsp = static_cast<rcu_state*>(arg);
  rcu_data* rdp = this_rdp(rsp);
  atomic_inc(&rsp->barrier_cpu_count);
  rsp->call(&rdp->barrier_head, rcu_barrier_callback);
}

void _rcu_barrier(rcu_state* rsp) {
  if (!READ_ONCE(rcu_scheduler_fully_active)) {
    rcu_boot_barrier();
    return;
  }
  unsigned long s = rcu_seq_snap(&rsp->barrier_sequence);
  MutexGuard g(rsp->barrier_mutex);
  if (rcu_seq_done(&rsp->barrier_sequence, s)) {
    smp_mb();
    return;
  }
  rcu_seq_start(&rsp->barrier_sequence);
  init_completion(&rsp->barrier_completion);
  atomic_set(&rsp->barrier_cpu_count, 1);
  get_online_cpus();
  unsigned cpu;
  for_each_possible_cpu(cpu) {
    if (!cpu_online(cpu)) continue;
    if (READ_ONCE(cpu_rdp(rsp, cpu)->qlen))
      (void)smp_call_function_single(static_cast<int>(cpu), rcu_barrier_func, rsp, 1);
  }
  put_online_cpus();
  if (atomic_dec_and_test(&rsp->barrier_cpu_count)) complete(&rsp->barrier_completion);
  wait_for_completion(&rsp->barrier_completion);
  rcu_seq_end(&rsp->barrier_sequence);
}

// Idle tracking.
void rcu_dynticks_eqs_step(rcu_dynticks* rdtp) {
  smp_mb();
  atomic_inc(&rdtp->dynticks);
  smp_mb();
}

void rcu_eqs_enter(rcu_dynticks* rdtp) {
  s64 oldval = rdtp->dynticks_nesting;
  if ((oldval & DYNTICK_TASK_NEST_MASK) == DYNTICK_TASK_NEST_VALUE) {
    rdtp->dynticks_nesting = 0;
    rcu_dynticks_eqs_step(rdtp);
  } else {
    rdtp->dynticks_nesting -= DYNTICK_TASK_NEST_VALUE;
  }
}

void rcu_eqs_exit(rcu_dynticks* rdtp) {
  s64 oldval = rdtp->dynticks_nesting;
  if (oldval & DYNTICK_TASK_NEST_MASK) {
    rdtp->dynticks_nesting += DYNTICK_TASK_NEST_VALUE;
  } else {
    rcu_dynticks_eqs_step(rdtp);
    rdtp->dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
  }
}

// Start-up.
u8 fl_mask;

void rcu_init_one(rcu_state* rsp) {
  if (rcu_num_lvls != 1) panic("rcu_init_one: rcu_num_lvls out of range");
  rsp->flavor_mask = fl_mask;
  fl_mask <<= 1;
  int cpustride = rcu_fanout_leaf;
  for (int i = 0; i < rcu_num_nodes; i++) {
    rcu_node* rnp = &rsp->node[i];
    rnp->gpnum = rsp->gpnum;
    rnp->completed = rsp->completed;
    rnp->qsmask = rnp->qsmaskinit = rnp->qsmaskinitnext = 0;
    rnp->expmask = rnp->expmaskinit = rnp->expmaskinitnext = 0;
    rnp->grplo = i * cpustride;
    rnp->grphi = (i + 1) * cpustride - 1;
    if (rnp->grphi >= static_cast<int>(nr_cpu_ids)) rnp->grphi = static_cast<int>(nr_cpu_ids) - 1;
    rnp->grpnum = 0;
    rnp->grpmask = 0;
    rnp->parent = nullptr;
    rnp->level = 0;
  }
  unsigned cpu;
  rcu_node* rnp = &rsp->node[0];
  for_each_possible_cpu(cpu) {
    while (static_cast<int>(cpu) > rnp->grphi) rnp++;
    rcu_data* rdp = cpu_rdp(rsp, cpu);
    rdp->mynode = rnp;
    rdp->grpmask = 1u << (cpu - static_cast<unsigned>(rnp->grplo));
    rdp->dynticks = &rcu_dynticks_cpu[cpu];
    WARN_ON_ONCE(rdp->dynticks->dynticks_nesting != DYNTICK_TASK_EXIT_IDLE);
    WARN_ON_ONCE(atomic_read(&rdp->dynticks->dynticks) != 1);
    rdp->cpu = static_cast<int>(cpu);
    rdp->rsp = rsp;
  }
  rsp->next_flavor = rcu_struct_flavors;
  rcu_struct_flavors = rsp;
}

void rcu_init_geometry() {
  if (jiffies_till_first_fqs == ~0ul) jiffies_till_first_fqs = 3 + nr_cpu_ids / 256;
  if (jiffies_till_next_fqs == ~0ul) jiffies_till_next_fqs = 3 + nr_cpu_ids / 256;
  if (rcu_fanout_leaf == RCU_FANOUT_LEAF && nr_cpu_ids == NR_CPUS) return;
  pr_info("RCU: Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%d\n", rcu_fanout_leaf,
          nr_cpu_ids);
  if (rcu_fanout_leaf < 2 || rcu_fanout_leaf > RCU_FANOUT_LEAF ||
      rcu_fanout_leaf < static_cast<int>(nr_cpu_ids)) {
    rcu_fanout_leaf = RCU_FANOUT_LEAF;
    WARN_ON(1);
    return;
  }
  rcu_num_lvls = 1;
  rcu_num_nodes = static_cast<int>((nr_cpu_ids + static_cast<unsigned>(rcu_fanout_leaf) - 1) /
                                   static_cast<unsigned>(rcu_fanout_leaf));
}

void rcu_dump_rcu_node_tree(rcu_state* rsp) {
  pr_info("rcu_node tree layout dump\n");
  pr_info(" ");
  for (int i = 0; i < rcu_num_nodes; i++) {
    rcu_node* rnp = &rsp->node[i];
    pr_cont("%d:%d ^%d  ", rnp->grplo, rnp->grphi, rnp->grpnum);
  }
  pr_cont("\n");
}

void rcu_bootup_announce() {
  pr_info("Hierarchical RCU implementation.\n");
  if (rcu_fanout_exact) pr_info("\tHierarchical RCU autobalancing is disabled.\n");
  pr_info("\tBuild-time adjustment of leaf fanout to %d.\n", RCU_FANOUT_LEAF);
  if (rcu_fanout_leaf != RCU_FANOUT_LEAF)
    pr_info("\tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
  if (nr_cpu_ids != NR_CPUS)
    pr_info("\tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%d.\n", NR_CPUS, nr_cpu_ids);
}

}  // namespace

// Suspend and hibernation run with expedited grace periods.
int rcu_pm_notify(notifier_block*, unsigned long action, void*) {
  switch (action) {
    case PM_HIBERNATION_PREPARE:
    case PM_SUSPEND_PREPARE:
      if (nr_cpu_ids <= 256) rcu_expedite_gp();
      break;
    case PM_POST_HIBERNATION:
    case PM_POST_SUSPEND:
      if (nr_cpu_ids <= 256) rcu_unexpedite_gp();
      break;
    default:
      break;
  }
  return NOTIFY_OK;
}

namespace {

void rcu_init_percpu_data(unsigned cpu, rcu_state* rsp) {
  rcu_data* rdp = cpu_rdp(rsp, cpu);
  rcu_node* rnp = rcu_get_root(rsp);
  {
    SpinLockIrqSave g(rnp->lock);
    rdp->qlen_last_fqs_check = 0;
    rdp->n_force_qs_snap = rsp->n_force_qs;
    rdp->blimit = blimit;
    if (!rdp->nxtlist) init_callback_list(rdp);
    rdp->dynticks->dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
    if (!(atomic_read(&rdp->dynticks->dynticks) & 0x1)) atomic_inc(&rdp->dynticks->dynticks);
  }
  rnp = rdp->mynode;
  SpinLockIrqSave g(rnp->lock);
  if (!rdp->beenonline) {
    rsp->ncpus++;
    rdp->beenonline = true;
  }
  rdp->gpnum = rnp->completed;
  rdp->completed = rnp->completed;
  rdp->cpu_no_qs.b.norm = true;
  rdp->rcu_qs_ctr_snap = READ_ONCE(rcu_qs_ctr[cpu]);
  rdp->core_needs_qs = false;
}

// Hands a dead processor's callbacks to the orphan lists (orphan lock held).
void rcu_send_cbs_to_orphanage(rcu_state* rsp, rcu_data* rdp) {
  if (rdp->nxtlist) {
    rsp->qlen_lazy += rdp->qlen_lazy;
    rsp->qlen += rdp->qlen;
    rdp->qlen_lazy = 0;
    WRITE_ONCE(rdp->qlen, 0);
  }
  if (*rdp->nxttail[RCU_DONE_TAIL]) {
    *rsp->orphan_nxttail = *rdp->nxttail[RCU_DONE_TAIL];
    rsp->orphan_nxttail = rdp->nxttail[RCU_NEXT_TAIL];
    *rdp->nxttail[RCU_DONE_TAIL] = nullptr;
  }
  if (rdp->nxtlist) {
    *rsp->orphan_donetail = rdp->nxtlist;
    rsp->orphan_donetail = rdp->nxttail[RCU_DONE_TAIL];
  }
  init_callback_list(rdp);
  rdp->nxttail[RCU_NEXT_TAIL] = nullptr;
}

}  // namespace

// Adopts the orphaned callbacks on this processor (orphan lock held, interrupts off).
void rcu_adopt_orphan_cbs(rcu_state* rsp) {
  rcu_data* rdp = this_rdp(rsp);
  rdp->qlen_lazy += rsp->qlen_lazy;
  WRITE_ONCE(rdp->qlen, rdp->qlen + rsp->qlen);
  rsp->qlen_lazy = 0;
  rsp->qlen = 0;
  if (rsp->orphan_donelist) {
    *rsp->orphan_donetail = *rdp->nxttail[RCU_DONE_TAIL];
    *rdp->nxttail[RCU_DONE_TAIL] = rsp->orphan_donelist;
    for (int i = RCU_NEXT_SIZE - 1; i >= RCU_DONE_TAIL; i--)
      if (rdp->nxttail[i] == rdp->nxttail[RCU_DONE_TAIL]) rdp->nxttail[i] = rsp->orphan_donetail;
    rsp->orphan_donelist = nullptr;
    rsp->orphan_donetail = &rsp->orphan_donelist;
  }
  if (rsp->orphan_nxtlist) {
    *rdp->nxttail[RCU_NEXT_TAIL] = rsp->orphan_nxtlist;
    rdp->nxttail[RCU_NEXT_TAIL] = rsp->orphan_nxttail;
    rsp->orphan_nxtlist = nullptr;
    rsp->orphan_nxttail = &rsp->orphan_nxtlist;
  }
}

const char* gp_state_getname(unsigned state) {
  return state < sizeof(gp_state_names) / sizeof(gp_state_names[0]) ? gp_state_names[state] : "???";
}

int rcu_dynticks_snap(rcu_dynticks* rdtp) { return atomic_add_return(0, &rdtp->dynticks); }

bool rcu_is_cpu_rrupt_from_idle() { return rcu_dynticks_cpu[this_cpu()].dynticks_nesting <= 1; }

void rcu_gp_kthread_wake(rcu_state* rsp) {
  if (current == rsp->gp_kthread || !READ_ONCE(rsp->gp_flags) || !rsp->gp_kthread) return;
  swake_up(&rsp->gp_wq);
}

void force_quiescent_state(rcu_state* rsp) {
  rcu_node* rnp_old = nullptr;
  rcu_node* rnp = this_rdp(rsp)->mynode;
  if (!rnp) return;
  for (; rnp; rnp = rnp->parent) {
    bool ret = (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) || !spin_trylock(&rnp->fqslock);
    if (rnp_old) spin_unlock(&rnp_old->fqslock);
    if (ret) return;
    rnp_old = rnp;
  }
  unsigned long flags;
  local_irq_save(flags);
  spin_lock(&rnp_old->lock);
  spin_unlock(&rnp_old->fqslock);
  if (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) {
    spin_unlock(&rnp_old->lock);
    local_irq_restore(flags);
    return;
  }
  WRITE_ONCE(rsp->gp_flags, READ_ONCE(rsp->gp_flags) | RCU_GP_FLAG_FQS);
  spin_unlock(&rnp_old->lock);
  local_irq_restore(flags);
  rcu_gp_kthread_wake(rsp);
}

void rcu_reset_state() {
  rcu_struct_flavors = nullptr;
  init_state_record(&rcu_sched_state, rcu_sched_data, call_rcu_sched, "rcu_sched", 's');
  init_state_record(&rcu_bh_state, rcu_bh_data, call_rcu_bh, "rcu_bh", 'b');
  for (rcu_dynticks& d : rcu_dynticks_cpu) {
    d.dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
    d.dynticks_nmi_nesting = 0;
    atomic_set(&d.dynticks, 1);
  }
  for (unsigned long& c : rcu_qs_ctr) c = 0;
  for (int& m : rcu_sched_qs_mask) m = 0;
  rcu_scheduler_active = 0;
  rcu_scheduler_fully_active = 0;
  rcu_num_lvls = RCU_NUM_LVLS;
  rcu_num_nodes = NUM_RCU_NODES;
  blimit = 10;
  qhimark = 10000;
  qlowmark = 100;
  jiffies_till_first_fqs = jiffies_till_next_fqs = ~0ul;
  jiffies_till_sched_qs = 50;
  rcu_kick_kthreads = false;
  kthread_prio = 0;
  rcu_fanout_leaf = RCU_FANOUT_LEAF;
  rcu_fanout_exact = dump_tree = false;
  rcu_boot_reset();
}

// The power-on state of the statics: each flavour's numbers at -300, the idle counters
// watched, no processor set up.
namespace {
struct PowerOn {
  PowerOn() { rcu_reset_state(); }
} power_on;
}  // namespace

// Queueing.
void call_rcu_sched(rcu_head* head, rcu_callback_t func) { __call_rcu(head, func, &rcu_sched_state, false); }
void call_rcu_bh(rcu_head* head, rcu_callback_t func) { __call_rcu(head, func, &rcu_bh_state, false); }
void kfree_call_rcu(rcu_head* head, rcu_callback_t func) { __call_rcu(head, func, &rcu_sched_state, true); }

namespace {
void synchronize_flavour(rcu_state* rsp) {
  if (num_online_cpus() <= 1) return;  // one processor: a grace period is implied
  if (!READ_ONCE(rcu_scheduler_fully_active)) {
    rcu_boot_synchronize();
    return;
  }
  if (rcu_gp_is_expedited() && rsp == &rcu_sched_state) {
    synchronize_sched_expedited();
    return;
  }
  wait_rcu_gp(rsp->call);
}
}  // namespace

void synchronize_sched() { synchronize_flavour(&rcu_sched_state); }
void synchronize_rcu_bh() { synchronize_flavour(&rcu_bh_state); }

unsigned long get_state_synchronize_sched() {
  smp_mb();
  return __atomic_load_n(&rcu_sched_state.gpnum, __ATOMIC_ACQUIRE);
}

void cond_synchronize_sched(unsigned long oldstate) {
  unsigned long newstate = __atomic_load_n(&rcu_sched_state.completed, __ATOMIC_ACQUIRE);
  if (ULONG_CMP_GE(oldstate, newstate)) synchronize_sched();
}

void rcu_barrier_sched() { _rcu_barrier(&rcu_sched_state); }
void rcu_barrier_bh() { _rcu_barrier(&rcu_bh_state); }

unsigned long rcu_batches_started_sched() { return READ_ONCE(rcu_sched_state.gpnum); }
unsigned long rcu_batches_completed_sched() { return READ_ONCE(rcu_sched_state.completed); }
unsigned long rcu_batches_started_bh() { return READ_ONCE(rcu_bh_state.gpnum); }
unsigned long rcu_batches_completed_bh() { return READ_ONCE(rcu_bh_state.completed); }
unsigned long rcu_exp_batches_completed_sched() {
  return READ_ONCE(rcu_sched_state.expedited_sequence);
}

void rcu_sched_force_quiescent_state() { force_quiescent_state(&rcu_sched_state); }
void rcu_bh_force_quiescent_state() { force_quiescent_state(&rcu_bh_state); }

void rcutorture_get_gp_data(int test_type, int* flags, unsigned long* gpnum, unsigned long* completed) {
  rcu_state* rsp = nullptr;
  if (test_type == 0 || test_type == 2) rsp = &rcu_sched_state;
  else if (test_type == 1) rsp = &rcu_bh_state;
  if (!rsp) {
    *flags = 0;
    *gpnum = *completed = 0;
    return;
  }
  *flags = READ_ONCE(rsp->gp_flags);
  *gpnum = READ_ONCE(rsp->gpnum);
  *completed = READ_ONCE(rsp->completed);
}

namespace {
unsigned long rcutorture_testseq, rcutorture_vernum;
}
void rcutorture_record_test_transition() {
  rcutorture_testseq++;
  rcutorture_vernum = 0;
}
void rcutorture_record_progress(unsigned long) { rcutorture_vernum++; }

void exit_rcu() {}

// Quiescent states.
void rcu_sched_qs() {
  rcu_data* rdp = this_rdp(&rcu_sched_state);
  if (!READ_ONCE(rdp->cpu_no_qs.s)) return;
  WRITE_ONCE(rdp->cpu_no_qs.b.norm, 0);
  if (!READ_ONCE(rdp->cpu_no_qs.b.exp)) return;
  WRITE_ONCE(rdp->cpu_no_qs.b.exp, 0);
  rcu_report_exp_rdp(&rcu_sched_state, rdp, true);
}

void rcu_bh_qs() {
  rcu_data* rdp = this_rdp(&rcu_bh_state);
  if (READ_ONCE(rdp->cpu_no_qs.s)) WRITE_ONCE(rdp->cpu_no_qs.b.norm, 0);
}

void rcu_note_context_switch() {
  barrier();
  if (!READ_ONCE(rcu_scheduler_fully_active)) rcu_boot_process_callbacks();
  rcu_sched_qs();
  if (unlikely(READ_ONCE(rcu_sched_qs_mask[this_cpu()]))) rcu_momentary_dyntick_idle();
  barrier();
}

void rcu_all_qs() {
  barrier();
  if (unlikely(READ_ONCE(rcu_sched_qs_mask[this_cpu()]))) {
    unsigned long flags;
    local_irq_save(flags);
    rcu_momentary_dyntick_idle();
    local_irq_restore(flags);
  }
  if (unlikely(READ_ONCE(this_rdp(&rcu_sched_state)->cpu_no_qs.b.exp))) rcu_sched_qs();
  WRITE_ONCE(rcu_qs_ctr[this_cpu()], rcu_qs_ctr[this_cpu()] + 1);
  barrier();
}

void rcu_check_callbacks(int user) {
  // Nothing to tell before start-up has set this processor up.
  if (!this_rdp(&rcu_sched_state)->mynode || !rcu_struct_flavors) return;
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) this_rdp(rsp)->ticks_this_gp++;
  if (user || rcu_is_cpu_rrupt_from_idle()) {
    rcu_sched_qs();
    rcu_bh_qs();
  } else if (!in_softirq()) {
    rcu_bh_qs();
  }
  if (rcu_pending()) invoke_rcu_core();
  if (user) rcu_all_qs();
}

void rcu_idle_enter() {
  unsigned long flags;
  local_irq_save(flags);
  rcu_eqs_enter(&rcu_dynticks_cpu[this_cpu()]);
  local_irq_restore(flags);
}

void rcu_idle_exit() {
  unsigned long flags;
  local_irq_save(flags);
  rcu_eqs_exit(&rcu_dynticks_cpu[this_cpu()]);
  local_irq_restore(flags);
}

void rcu_irq_enter() {
  rcu_dynticks* rdtp = &rcu_dynticks_cpu[this_cpu()];
  s64 oldval = rdtp->dynticks_nesting;
  rdtp->dynticks_nesting++;
  WARN_ON_ONCE(rdtp->dynticks_nesting == 0);
  if (oldval == 0) rcu_dynticks_eqs_step(rdtp);
}

void rcu_irq_exit() {
  rcu_dynticks* rdtp = &rcu_dynticks_cpu[this_cpu()];
  rdtp->dynticks_nesting--;
  WARN_ON_ONCE(rdtp->dynticks_nesting < 0);
  if (rdtp->dynticks_nesting == 0) rcu_dynticks_eqs_step(rdtp);
}

void rcu_irq_enter_irqson() {
  unsigned long flags;
  local_irq_save(flags);
  rcu_irq_enter();
  local_irq_restore(flags);
}

void rcu_irq_exit_irqson() {
  unsigned long flags;
  local_irq_save(flags);
  rcu_irq_exit();
  local_irq_restore(flags);
}

void rcu_nmi_enter() {
  rcu_dynticks* rdtp = &rcu_dynticks_cpu[this_cpu()];
  int incby = 2;
  WARN_ON_ONCE(rdtp->dynticks_nmi_nesting < 0);
  if (!(atomic_read(&rdtp->dynticks) & 0x1)) {
    rcu_dynticks_eqs_step(rdtp);
    incby = 1;
  }
  rdtp->dynticks_nmi_nesting += incby;
  barrier();
}

void rcu_nmi_exit() {
  rcu_dynticks* rdtp = &rcu_dynticks_cpu[this_cpu()];
  WARN_ON_ONCE(rdtp->dynticks_nmi_nesting <= 0);
  WARN_ON_ONCE(!(rcu_dynticks_snap(rdtp) & 0x1));
  if (rdtp->dynticks_nmi_nesting != 1) {
    rdtp->dynticks_nmi_nesting -= 2;
    return;
  }
  rdtp->dynticks_nmi_nesting = 0;
  rcu_dynticks_eqs_step(rdtp);
}

bool __rcu_is_watching() { return atomic_read(&rcu_dynticks_cpu[this_cpu()].dynticks) & 0x1; }
bool rcu_is_watching() { return __rcu_is_watching(); }

int rcu_needs_cpu(u64, u64* nextevt) {
  *nextevt = ~u64{0};
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) if (this_rdp(rsp)->qlen) return 1;
  return 0;
}

// Start-up and hot-plug.
void rcu_init() {
  rcu_bootup_announce();
  rcu_init_geometry();
  fl_mask = 0x1;
  rcu_init_one(&rcu_bh_state);
  rcu_init_one(&rcu_sched_state);
  if (dump_tree) rcu_dump_rcu_node_tree(&rcu_sched_state);
  open_softirq(RCU_SOFTIRQ, rcu_process_callbacks);
  BUG_ON(cpuhp_setup_state_nocalls(CPUHP_RCUTREE_PREP, "RCU/tree:prepare", rcutree_prepare_cpu,
                                   rcutree_dead_cpu));
  BUG_ON(cpuhp_setup_state_nocalls(CPUHP_AP_RCUTREE_DYING, "RCU/tree:dying", nullptr,
                                   rcutree_dying_cpu));
  BUG_ON(cpuhp_setup_state_nocalls(CPUHP_AP_RCUTREE_ONLINE, "RCU/tree:online", rcutree_online_cpu,
                                   rcutree_offline_cpu));
  unsigned cpu;
  for_each_online_cpu(cpu) {
    (void)rcutree_prepare_cpu(cpu);
    rcu_cpu_starting(cpu);
  }
}

void rcu_scheduler_starting() {
  WARN_ON(num_online_cpus() != 1);
  rcu_scheduler_active = 1;
}

// The grace-period threads, from the early initcalls.
int rcu_spawn_gp_kthread() {
  int kp = kthread_prio;
  if (kthread_prio < 0) kthread_prio = 0;
  else if (kthread_prio > 99) kthread_prio = 99;
  if (kp != kthread_prio)
    pr_alert("rcu_spawn_gp_kthread(): Limited prio to %d from %d\n", kthread_prio, kp);
  rcu_scheduler_fully_active = 1;
  // Callbacks queued before now wait for a grace period on this processor.
  rcu_boot_adopt();
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) {
    task_struct* t = kthread_create(rcu_gp_kthread, rsp, "%s", rsp->name);
    BUG_ON(IS_ERR(t));
    {
      rcu_node* rnp = rcu_get_root(rsp);
      SpinLockIrqSave g(rnp->lock);
      rsp->gp_kthread = t;
    }
    if (kthread_prio) {
      sched_param sp = {.priority = kthread_prio};
      (void)sched_setscheduler_nocheck(t, SCHED_FIFO, &sp);
    }
    (void)wake_up_process(t);
  }
  return 0;
}
early_initcall(rcu_spawn_gp_kthread);

void rcu_stop_gp_kthreads() {
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) {
    task_struct* t = rsp->gp_kthread;
    if (!t) continue;
    (void)kthread_stop(t);
    rsp->gp_kthread = nullptr;
  }
}

int rcutree_prepare_cpu(unsigned cpu) {
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) rcu_init_percpu_data(cpu, rsp);
  return 0;
}

void rcu_cpu_starting(unsigned cpu) {
  if (!rcu_sched_data[cpu].mynode) return;  // before start-up
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) {
    rcu_data* rdp = cpu_rdp(rsp, cpu);
    rcu_node* rnp = rdp->mynode;
    u32 mask = rdp->grpmask;
    SpinLockIrqSave g(rnp->lock);
    rnp->qsmaskinitnext |= mask;
    rnp->expmaskinitnext |= mask;
  }
}

int rcutree_online_cpu(unsigned cpu) {
  rcu_online_exp_cpu(cpu);
  return 0;
}

int rcutree_offline_cpu(unsigned) { return 0; }
int rcutree_dying_cpu(unsigned) { return 0; }

void rcu_report_dead(unsigned cpu) {
  if (!rcu_sched_data[cpu].mynode) return;  // before start-up
  rcu_report_exp_rdp(&rcu_sched_state, cpu_rdp(&rcu_sched_state, cpu), true);
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) {
    rcu_data* rdp = cpu_rdp(rsp, cpu);
    rcu_node* rnp = rdp->mynode;
    SpinLockIrqSave g(rnp->lock);
    rnp->qsmaskinitnext &= ~rdp->grpmask;
  }
}

int rcutree_dead_cpu(unsigned cpu) {
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) {
    rcu_data* rdp = cpu_rdp(rsp, cpu);
    {
      SpinLockIrqSave g(rsp->orphan_lock);
      rcu_send_cbs_to_orphanage(rsp, rdp);
      rcu_adopt_orphan_cbs(rsp);
    }
    WARN_ONCE(rdp->qlen != 0 || rdp->nxtlist != nullptr,
              "rcu_cleanup_dead_cpu: Callbacks on offline CPU %d: qlen=%lu, nxtlist=%p\n", cpu,
              static_cast<unsigned long>(rdp->qlen), static_cast<void*>(rdp->nxtlist));
  }
  return 0;
}

}  // namespace krevo
