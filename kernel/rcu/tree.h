// Tree RCU's records: the flavours' states, the combining tree's nodes, the per-processor
// data and the per-processor idle-tracking counters. Shared by the grace-period core,
// the expedited grace periods and the stall checks (and read by their tests).
#pragma once
#include <krevo/atomic.h>
#include <krevo/completion.h>
#include <krevo/mutex.h>
#include <krevo/rcupdate.h>
#include <krevo/spinlock.h>
#include <krevo/swait.h>
#include <krevo/smp.h>
#include <krevo/wait.h>

namespace krevo {

struct task_struct;

// Geometry: one level, processors per leaf, and so one node on this system.
constexpr int RCU_FANOUT_LEAF = 32;
constexpr int RCU_NUM_LVLS = 1;
constexpr int NUM_RCU_NODES = (NR_CPUS + RCU_FANOUT_LEAF - 1) / RCU_FANOUT_LEAF;
static_assert(NUM_RCU_NODES == 1);

// Grace-period numbers start 300 below the wrap.
constexpr unsigned long RCU_GP_INITIAL = static_cast<unsigned long>(-300);
static_assert(RCU_GP_INITIAL == 0xFFFFFED4u);

// Request bits of the flavour's flags.
constexpr u16 RCU_GP_FLAG_INIT = 0x1, RCU_GP_FLAG_FQS = 0x2;

// States of a grace-period thread.
enum rcu_gp_state : u16 {
  RCU_GP_IDLE = 0,
  RCU_GP_WAIT_GPS = 1,
  RCU_GP_DONE_GPS = 2,
  RCU_GP_WAIT_FQS = 3,
  RCU_GP_DOING_FQS = 4,
  RCU_GP_CLEANUP = 5,
  RCU_GP_CLEANED = 6,
};
const char* gp_state_getname(unsigned state);

// Segments of a processor's callback list.
constexpr int RCU_DONE_TAIL = 0, RCU_WAIT_TAIL = 1, RCU_NEXT_READY_TAIL = 2, RCU_NEXT_TAIL = 3,
              RCU_NEXT_SIZE = 4;

// Process-level nesting of the idle-tracking counter: one level is 2^56; the outermost
// non-idle level is that plus 2^54.
constexpr s64 DYNTICK_TASK_NEST_VALUE = s64{1} << 56;
constexpr s64 DYNTICK_TASK_NEST_MASK = 0x7FFFFFFFFFFFFFFFll - DYNTICK_TASK_NEST_VALUE + 1;
constexpr s64 DYNTICK_TASK_FLAG = DYNTICK_TASK_NEST_VALUE / 4;
constexpr s64 DYNTICK_TASK_EXIT_IDLE = DYNTICK_TASK_NEST_VALUE + DYNTICK_TASK_FLAG;

// Wrap-safe comparisons of grace-period numbers.
constexpr bool ULONG_CMP_GE(unsigned long a, unsigned long b) { return 0x7FFFFFFFul >= a - b; }
constexpr bool ULONG_CMP_LT(unsigned long a, unsigned long b) { return 0x7FFFFFFFul < a - b; }

struct rcu_dynticks {
  s64 dynticks_nesting;
  s32 dynticks_nmi_nesting;
  atomic_t dynticks;  // odd while RCU watches the processor
};

struct rcu_state;

struct rcu_node {
  spinlock_t lock;
  unsigned long gpnum;
  unsigned long completed;
  u32 qsmask;          // still waited for in the current grace period
  u32 qsmaskinit;      // online when the current grace period began
  u32 qsmaskinitnext;  // online now
  u32 expmask;
  u32 expmaskinit;
  u32 expmaskinitnext;
  u32 grpmask;  // this node's bit in its parent
  int grplo, grphi;
  u8 grpnum, level;
  rcu_node* parent;
  u8 need_future_gp[2];
  spinlock_t fqslock;
  spinlock_t exp_lock;
  unsigned long exp_seq_rq;
  wait_queue_head exp_wq[4];
};

// The two quiescent-state flags, normal and expedited, also read as one value.
union rcu_noqs {
  struct {
    u8 norm;
    u8 exp;
  } b;
  u16 s;
};
static_assert(sizeof(rcu_noqs) == 2);

struct rcu_data {
  unsigned long completed;
  unsigned long gpnum;
  unsigned long rcu_qs_ctr_snap;
  rcu_noqs cpu_no_qs;
  bool core_needs_qs;
  bool beenonline;
  bool gpwrap;
  rcu_node* mynode;
  u32 grpmask;
  unsigned long ticks_this_gp;

