// The scheduler's own records: run queues, the class table and the class queues.
#pragma once
#include <krevo/compiler.h>
#include <krevo/cpumask.h>
#include <krevo/kernel.h>
#include <krevo/list.h>
#include <krevo/llist.h>
#include <krevo/rbtree.h>
#include <krevo/sched.h>
#include <krevo/sched_param.h>
#include <krevo/smp.h>
#include <krevo/spinlock.h>
#include <krevo/wait.h>

namespace krevo {

struct rq;


// Enqueue flags.
constexpr int ENQUEUE_WAKEUP = 0x01, ENQUEUE_RESTORE = 0x02, ENQUEUE_MOVE = 0x04, ENQUEUE_HEAD = 0x08,
              ENQUEUE_REPLENISH = 0x10, ENQUEUE_MIGRATED = 0x20;
// Dequeue flags.
constexpr int DEQUEUE_SLEEP = 0x01, DEQUEUE_SAVE = 0x02, DEQUEUE_MOVE = 0x04;
// Wake flags.
constexpr int WF_FORK = 0x02, WF_MIGRATED = 0x04;  // and WF_SYNC (wait.h)
// Domain balance flags for select_task_rq.
constexpr int SD_BALANCE_EXEC = 0x04, SD_BALANCE_FORK = 0x08, SD_BALANCE_WAKE = 0x10;
// clock_update_flags.
constexpr unsigned RQCF_REQ_SKIP = 0x01, RQCF_ACT_SKIP = 0x02;

// The scheduler features, fixed when the kernel is built.
constexpr unsigned sysctl_sched_features = 0xaf3b;
constexpr bool sched_feat(unsigned bit) { return sysctl_sched_features & bit; }
constexpr unsigned GENTLE_FAIR_SLEEPERS = 0x1, START_DEBIT = 0x2, NEXT_BUDDY = 0x4, LAST_BUDDY = 0x8,
                   WAKEUP_PREEMPTION = 0x20, HRTICK = 0x40, DOUBLE_TICK = 0x80, TTWU_QUEUE = 0x400;

// A scheduling class: 23 slots, the first the link to the next lower class.
struct sched_class {
  const sched_class* next;
  void (*enqueue_task)(rq* rq, task_struct* p, int flags);
  void (*dequeue_task)(rq* rq, task_struct* p, int flags);
  void (*yield_task)(rq* rq);
  bool (*yield_to_task)(rq* rq, task_struct* p, bool preempt);
  void (*check_preempt_curr)(rq* rq, task_struct* p, int flags);
  task_struct* (*pick_next_task)(rq* rq, task_struct* prev);
  void (*put_prev_task)(rq* rq, task_struct* p);
  int (*select_task_rq)(task_struct* p, int task_cpu, int sd_flag, int flags);
  void (*migrate_task_rq)(task_struct* p);
  void (*task_woken)(rq* rq, task_struct* p);
  void (*set_cpus_allowed)(task_struct* p, const cpumask* new_mask);
  void (*rq_online)(rq* rq);
  void (*rq_offline)(rq* rq);
  void (*set_curr_task)(rq* rq);
  void (*task_tick)(rq* rq, task_struct* p, int queued);
  void (*task_fork)(task_struct* p);
  void (*task_dead)(task_struct* p);
  void (*switched_from)(rq* rq, task_struct* p);
  void (*switched_to)(rq* rq, task_struct* p);
  void (*prio_changed)(rq* rq, task_struct* p, int oldprio);
  unsigned (*get_rr_interval)(rq* rq, task_struct* p);
  void (*update_curr)(rq* rq);
};
static_assert(sizeof(sched_class) == 23 * sizeof(void*));

extern const sched_class stop_sched_class, dl_sched_class, rt_sched_class, fair_sched_class, idle_sched_class;
#define sched_class_highest (&::krevo::stop_sched_class)
#define for_each_class(class) for (class = sched_class_highest; class; class = class->next)

// What a pick returns to have the class walk start again.
inline task_struct* const RETRY_TASK = reinterpret_cast<task_struct*>(~0ul);

// The fair class's queue.
struct cfs_rq {
  load_weight load;
  unsigned nr_running, h_nr_running;
  u64 min_vruntime, min_vruntime_copy;
  rb_root tasks_timeline;
  rb_node* rb_leftmost;
  sched_entity *curr, *next, *last, *skip;
};

// The real-time class's queue: the queued tasks in priority order.
struct rt_rq {
  list_head queue;
  unsigned rt_nr_running;
  u64 rt_runtime;  // the run time allowed per period, ns (all ones: unlimited)
  spinlock_t rt_runtime_lock;
};

// The default real-time and deadline bandwidths: period and run time in ns.
struct rt_bandwidth {
  spinlock_t rt_runtime_lock;
  u64 rt_period, rt_runtime;
};
struct dl_bandwidth {
  spinlock_t dl_runtime_lock;
  u64 dl_period, dl_runtime;
};
extern rt_bandwidth def_rt_bandwidth;
extern dl_bandwidth def_dl_bandwidth;

// The deadline class's queue: the queued tasks in deadline order.
struct dl_rq {
  list_head queue;
  unsigned dl_nr_running;
};

// The deadline bandwidth of a root domain: the ratio allowed per processor (all ones:
// unlimited) and the sum of the admitted tasks' ratios.
struct dl_bw {
  spinlock_t lock;
  u64 bw, total_bw;
};

// A root domain: the processors that balance together.
struct root_domain {
  atomic_t refcount;
  cpumask_t span, online;
  bool overload;
  ::krevo::dl_bw dl_bw;
};
extern root_domain def_root_domain;

// Callbacks to run before the run-queue lock is dropped are callback_head records.

// A processor's run queue.
struct rq {
  spinlock_t lock;
  unsigned nr_running;
  unsigned long cpu_load[5];
  load_weight load;
  unsigned long nr_load_updates;
  u64 nr_switches;
  cfs_rq cfs;
  rt_rq rt;
  dl_rq dl;
  unsigned long nr_uninterruptible;
  task_struct *curr, *idle, *stop;
  unsigned long next_balance;
  mm_struct* prev_mm;
  unsigned clock_update_flags;
  u64 clock, clock_task;
  atomic_t nr_iowait;
  root_domain* rd;
  void* sd;
  unsigned long cpu_capacity, cpu_capacity_orig;
  callback_head* balance_callback;
  unsigned char idle_balance;
  int active_balance, push_cpu;
  int cpu, online;
  list_head cfs_tasks;
  u64 rt_avg, age_stamp, idle_stamp, avg_idle, max_idle_balance_cost;
  unsigned long calc_load_update;
  long calc_load_active;
  llist_head wake_list;
};

DECLARE_PER_CPU(rq, runqueues);
inline rq* cpu_rq(unsigned cpu) { return &per_cpu(runqueues, cpu); }
inline rq* this_rq() { return cpu_rq(smp_processor_id()); }
inline rq* task_rq(const task_struct* p) { return cpu_rq(task_cpu(p)); }
inline int cpu_of(const rq* rq) { return rq->cpu; }
inline task_struct* task_of(sched_entity* se) { return container_of(se, task_struct, se); }
inline bool task_on_rq_queued(const task_struct* p) { return READ_ONCE(p->on_rq) == 1; }
inline bool task_on_rq_migrating(const task_struct* p) { return READ_ONCE(p->on_rq) == 2; }
inline bool task_running(const rq* rq, const task_struct* p) { return p->on_cpu; }
inline bool task_contributes_to_load(const task_struct* p) {
  return (p->state & TASK_UNINTERRUPTIBLE) && !(p->flags & PF_FROZEN) && !(p->state & TASK_NOLOAD);
}

void update_rq_clock(rq* rq);
inline void rq_clock_skip_update(rq* rq, bool skip) {
  if (skip) rq->clock_update_flags |= RQCF_REQ_SKIP;
  else rq->clock_update_flags &= ~RQCF_REQ_SKIP;
}
void resched_curr(rq* rq);
// Asks a processor to reschedule, if its run queue is free at once.
void resched_cpu(int cpu);
void check_preempt_curr(rq* rq, task_struct* p, int flags);
void activate_task(rq* rq, task_struct* p, int flags);
void deactivate_task(rq* rq, task_struct* p, int flags);
void set_task_cpu(task_struct* p, unsigned new_cpu);
void do_set_cpus_allowed(task_struct* p, const cpumask* new_mask);
// Changes the allowed processors; check refuses a task that takes no affinity changes.
int __set_cpus_allowed_ptr(task_struct* p, const cpumask* new_mask, bool check);
void set_cpus_allowed_common(task_struct* p, const cpumask* new_mask);
void set_load_weight(task_struct* p);
// Policy kinds and priority ranges.
constexpr int MAX_DL_PRIO = 0;
inline bool fair_policy(unsigned policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH; }
inline bool idle_policy(unsigned policy) { return policy == SCHED_IDLE; }
inline bool rt_policy(unsigned policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
inline bool dl_policy(unsigned policy) { return policy == SCHED_DEADLINE; }
inline bool valid_policy(unsigned policy) {
  return idle_policy(policy) || fair_policy(policy) || rt_policy(policy) || dl_policy(policy);
}
inline bool dl_prio(int prio) { return prio < MAX_DL_PRIO; }
inline bool rt_prio(int prio) { return prio < MAX_RT_PRIO; }
inline bool dl_task(const task_struct* p) { return dl_prio(p->prio); }
// The priority a task's policy and parameters give it, boosts aside.
int normal_prio(const task_struct* p);
// The deadline bandwidth: a root domain's set-up, the real-time limits in ns (all ones
// for an unlimited run time).
void init_dl_bw(dl_bw* b);
u64 global_rt_period();
u64 global_rt_runtime();
constexpr u64 RUNTIME_INF = ~0ull;
// Charges a task of a class without virtual time the run time since its start time.
void charge_exec_runtime(rq* rq, task_struct* p);
// The fixed point x * weight / lw->weight (the fair class's arithmetic).
u64 __calc_delta(u64 delta_exec, unsigned long weight, load_weight* lw);

// Run-queue locking by task (the second form takes pi_lock first, interrupts saved).
rq* __task_rq_lock(task_struct* p);
rq* task_rq_lock(task_struct* p, unsigned long* flags);
inline void __task_rq_unlock(rq* rq) { spin_unlock(&rq->lock); }
inline void task_rq_unlock(rq* rq, task_struct* p, unsigned long flags) {
  spin_unlock(&rq->lock);
  spin_unlock_irqrestore(&p->pi_lock, flags);
}

// Two run queues at once, the lower address first (one lock when they are the same).
void double_rq_lock(rq* a, rq* b);
void double_rq_unlock(rq* a, rq* b);

// The fair class's parts the core sets up and retunes.
void init_cfs_rq(cfs_rq* cfs);
void init_rt_rq(rt_rq* rt);
void init_dl_rq(dl_rq* dl);
void update_sysctl();
extern unsigned sysctl_sched_latency, sysctl_sched_min_granularity, sysctl_sched_wakeup_granularity;
extern int sysctl_sched_child_runs_first;
extern const int sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];

// Wakes a worker of this run queue from __schedule, the run-queue lock held.
void try_to_wake_up_local(task_struct* p);
rq* finish_task_switch(task_struct* prev);
// Runs the callbacks queued on the run queue (its lock not held).
void run_balance_callbacks(rq* rq);

// The load average: this processor's fold at the tick, the start-up values.
constexpr unsigned long LOAD_FREQ = 5001;  // jiffies between samples
void calc_global_load_tick(rq* rq);
long calc_load_fold_active(rq* rq, long adjust);
void calc_load_init();
// Adds run time to the thread group's CPU timer while it runs.
void account_group_exec_runtime(task_struct* p, u64 ns);

// The scheduler clock of a processor (0 until sched_clock_init).
u64 sched_clock_cpu(int cpu);

}  // namespace krevo
