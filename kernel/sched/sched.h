// The scheduler's own records: run queues, the class table and the class queues.
#pragma once
#include <krevo/atomic.h>
#include <krevo/compiler.h>
#include <krevo/cpumask.h>
#include <krevo/hrtimer.h>
#include <krevo/irq_work.h>
#include <krevo/kernel.h>
#include <krevo/list.h>
#include <krevo/llist.h>
#include <krevo/mutex.h>
#include <krevo/plist.h>
#include <krevo/rbtree.h>
#include <krevo/sched.h>
#include <krevo/sched_param.h>
#include <krevo/smp.h>
#include <krevo/spinlock.h>
#include <krevo/wait.h>
#include <krevo/rcupdate.h>
#include <krevo/stop_machine.h>

#include "cpudeadline.h"
#include "cpupri.h"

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
                   CACHE_HOT_BUDDY = 0x10, WAKEUP_PREEMPTION = 0x20, HRTICK = 0x40, DOUBLE_TICK = 0x80,
                   LB_BIAS = 0x100, TTWU_QUEUE = 0x400, RT_PUSH_IPI = 0x800, FORCE_SD_OVERLAP = 0x1000,
                   RT_RUNTIME_SHARE = 0x2000, LB_MIN = 0x4000, ATTACH_AGE_LOAD = 0x8000;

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
  // Load tracking: the sum of the attached entities' records, the part of it that is
  // queued, what departed entities left to subtract, and the update time for readers
  // without the lock.
  sched_avg avg;
  u64 runnable_load_sum;
  unsigned long runnable_load_avg;
  Atomic<long> removed_load_avg, removed_util_avg;
  u64 load_last_update_time_copy;
};

// The real-time queue: a list per priority with a bitmap of the occupied ones, whose
// delimiter bit 100 is always set so that a search of the whole map stops there.
struct rt_prio_array {
  unsigned long bitmap[BITS_TO_LONGS(MAX_RT_PRIO + 1)];
  list_head queue[MAX_RT_PRIO];
};
static_assert(sizeof(rt_prio_array::bitmap) == 16);

// The push chain's state bits (rt_rq::push_flags).
constexpr int RT_PUSH_IPI_EXECUTING = 1, RT_PUSH_IPI_RESTART = 2;

struct rt_rq {
  rt_prio_array active;
  unsigned rt_nr_running, rr_nr_running;
  struct {
    int curr;  // the most urgent queued priority (100: none)
    int next;  // the most urgent pushable one (100: none)
  } highest_prio;
  unsigned rt_nr_migratory, rt_nr_total;  // queued tasks that may move; all queued tasks
  int overloaded;                         // marked in the root domain's rto_mask
  plist_head pushable_tasks;              // queued, not running, more than one processor
  int push_flags, push_cpu;               // the push chain (under push_lock)
  ::krevo::irq_work push_work;
  spinlock_t push_lock;
  int rt_queued;     // counted in the run queue's nr_running
  int rt_throttled;  // out of budget until the period timer refills it
  u64 rt_time;       // charged in this period, ns
  u64 rt_runtime;    // the run time allowed per period, ns (all ones: unlimited)
  spinlock_t rt_runtime_lock;  // rt_time, rt_runtime and rt_throttled; inside the run-queue lock
};

// The default real-time and deadline bandwidths: period and run time in ns; the
// real-time one with the timer that opens each period.
struct rt_bandwidth {
  spinlock_t rt_runtime_lock;
  u64 rt_period, rt_runtime;
  hrtimer rt_period_timer;
  unsigned rt_period_active;
};
struct dl_bandwidth {
  spinlock_t dl_runtime_lock;
  u64 dl_period, dl_runtime;
};
extern rt_bandwidth def_rt_bandwidth;
extern dl_bandwidth def_dl_bandwidth;