  rcu_head* nxtlist;
  rcu_head** nxttail[RCU_NEXT_SIZE];
  unsigned long nxtcompleted[RCU_NEXT_SIZE];
  long qlen_lazy;
  long qlen;
  long qlen_last_fqs_check;
  unsigned long n_force_qs_snap;
  long blimit;

  rcu_dynticks* dynticks;
  int dynticks_snap;
  unsigned long cond_resched_completed;

  rcu_head barrier_head;
  int exp_dynticks_snap;

  int cpu;
  rcu_state* rsp;
  unsigned softirq_snap;
};

struct rcu_state {
  rcu_node node[NUM_RCU_NODES];
  rcu_node* level[RCU_NUM_LVLS];
  u8 flavor_mask;
  rcu_data* rda;
  void (*call)(rcu_head* head, rcu_callback_t func);
  int ncpus;

  unsigned long gpnum;
  unsigned long completed;
  task_struct* gp_kthread;
  swait_queue_head gp_wq;
  u16 gp_flags;
  u16 gp_state;

  spinlock_t orphan_lock;
  rcu_head* orphan_nxtlist;
  rcu_head** orphan_nxttail;
  rcu_head* orphan_donelist;
  rcu_head** orphan_donetail;
  long qlen_lazy;
  long qlen;

  mutex barrier_mutex;
  atomic_t barrier_cpu_count;
  completion barrier_completion;
  unsigned long barrier_sequence;

  // Expedited grace periods.
  mutex exp_mutex;
  mutex exp_wake_mutex;
  unsigned long expedited_sequence;
  swait_queue_head expedited_wq;
  int ncpus_snap;

  unsigned long jiffies_force_qs;
  unsigned long jiffies_kick_kthreads;
  unsigned long n_force_qs;
  unsigned long gp_start;
  unsigned long gp_activity;
  unsigned long jiffies_stall;
  unsigned long jiffies_resched;
  unsigned long n_force_qs_gpstart;
  const char* name;
  char abbr;
  rcu_state* next_flavor;
};

extern rcu_state rcu_sched_state, rcu_bh_state;
extern rcu_data rcu_sched_data[NR_CPUS], rcu_bh_data[NR_CPUS];
extern rcu_dynticks rcu_dynticks_cpu[NR_CPUS];
extern unsigned long rcu_qs_ctr[NR_CPUS];
extern int rcu_sched_qs_mask[NR_CPUS];
extern rcu_state* rcu_struct_flavors;  // sched first, then bh

#define for_each_rcu_flavor(rsp) for ((rsp) = ::krevo::rcu_struct_flavors; (rsp); (rsp) = (rsp)->next_flavor)

inline rcu_node* rcu_get_root(rcu_state* rsp) { return &rsp->node[0]; }
inline bool rcu_gp_in_progress(rcu_state* rsp) {
  return READ_ONCE(rsp->completed) != READ_ONCE(rsp->gpnum);
}

// Tunables (module parameters).
extern long blimit, qhimark, qlowmark;
extern unsigned long jiffies_till_first_fqs, jiffies_till_next_fqs, jiffies_till_sched_qs;
extern bool rcu_kick_kthreads;
extern int kthread_prio;
extern int rcu_fanout_leaf;
extern bool rcu_fanout_exact, dump_tree;
extern int rcu_num_lvls, rcu_num_nodes;

// The core's steps used by the expedited and stall code.
void rcu_gp_kthread_wake(rcu_state* rsp);
void force_quiescent_state(rcu_state* rsp);
int rcu_dynticks_snap(rcu_dynticks* rdtp);
bool rcu_is_cpu_rrupt_from_idle();
void rcu_report_exp_rdp(rcu_state* rsp, rcu_data* rdp, bool wake);
void check_cpu_stall(rcu_state* rsp, rcu_data* rdp);
void record_gp_stall_check_time(rcu_state* rsp);
void print_cpu_stall_info(rcu_state* rsp, int cpu);
void rcu_check_gp_kthread_starvation(rcu_state* rsp);
void rcu_dump_cpu_stacks(rcu_state* rsp);
int check_cpu_stall_init();

// Puts every flavour back in its power-on state (the board's statics as the image has
// them): start-up begins from there, and a board that goes away leaves RCU there.
void rcu_reset_state();

}  // namespace krevo
