// Expedited grace periods of the sched flavour: every busy processor is interrupted with
// a cross-processor call and asked to reschedule, so the grace period ends as soon as
// each has passed a quiescent state. Callers are combined: one expedited grace period
// serves everyone who asked before it started, through the nodes' request numbers and
// four wait queues indexed by (sequence / 2) mod 4.
#include <krevo/cpumask.h>
#include <krevo/init.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/smp.h>
#include <krevo/workqueue.h>

#include "../sched/sched.h"
#include "asm/irqflags.h"
#include "rcu.h"
#include "tree.h"

namespace krevo {

namespace {

inline unsigned long rcu_exp_gp_seq_snap(rcu_state* rsp) { return rcu_seq_snap(&rsp->expedited_sequence); }
inline bool rcu_exp_gp_seq_done(rcu_state* rsp, unsigned long s) {
  return rcu_seq_done(&rsp->expedited_sequence, s);
}

bool sync_exp_work_done(rcu_state* rsp, unsigned long s) {
  if (rcu_exp_gp_seq_done(rsp, s)) {
    smp_mb();
    return true;
  }
  return false;
}

inline wait_queue_head& exp_wq(rcu_node* rnp, unsigned long s) { return rnp->exp_wq[(s >> 1) & 0x3]; }

// Funnels the request for s up the tree; true when another caller's expedited grace
// period covers it, else the expedited mutex is held and a new one has started.
bool exp_funnel_lock(rcu_state* rsp, unsigned long s) {
  rcu_data* rdp = &rsp->rda[raw_smp_processor_id()];
  rcu_node* rnp = rdp->mynode;
  rcu_node* root = rcu_get_root(rsp);
  if (!(ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_rq), s) &&
        (rnp == root || ULONG_CMP_LT(READ_ONCE(root->exp_seq_rq), s)) && mutex_trylock(&rsp->exp_mutex))) {
    for (; rnp; rnp = rnp->parent) {
      if (sync_exp_work_done(rsp, s)) return true;
      spin_lock(&rnp->exp_lock);
      if (ULONG_CMP_GE(rnp->exp_seq_rq, s)) {
        spin_unlock(&rnp->exp_lock);
        wait_event(exp_wq(rnp, s), [rsp, s] { return sync_exp_work_done(rsp, s); });
        return true;
      }
      rnp->exp_seq_rq = s;
      spin_unlock(&rnp->exp_lock);
    }
    mutex_lock(&rsp->exp_mutex);
  }
  if (sync_exp_work_done(rsp, s)) {
    mutex_unlock(&rsp->exp_mutex);
    return true;
  }
  rcu_seq_start(&rsp->expedited_sequence);
  return false;
}

void __rcu_report_exp_rnp(rcu_state* rsp, rcu_node* rnp, bool wake, unsigned long flags) {
  for (;;) {
    if (rnp->expmask) {
      spin_unlock(&rnp->lock);
      local_irq_restore(flags);
      return;
    }
    if (!rnp->parent) {
      spin_unlock(&rnp->lock);
      local_irq_restore(flags);
      if (wake) {
        smp_mb();
        swake_up(&rsp->expedited_wq);
      }
      return;
    }
    u32 mask = rnp->grpmask;
    spin_unlock(&rnp->lock);
    rnp = rnp->parent;
    spin_lock(&rnp->lock);
    WARN_ON_ONCE(!(rnp->expmask & mask));
    rnp->expmask &= ~mask;
  }
}

void rcu_report_exp_cpu_mult(rcu_state* rsp, rcu_node* rnp, u32 mask, bool wake) {
  unsigned long flags;
  local_irq_save(flags);
  spin_lock(&rnp->lock);
  if (!(rnp->expmask & mask)) {
    spin_unlock(&rnp->lock);
    local_irq_restore(flags);
    return;
  }
  rnp->expmask &= ~mask;
  __rcu_report_exp_rnp(rsp, rnp, wake, flags);
}

// Takes the processors that came online since the last expedited grace period into the
// initial masks.
void sync_exp_reset_tree_hotplug(rcu_state* rsp) {
  int ncpus = READ_ONCE(rsp->ncpus);
  if (ncpus == rsp->ncpus_snap) return;
  rsp->ncpus_snap = ncpus;
  for (rcu_node& leaf : rsp->node) {
    u32 oldmask;
    {
      SpinLockIrqSave g(leaf.lock);
      if (leaf.expmaskinit == leaf.expmaskinitnext) continue;
      oldmask = leaf.expmaskinit;
      leaf.expmaskinit = leaf.expmaskinitnext;
    }
    if (oldmask) continue;
    u32 mask = leaf.grpmask;
    for (rcu_node* up = leaf.parent; up; up = up->parent) {
      SpinLockIrqSave g(up->lock);
      bool done = up->expmaskinit != 0;
      up->expmaskinit |= mask;
      if (done) break;
      mask = up->grpmask;
    }
  }
}