// The deadline queue: a tree by deadline, and the tree of its tasks that could move.
struct dl_rq {
  rb_root root;
  rb_node* rb_leftmost;
  unsigned long dl_nr_running;
  struct {
    u64 curr;  // the earliest queued deadline (0: none)
    u64 next;  // the earliest pushable one
  } earliest_dl;
  unsigned long dl_nr_migratory;
  int overloaded;  // marked in the root domain's dlo_mask
  rb_root pushable_dl_tasks_root;
  rb_node* pushable_dl_tasks_leftmost;
};

// The deadline bandwidth of a root domain: the ratio allowed per processor (all ones:
// unlimited) and the sum of the admitted tasks' ratios.
struct dl_bw {
  spinlock_t lock;
  u64 bw, total_bw;
};

// A root domain: the processors that balance real-time and deadline work together and
// share one deadline bandwidth account.
struct root_domain {
  atomic_t refcount;  // run queues attached (+1 for the default one)
  atomic_t rto_count;
  rcu_head rcu;
  cpumask_t span, online;
  bool overload;  // some processor has more than one runnable task
  cpumask_t dlo_mask;
  atomic_t dlo_count;
  ::krevo::dl_bw dl_bw;
  ::krevo::cpudl cpudl;
  cpumask_t rto_mask;
  ::krevo::cpupri cpupri;
  unsigned long max_cpu_capacity;
};
extern root_domain def_root_domain;

// Scheduling domains (one per processor and topology level) with their groups.
constexpr int SD_LOAD_BALANCE = 0x0001, SD_BALANCE_NEWIDLE = 0x0002, SD_WAKE_AFFINE = 0x0020,
              SD_ASYM_CPUCAPACITY = 0x0040, SD_SHARE_CPUCAPACITY = 0x0080, SD_SHARE_POWERDOMAIN = 0x0100,
              SD_SHARE_PKG_RESOURCES = 0x0200, SD_SERIALIZE = 0x0400, SD_ASYM_PACKING = 0x0800,
              SD_PREFER_SIBLING = 0x1000, SD_OVERLAP = 0x2000, SD_NUMA = 0x4000;

struct sched_group_capacity {
  atomic_t ref;
  unsigned long capacity, min_capacity;
  unsigned long next_update;  // jiffies
  int imbalance;              // a child level left load behind for pinned tasks
  cpumask_t cpumask;          // the balance mask
};

struct sched_group {
  sched_group* next;  // circular, from the domain's groups
  atomic_t ref;
  unsigned group_weight;
  sched_group_capacity* sgc;
  int asym_prefer_cpu;
  cpumask_t cpumask;
};

struct sched_domain_shared {
  atomic_t ref, nr_busy_cpus;
  int has_idle_cores;
};

struct sched_domain {
  sched_domain *parent, *child;
  sched_group* groups;
  unsigned long min_interval, max_interval;  // ms
  unsigned busy_factor, imbalance_pct, cache_nice_tries, busy_idx, idle_idx, newidle_idx, wake_idx,
      forkexec_idx, smt_gain;
  int flags, level;
  unsigned long last_balance;  // jiffies
  unsigned balance_interval;   // ms
  unsigned nr_balance_failed;
  u64 max_newidle_lb_cost;  // ns
  unsigned long next_decay_max_lb_cost;  // jiffies
  u64 avg_scan_cost;  // ns
  union {
    void* private_;  // the builder's data while building
    rcu_head rcu;    // while being freed
  };
  sched_domain_shared* shared;
  unsigned span_weight;
  cpumask_t span;
};

inline cpumask* sched_domain_span(sched_domain* sd) { return &sd->span; }
inline cpumask* sched_group_cpus(sched_group* sg) { return &sg->cpumask; }
inline cpumask* sched_group_mask(sched_group* sg) { return &sg->sgc->cpumask; }
// The first processor of the group that is in its balance mask.
inline unsigned group_balance_cpu(sched_group* sg) { return cpumask_first_and(sched_group_cpus(sg), sched_group_mask(sg)); }

// The per-processor shortcuts to the domains that share caches or are asymmetric.
DECLARE_PER_CPU(sched_domain*, sd_llc);
DECLARE_PER_CPU(int, sd_llc_size);
DECLARE_PER_CPU(int, sd_llc_id);
DECLARE_PER_CPU(sched_domain_shared*, sd_llc_shared);
DECLARE_PER_CPU(sched_domain*, sd_numa);
DECLARE_PER_CPU(sched_domain*, sd_asym);

