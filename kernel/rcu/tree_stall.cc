// RCU processor stall warnings. Each tick checks whether the current grace period has
// run past its stall time; the processor still owing a quiescent state reports itself,
// otherwise one other processor (the first past the stall time by two jiffies, chosen
// under the root's lock) reports the holdouts. Reports repeat every 3 x timeout + 3
// jiffies while the stall lasts; a thread that seems stuck may be kicked awake.
#include <krevo/cpumask.h>
#include <krevo/init.h>
#include <krevo/irqdesc.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/notifier.h>
#include <krevo/printk.h>
#include <krevo/sched.h>

#include "../sched/sched.h"
#include "rcu.h"
#include "tree.h"

namespace krevo {

namespace {

// Jiffies past the stall time before another processor reports: the stalled one has
// that long to report itself first.
constexpr unsigned long RCU_STALL_RAT_DELAY = 2;
// The grace-period thread counts as starved after this long without activity.
constexpr unsigned long RCU_GP_STARVED = 2 * HZ;

unsigned long next_stall_interval() { return 3 * rcu_jiffies_till_stall_check() + 3; }

void rcu_stall_kick_kthreads(rcu_state* rsp) {
  if (!rcu_kick_kthreads) return;
  unsigned long j = READ_ONCE(rsp->jiffies_kick_kthreads);
  if (ULONG_CMP_LT(j, jiffies) && rsp->gp_kthread && (rcu_gp_in_progress(rsp) || READ_ONCE(rsp->gp_flags))) {
    WARN_ONCE(1, "Kicking %s grace-period kthread\n", rsp->name);
    (void)wake_up_process(rsp->gp_kthread);
    WRITE_ONCE(rsp->jiffies_kick_kthreads, j + HZ);
  }
}

unsigned long total_callbacks(rcu_state* rsp) {
  unsigned long n = 0;
  unsigned cpu;
  for_each_possible_cpu(cpu) n += static_cast<unsigned long>(READ_ONCE(rsp->rda[cpu].qlen));
  return n;
}

// Calls fn(cpu) for each processor whose bit its leaf still waits for, under the leaf's
// lock. The tree has one node: it is the only leaf.
template <typename Fn>
void for_each_waiting_cpu(rcu_state* rsp, Fn fn) {
  rcu_node* rnp = rcu_get_root(rsp);
  SpinLockIrqSave g(rnp->lock);
  for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++)
    if (rnp->qsmask & rsp->rda[cpu].grpmask) fn(cpu);
}

void print_cpu_stall(rcu_state* rsp) {
  rcu_stall_kick_kthreads(rsp);
  if (rcu_cpu_stall_suppress) return;
  pr_err("INFO: %s self-detected stall on CPU", rsp->name);
  pr_cont("\n");
  print_cpu_stall_info(rsp, static_cast<int>(smp_processor_id()));
  pr_err("\t");
  pr_cont(" (t=%lu jiffies g=%ld c=%ld q=%lu)\n", jiffies - rsp->gp_start, static_cast<long>(rsp->gpnum),
          static_cast<long>(rsp->completed), total_callbacks(rsp));
  rcu_check_gp_kthread_starvation(rsp);
  rcu_dump_cpu_stacks(rsp);
  {
    rcu_node* root = rcu_get_root(rsp);
    SpinLockIrqSave g(root->lock);
    if (ULONG_CMP_GE(jiffies, READ_ONCE(rsp->jiffies_stall)))
      WRITE_ONCE(rsp->jiffies_stall, jiffies + next_stall_interval());
  }
  if (sysctl_panic_on_rcu_stall) panic("RCU Stall\n");
  // The processor is told to reschedule: a context switch is a quiescent state.
  resched_cpu(static_cast<int>(smp_processor_id()));
}

void print_other_cpu_stall(rcu_state* rsp, unsigned long gpnum) {
  rcu_stall_kick_kthreads(rsp);
  if (rcu_cpu_stall_suppress) return;
  {
    rcu_node* root = rcu_get_root(rsp);
    SpinLockIrqSave g(root->lock);
    long delta = static_cast<long>(jiffies - READ_ONCE(rsp->jiffies_stall));
    if (delta < static_cast<long>(RCU_STALL_RAT_DELAY) || !rcu_gp_in_progress(rsp)) return;  // just reported
    WRITE_ONCE(rsp->jiffies_stall, jiffies + next_stall_interval());
  }
  pr_err("INFO: %s detected stalls on CPUs/tasks:", rsp->name);
  pr_cont("\n");
  int ndetected = 0;
  for_each_waiting_cpu(rsp, [&](int cpu) {
    print_cpu_stall_info(rsp, cpu);
    ndetected++;
  });
  pr_err("\t");
  pr_cont("(detected by %d, t=%ld jiffies, g=%ld, c=%ld, q=%lu)\n", static_cast<int>(smp_processor_id()),
          static_cast<long>(jiffies - rsp->gp_start), static_cast<long>(rsp->gpnum), static_cast<long>(rsp->completed),
          total_callbacks(rsp));
  if (ndetected) {
    rcu_dump_cpu_stacks(rsp);
  } else if (READ_ONCE(rsp->gpnum) != gpnum || READ_ONCE(rsp->completed) == gpnum) {
    pr_err("INFO: Stall ended before state dump start\n");
  } else {
    unsigned long j = jiffies;
    unsigned long gpa = READ_ONCE(rsp->gp_activity);
    pr_err("All QSes seen, last %s kthread activity %ld (%ld-%ld), jiffies_till_next_fqs=%ld, root ->qsmask %#lx\n",
           rsp->name, static_cast<long>(j - gpa), static_cast<long>(j), static_cast<long>(gpa),
           static_cast<long>(jiffies_till_next_fqs), static_cast<unsigned long>(rcu_get_root(rsp)->qsmask));
    sched_show_task(current);
  }
  rcu_check_gp_kthread_starvation(rsp);
  if (sysctl_panic_on_rcu_stall) panic("RCU Stall\n");
  force_quiescent_state(rsp);
}

}  // namespace