void sync_exp_reset_tree(rcu_state* rsp) {
  sync_exp_reset_tree_hotplug(rsp);
  for (rcu_node& rnp : rsp->node) {
    SpinLockIrqSave g(rnp.lock);
    WARN_ON_ONCE(rnp.expmask);
    rnp.expmask = rnp.expmaskinit;
  }
}

// Run on each interrupted processor.
void sync_sched_exp_handler(void* data) {
  auto* rsp = static_cast<rcu_state*>(data);
  rcu_data* rdp = &rsp->rda[smp_processor_id()];
  rcu_node* rnp = rdp->mynode;
  if (!(READ_ONCE(rnp->expmask) & rdp->grpmask) || READ_ONCE(rdp->cpu_no_qs.b.exp)) return;
  if (rcu_is_cpu_rrupt_from_idle()) {
    rcu_report_exp_rdp(&rcu_sched_state, &rcu_sched_data[smp_processor_id()], true);
    return;
  }
  WRITE_ONCE(rdp->cpu_no_qs.b.exp, 1);
  unsigned long flags;
  local_irq_save(flags);
  rq* rq = this_rq();
  if (spin_trylock(&rq->lock)) {
    resched_curr(rq);
    spin_unlock(&rq->lock);
  }
  local_irq_restore(flags);
}

void sync_rcu_exp_select_cpus(rcu_state* rsp, smp_call_func_t func) {
  sync_exp_reset_tree(rsp);
  for (rcu_node& rn : rsp->node) {
    rcu_node* rnp = &rn;
    u32 mask_ofl_test = 0, mask_ofl_ipi;
    {
      SpinLockIrqSave g(rnp->lock);
      for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++) {
        rcu_data* rdp = &rsp->rda[cpu];
        rdp->exp_dynticks_snap = rcu_dynticks_snap(rdp->dynticks);
        if (static_cast<int>(raw_smp_processor_id()) == cpu || !(rdp->exp_dynticks_snap & 0x1) ||
            !(rnp->qsmaskinitnext & rdp->grpmask))
          mask_ofl_test |= rdp->grpmask;
      }
      mask_ofl_ipi = rnp->expmask & ~mask_ofl_test;
    }
    for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++) {
      rcu_data* rdp = &rsp->rda[cpu];
      u32 mask = rdp->grpmask;
      if (!(mask_ofl_ipi & mask)) continue;
      for (;;) {
        if (rcu_dynticks_snap(rdp->dynticks) != rdp->exp_dynticks_snap) {
          mask_ofl_test |= mask;  // it passed through idle meanwhile
          break;
        }
        if (!smp_call_function_single(cpu, func, rsp, 0)) {
          mask_ofl_ipi &= ~mask;
          break;
        }
        // The processor is going away.
        unsigned long flags;
        local_irq_save(flags);
        spin_lock(&rnp->lock);
        if ((rnp->qsmaskinitnext & mask) && (rnp->expmask & mask)) {
          spin_unlock(&rnp->lock);
          local_irq_restore(flags);
          (void)schedule_timeout_uninterruptible(1);
          continue;
        }
        if (!(rnp->expmask & mask)) mask_ofl_ipi &= ~mask;
        spin_unlock(&rnp->lock);
        local_irq_restore(flags);
        break;
      }
    }
    mask_ofl_test |= mask_ofl_ipi;
    if (mask_ofl_test) rcu_report_exp_cpu_mult(rsp, rnp, mask_ofl_test, false);
  }
}

// Waits for the root's expedited mask to clear, reporting stalls meanwhile.
void synchronize_sched_expedited_wait(rcu_state* rsp) {
  rcu_node* root = rcu_get_root(rsp);
  unsigned long jiffies_stall = rcu_jiffies_till_stall_check();
  unsigned long jiffies_start = jiffies;
  for (;;) {
    swait_timeout(rsp->expedited_wq, TASK_UNINTERRUPTIBLE, jiffies_stall,
                  [root] { return READ_ONCE(root->expmask) == 0; });
    if (READ_ONCE(root->expmask) == 0) return;
    if (rcu_cpu_stall_suppress) continue;
    if (sysctl_panic_on_rcu_stall) panic("RCU Stall\n");
    pr_err("INFO: %s detected expedited stalls on CPUs/tasks: {", rsp->name);
    int ndetected = 0;
    for (rcu_node& rnp : rsp->node) {
      for (int cpu = rnp.grplo; cpu <= rnp.grphi; cpu++) {
        rcu_data* rdp = &rsp->rda[cpu];
        if (!(rnp.expmask & rdp->grpmask)) continue;
        ndetected++;
        pr_cont(" %d-%c%c%c", cpu, cpu_online(static_cast<unsigned>(cpu)) ? 'O' : '.',
                (rdp->grpmask & rnp.expmaskinit) ? 'o' : '.', (rdp->grpmask & rnp.expmaskinitnext) ? 'N' : '.');
      }
    }
    pr_cont(" } %lu jiffies s: %lu root: %#lx/%c\n", jiffies - jiffies_start, rsp->expedited_sequence,
            static_cast<unsigned long>(root->expmask), '.');
    if (ndetected) {
      pr_err("blocking rcu_node structures:");
      for (rcu_node& rnp : rsp->node) {
        if (&rnp == root || !rnp.expmask) continue;
        pr_cont(" l=%u:%d-%d:%#lx/%c", rnp.level, rnp.grplo, rnp.grphi, static_cast<unsigned long>(rnp.expmask),
                '.');
      }
      pr_cont("\n");
    }
    for (rcu_node& rnp : rsp->node)
      for (int cpu = rnp.grplo; cpu <= rnp.grphi; cpu++)
        if (rnp.expmask & rsp->rda[cpu].grpmask) dump_cpu_task(cpu);
    jiffies_stall = 3 * rcu_jiffies_till_stall_check() + 3;
  }
}