// A callback to run after a switch with the run-queue lock held (real-time and deadline
// push and pull).
struct balance_callback {
  balance_callback* next;
  void (*func)(rq* rq);
};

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
  sched_domain* sd;  // read under RCU
  unsigned long cpu_capacity, cpu_capacity_orig;
  ::krevo::balance_callback* balance_callback;
  unsigned char idle_balance;
  int active_balance, push_cpu;
  cpu_stop_work active_balance_work;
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

// The next task by the class chain (prev put back by its class), the run-queue lock held.
task_struct* pick_next_task(rq* rq, task_struct* prev);
// A processor for a task whose own cannot take it: an active allowed one, else any online
// allowed one, else the cpuset's widened set.
int select_fallback_rq(int cpu, task_struct* p);
// Moves a queued task to dest_cpu if it is active and allowed: the run queue locked now.
rq* __migrate_task(rq* rq, task_struct* p, unsigned dest_cpu);

// Wakes a worker of this run queue from __schedule, the run-queue lock held.
void try_to_wake_up_local(task_struct* p);
rq* finish_task_switch(task_struct* prev);
// Runs the callbacks queued on the run queue (its lock not held).
void run_balance_callbacks(rq* rq);

// The load average: this processor's fold at the tick, the start-up values.
constexpr unsigned long LOAD_FREQ = 5001;  // jiffies between samples
extern unsigned long calc_load_update;  // jiffies of the next global sample
extern long calc_load_tasks;            // the processors' folded counts (atomic)
void calc_global_load_tick(rq* rq);
long calc_load_fold_active(rq* rq, long adjust);
void calc_load_init();
// Adds run time to the thread group's CPU timer while it runs.
void account_group_exec_runtime(task_struct* p, u64 ns);

// The scheduler clock of a processor (0 until sched_clock_init).
u64 sched_clock_cpu(int cpu);

// --- Load tracking ---------------------------------------------------------------------

// One period is 1024 units of 1024 ns; a sum decayed over a period keeps y of itself.
constexpr u32 LOAD_AVG_PERIOD = 32;    // periods of the half-life
constexpr u32 LOAD_AVG_MAX = 47742;    // the largest decayed sum of 1024 units a period
constexpr u32 LOAD_AVG_MAX_N = 345;    // periods from which a contribution is the maximum
constexpr unsigned long SCHED_CAPACITY_SCALE = 1024;
extern const u32 runnable_avg_yN_inv[32];
extern const u32 runnable_avg_yN_sum[33];
extern const u32 __accumulated_sum_N32[12];
// v decayed by n periods.
u64 decay_load(u64 val, u64 n);
// The decayed contribution of n whole periods of 1024 units.
u32 __compute_runnable_contrib(u64 n);
// Accumulates sa up to now (ns) with weight and running; cfs's runnable sums go along
// when given. True when a period boundary was crossed.
bool __update_load_avg(u64 now, int cpu, sched_avg* sa, unsigned long weight, int running, cfs_rq* cfs);
// The queue's own record brought up to now, with what departed entities left.
void update_cfs_rq_load_avg(u64 now, cfs_rq* cfs);
// The entity's record and its queue's, at the run queue's task clock.
void update_load_avg(sched_entity* se, bool skip_entity);
void enqueue_entity_load_avg(cfs_rq* cfs, sched_entity* se);
void dequeue_entity_load_avg(cfs_rq* cfs, sched_entity* se);
void attach_entity_load_avg(cfs_rq* cfs, sched_entity* se);
void detach_entity_load_avg(cfs_rq* cfs, sched_entity* se);
void attach_entity_cfs_rq(sched_entity* se);
void detach_entity_cfs_rq(sched_entity* se);
void init_entity_runnable_average(sched_entity* se);
void post_init_entity_util_avg(sched_entity* se);
void sync_entity_load_avg(sched_entity* se);
void remove_entity_load_avg(sched_entity* se);
// Lets a processor's averages decay while nothing happens on its queue.
void update_blocked_averages(int cpu);
// The tick's update of the five CPU-load indexes.
void cpu_load_update_active(rq* rq);
void sched_avg_update(rq* rq);