// A panic suppresses further stall messages.
int check_cpu_stall_init() {
  static notifier_block rcu_panic_block = {rcu_panic, nullptr, 0};
  // Once per chain: a chain that holds the block already (start-up run again on a board
  // that kept the chain) is left as it is.
  for (notifier_block* nb = panic_notifier_list.head; nb; nb = nb->next)
    if (nb == &rcu_panic_block) return 0;
  (void)atomic_notifier_chain_register(&panic_notifier_list, &rcu_panic_block);
  return 0;
}
early_initcall(check_cpu_stall_init);

void record_gp_stall_check_time(rcu_state* rsp) {
  unsigned long j = jiffies;
  rsp->gp_start = j;
  smp_wmb();
  unsigned long j1 = rcu_jiffies_till_stall_check();
  WRITE_ONCE(rsp->jiffies_stall, j + j1);
  rsp->jiffies_resched = j + j1 / 2;
  rsp->n_force_qs_gpstart = READ_ONCE(rsp->n_force_qs);
}

void print_cpu_stall_info(rcu_state* rsp, int cpu) {
  rcu_data* rdp = &rsp->rda[cpu];
  rcu_dynticks* rdtp = rdp->dynticks;
  rcu_node* rnp = rdp->mynode;
  char buf[32];
  if (rsp->gpnum == rdp->gpnum)
    snprintf(buf, sizeof buf, "%lu ticks this GP", rdp->ticks_this_gp);
  else
    snprintf(buf, sizeof buf, "%lu GPs behind", rsp->gpnum - rdp->gpnum);
  unsigned softirqs = per_cpu(kstat, static_cast<unsigned>(cpu)).softirqs[RCU_SOFTIRQ];
  pr_err("\t%d-%c%c%c: (%s) idle=%03x/%llx/%d softirq=%u/%u fqs=%ld %s\n", cpu,
         cpu_online(static_cast<unsigned>(cpu)) ? 'O' : '.', (rnp->qsmaskinit & rdp->grpmask) ? 'o' : '.',
         (rnp->qsmaskinitnext & rdp->grpmask) ? 'N' : '.', buf,
         static_cast<unsigned>(atomic_read(&rdtp->dynticks)) & 0xFFF,
         static_cast<unsigned long long>(rdtp->dynticks_nesting), rdtp->dynticks_nmi_nesting, rdp->softirq_snap,
         softirqs, static_cast<long>(rsp->n_force_qs - rsp->n_force_qs_gpstart), "");
}

void rcu_check_gp_kthread_starvation(rcu_state* rsp) {
  unsigned long j = jiffies;
  unsigned long gpa = READ_ONCE(rsp->gp_activity);
  if (j - gpa <= RCU_GP_STARVED) return;
  task_struct* t = rsp->gp_kthread;
  pr_err("%s kthread starved for %ld jiffies! g%lu c%lu f%#x %s(%d) ->state=%#lx\n", rsp->name,
         static_cast<long>(j - gpa), rsp->gpnum, rsp->completed, static_cast<unsigned>(rsp->gp_flags),
         gp_state_getname(rsp->gp_state), static_cast<int>(rsp->gp_state), t ? static_cast<unsigned long>(t->state) : ~0ul);
  if (t) {
    sched_show_task(t);
    (void)wake_up_process(t);
  }
}

void rcu_dump_cpu_stacks(rcu_state* rsp) {
  for_each_waiting_cpu(rsp, [](int cpu) { dump_cpu_task(cpu); });
}

void check_cpu_stall(rcu_state* rsp, rcu_data* rdp) {
  if ((rcu_cpu_stall_suppress && !rcu_kick_kthreads) || !rcu_gp_in_progress(rsp)) return;
  rcu_stall_kick_kthreads(rsp);
  unsigned long j = jiffies;
  // The grace-period start writes these in the opposite order: a stall time read here
  // belongs to the grace period read before it, or to a later one.
  unsigned long gpnum = READ_ONCE(rsp->gpnum);
  smp_rmb();
  unsigned long js = READ_ONCE(rsp->jiffies_stall);
  smp_rmb();
  unsigned long gps = READ_ONCE(rsp->gp_start);
  smp_rmb();
  unsigned long completed = READ_ONCE(rsp->completed);
  if (ULONG_CMP_GE(completed, gpnum) || ULONG_CMP_LT(j, js) || ULONG_CMP_GE(gps, js)) return;
  rcu_node* rnp = rdp->mynode;
  if (rcu_gp_in_progress(rsp) && (READ_ONCE(rnp->qsmask) & rdp->grpmask))
    print_cpu_stall(rsp);
  else if (rcu_gp_in_progress(rsp) && ULONG_CMP_GE(j, js + RCU_STALL_RAT_DELAY))
    print_other_cpu_stall(rsp, gpnum);
}

void rcu_cpu_stall_reset() {
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) WRITE_ONCE(rsp->jiffies_stall, jiffies + 0x7FFFFFFFul);
}

void show_rcu_gp_kthreads() {
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) {
    task_struct* t = rsp->gp_kthread;
    pr_info("%s: wait state: %d ->state: %#lx\n", rsp->name, static_cast<int>(rsp->gp_state),
            t ? static_cast<unsigned long>(t->state) : ~0ul);
  }
}

}  // namespace krevo