void rcu_exp_wait_wake(rcu_state* rsp, unsigned long s) {
  synchronize_sched_expedited_wait(rsp);
  rcu_seq_end(&rsp->expedited_sequence);
  MutexGuard g(rsp->exp_wake_mutex);
  for (rcu_node& rnp : rsp->node) {
    if (ULONG_CMP_LT(READ_ONCE(rnp.exp_seq_rq), s)) {
      SpinLockGuard l(rnp.exp_lock);
      if (ULONG_CMP_LT(rnp.exp_seq_rq, s)) rnp.exp_seq_rq = s;
    }
    wake_up_all(&exp_wq(&rnp, rsp->expedited_sequence));
  }
}

void rcu_exp_sel_wait_wake(rcu_state* rsp, smp_call_func_t func, unsigned long s) {
  sync_rcu_exp_select_cpus(rsp, func);
  rcu_exp_wait_wake(rsp, s);
}

// The work item that runs an expedited grace period once work can be scheduled.
struct rcu_exp_work {
  smp_call_func_t rew_func;
  rcu_state* rew_rsp;
  unsigned long rew_s;
  work_struct rew_work;
};

void wait_rcu_exp_gp(work_struct* wp) {
  rcu_exp_work* rewp = container_of(wp, rcu_exp_work, rew_work);
  rcu_exp_sel_wait_wake(rewp->rew_rsp, rewp->rew_func, rewp->rew_s);
}

}  // namespace

void rcu_report_exp_rdp(rcu_state* rsp, rcu_data* rdp, bool wake) {
  if (!rdp->mynode) return;
  rcu_report_exp_cpu_mult(rsp, rdp->mynode, rdp->grpmask, wake);
}

void synchronize_sched_expedited() {
  rcu_state* rsp = &rcu_sched_state;
  if (num_online_cpus() <= 1) return;
  if (!READ_ONCE(rcu_scheduler_fully_active)) {
    rcu_boot_synchronize();
    return;
  }
  if (rcu_gp_is_normal()) {
    wait_rcu_gp(call_rcu_sched);
    return;
  }
  unsigned long s = rcu_exp_gp_seq_snap(rsp);
  if (exp_funnel_lock(rsp, s)) return;
  rcu_node* root = rcu_get_root(rsp);
  if (rcu_scheduler_active == 1) {
    // Only the boot task runs: no work can be scheduled yet.
    rcu_exp_sel_wait_wake(rsp, sync_sched_exp_handler, s);
    wait_event(exp_wq(root, s), [rsp, s] { return sync_exp_work_done(rsp, s); });
  } else {
    rcu_exp_work rew;
    INIT_WORK_ONSTACK(&rew.rew_work, wait_rcu_exp_gp);
    rew.rew_func = sync_sched_exp_handler;
    rew.rew_rsp = rsp;
    rew.rew_s = s;
    (void)schedule_work(&rew.rew_work);
    wait_event(exp_wq(root, s), [rsp, s] { return sync_exp_work_done(rsp, s); });
    // The item lives on this stack: the worker is done with it before the frame goes.
    (void)flush_work(&rew.rew_work);
  }
  mutex_unlock(&rsp->exp_mutex);
}

void rcu_online_exp_cpu(unsigned cpu) {
  rcu_state* rsp = &rcu_sched_state;
  rcu_data* rdp = &rsp->rda[cpu];
  rcu_node* rnp = rdp->mynode;
  if (!rnp || !(READ_ONCE(rnp->expmask) & rdp->grpmask)) return;
  WARN_ON_ONCE(smp_call_function_single(static_cast<int>(cpu), sync_sched_exp_handler, rsp, 0));
}

// From the core initcalls on, expedited grace periods run from the system workqueue.
int rcu_exp_runtime_mode() {
  rcu_scheduler_active = 2;
  return 0;
}
core_initcall(rcu_exp_runtime_mode);

}  // namespace krevo