// The load figures of a processor: its CPU load, the low and high estimates for a load
// index, the load per task, its utilisation.
inline unsigned long weighted_cpuload(const rq* rq) { return rq->cfs.runnable_load_avg; }
unsigned long source_load(int cpu, int type);
unsigned long target_load(int cpu, int type);
unsigned long cpu_avg_load_per_task(int cpu);
unsigned long cpu_util(int cpu);
inline unsigned long task_util(const task_struct* p) { return p->se.avg.util_avg; }

// --- Placement and load balancing ------------------------------------------------------

constexpr int SD_BALANCE_NONE = 0;
enum cpu_idle_type { CPU_IDLE, CPU_NOT_IDLE, CPU_NEWLY_IDLE, CPU_MAX_IDLE_TYPES };
constexpr unsigned long capacity_margin = 1280;
constexpr u64 sysctl_sched_migration_cost = 500000;
constexpr unsigned sysctl_sched_nr_migrate = 32;
constexpr unsigned sysctl_sched_time_avg = 1000;  // ms
extern unsigned long max_load_balance_interval;
int select_task_rq_fair(task_struct* p, int prev_cpu, int sd_flag, int wake_flags);
// The balance of a processor about to go idle: tasks pulled (> 0), none (0), or a task
// of a higher class arrived (< 0).
int idle_balance(rq* this_rq);
void trigger_load_balance(rq* rq);
// One balancing pass of a domain for this_cpu: the tasks moved.
int load_balance(int this_cpu, rq* this_rq, sched_domain* sd, cpu_idle_type idle, int* continue_balancing);
int active_load_balance_cpu_stop(void* data);
void update_group_capacity(sched_domain* sd, int cpu);
void update_max_interval();
void init_sched_fair_class();
int arch_asym_cpu_priority(int cpu);
bool cpus_share_cache(int this_cpu, int that_cpu);
// A domain's balance interval in jiffies.
unsigned long get_sd_balance_interval(sched_domain* sd, int cpu_busy);

// --- Root and scheduling domains --------------------------------------------------------

extern mutex sched_domains_mutex;
extern bool sched_smp_initialized;
extern int scheduler_running;
extern cpumask_t cpu_isolated_map;
extern int default_relax_domain_level;
struct sched_domain_attr {
  int relax_domain_level;  // -1: the default
};
[[nodiscard]] int init_rootdomain(root_domain* rd);
void rq_attach_root(rq* rq, root_domain* rd);
void set_rq_online(rq* rq);
void set_rq_offline(rq* rq);
void cpu_attach_domain(sched_domain* sd, root_domain* rd, int cpu);
[[nodiscard]] int build_sched_domains(const cpumask* cpu_map, sched_domain_attr* attr);
cpumask_t* alloc_sched_domains(unsigned ndoms);
void free_sched_domains(cpumask_t* doms, unsigned ndoms);
void partition_sched_domains(int ndoms_new, cpumask_t* doms_new, sched_domain_attr* dattr_new);
int arch_update_cpu_topology();
// The domains of a processor, lowest first (under RCU).
#define for_each_domain(cpu, __sd) \
  for (__sd = rcu_dereference(::krevo::cpu_rq(cpu)->sd); __sd; __sd = __sd->parent)
// The cpuset controller's rebuild of the partition (interim: one domain of the active
// processors).
void cpuset_update_active_cpus(bool cpu_online);
// The cpuset's widening of a task's allowed processors (interim: every possible one).
void cpuset_cpus_allowed_fallback(task_struct* p);

// --- The real-time and deadline classes ------------------------------------------------

void init_rt_bandwidth(rt_bandwidth* rt_b, u64 period, u64 runtime);
void init_sched_rt_class();
// Whether the deadline class may charge the real-time budget of rt.
bool sched_rt_bandwidth_account(rt_rq* rt);
hrtimer_restart sched_rt_period_timer(hrtimer* timer);
void push_irq_work_func(irq_work* work);
// The run queue's tasks less its withdrawn ones.
inline void add_nr_running(rq* rq, unsigned count);
inline void sub_nr_running(rq* rq, unsigned count);
void init_dl_bandwidth(dl_bandwidth* dl_b, u64 period, u64 runtime);
bool dl_bandwidth_enabled();
dl_bw* dl_bw_of(unsigned cpu);
unsigned dl_bw_cpus(unsigned cpu);
// Whether adding new_bw in place of old_bw overflows the domain's bandwidth over cpus.
inline bool __dl_overflow(const dl_bw* b, unsigned cpus, u64 old_bw, u64 new_bw) {
  return b->bw != ~0ull && b->bw * cpus < b->total_bw - old_bw + new_bw;
}
void __dl_clear_params(task_struct* p);
void init_dl_task_timer(sched_dl_entity* dl_se);
void init_sched_dl_class();
hrtimer_restart dl_task_timer(hrtimer* timer);

// --- Pushing between processors (real-time and deadline) --------------------------------

// Marks or unmarks an online processor overloaded in a root domain's mask and count, in
// the order readers without locks rely on (bit, barrier, count up; count down, bit).
void set_overload_mark(rq* rq, cpumask_t* mask, atomic_t* count);
void clear_overload_mark(rq* rq, cpumask_t* mask, atomic_t* count);
// Brings a class's overload mark in line with whether it is overloaded now.
void update_overload_mark(rq* rq, bool now, int* overloaded, cpumask_t* mask, atomic_t* count);

// Chooses among the candidate processors in mask for a task last on cpu: cpu itself,
// else this processor or a candidate within the smallest wake-affine domain (best, when
// given, is the only candidate a domain offers; else its first), else this processor,
// else any candidate; -1 when mask is empty.
int choose_candidate_cpu(int cpu, const cpumask* mask, int best);

// Moves a queued task that is not running from src to dst, both locked, and tells dst.
void move_queued_task_locked(rq* src, rq* dst, task_struct* p);

// A class's search for a processor to move a queued task to: a candidate, whether a
// processor would take the task (asked before and again after locking it), whether the
// task is still of the class.
struct target_rules {
  int (*find)(task_struct* task);
  bool (*takes)(rq* target, task_struct* task);
  bool (*in_class)(const task_struct* task);
};
// The target, locked besides rq (whose lock may have been dropped on the way), or null
// after three tries or when the task moved, started running or left meanwhile.
rq* find_lock_target(task_struct* task, rq* rq, const target_rules& rules);

// A class's rules for pushing its first pushable task away: that task; whether it runs
// here instead (the class then asks this processor to reschedule); the search for a
// target processor, returned locked besides rq, or null.
struct push_rules {
  task_struct* (*first)(rq* rq);
  bool (*runs_here)(rq* rq, task_struct* next);
  rq* (*find_lock_target)(task_struct* task, rq* rq);
};
// One push: true when a task moved.
bool push_first_task(rq* rq, const push_rules& rules);

// --- Balance callbacks ------------------------------------------------------------------

// Queues func to run after the switch with the run-queue lock held (once per head).
void queue_balance_callback(rq* rq, balance_callback* head, void (*func)(struct rq*));
// Takes the second run queue's lock with this one held (interrupts off); true when this
// lock was dropped on the way, so that what was read under it must be checked again.
bool double_lock_balance(rq* this_rq, rq* busiest);
void double_unlock_balance(rq* this_rq, rq* busiest);

inline void add_nr_running(rq* rq, unsigned count) {
  unsigned prev = rq->nr_running;
  rq->nr_running = prev + count;
  if (prev < 2 && rq->nr_running >= 2 && !rq->rd->overload) rq->rd->overload = true;
}
inline void sub_nr_running(rq* rq, unsigned count) { rq->nr_running -= count; }

// The stand-in class whose put_prev_task does nothing.
extern const sched_class fake_sched_class;

}  // namespace krevo
