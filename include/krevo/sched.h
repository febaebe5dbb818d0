// The task record.
#pragma once
#include <krevo/atomic.h>
#include <krevo/atomic64.h>
#include <krevo/compiler.h>
#include <krevo/cpumask.h>
#include <krevo/cred.h>
#include <krevo/hrtimer_types.h>
#include <krevo/list.h>
#include <krevo/llist.h>
#include <krevo/mutex_types.h>
#include <krevo/pid.h>
#include <krevo/plist.h>
#include <krevo/rcupdate.h>
#include <krevo/rbtree.h>
#include <krevo/rwsem_types.h>
#include <krevo/seqlock.h>
#include <krevo/spinlock.h>
#include <krevo/signal_types.h>
#include <krevo/task_work.h>
#include <krevo/smp.h>
#include <krevo/types.h>
#include <krevo/wait_types.h>
#include "asm/mmu.h"
#include "asm/processor.h"
#include "asm/thread_info.h"

namespace krevo {

constexpr unsigned TASK_COMM_LEN = 16;
constexpr u32 STACK_END_MAGIC = 0x57AC6E9D;

// Task flags.
constexpr unsigned PF_IDLE = 0x2, PF_EXITING = 0x4, PF_EXITPIDONE = 0x8, PF_WQ_WORKER = 0x20,
                   PF_FORKNOEXEC = 0x40, PF_SUPERPRIV = 0x100, PF_DUMPCORE = 0x200, PF_SIGNALED = 0x400,
                   PF_MEMALLOC = 0x800, PF_NPROC_EXCEEDED = 0x1000, PF_USED_MATH = 0x2000,
                   PF_USED_ASYNC = 0x4000, PF_NOFREEZE = 0x8000, PF_FROZEN = 0x10000,
                   PF_MEMALLOC_NOIO = 0x80000, PF_KTHREAD = 0x00200000, PF_RANDOMIZE = 0x00400000, PF_NO_SETAFFINITY = 0x04000000,
                   PF_FREEZER_SKIP = 0x40000000;

struct completion;
struct nsproxy;
struct files_struct;
struct fs_struct;
struct pipe_inode_info;

struct task_struct;
struct sched_class;
struct reclaim_state;

// Priorities: 0-99 real-time, 100-139 the nice values -20 to 19.
constexpr int MAX_RT_PRIO = 100, MAX_PRIO = 140, DEFAULT_PRIO = 120;
constexpr int NICE_TO_PRIO(int nice) { return nice + DEFAULT_PRIO; }
constexpr int PRIO_TO_NICE(int prio) { return prio - DEFAULT_PRIO; }

// A weight and its cached inverse ((2^32 - 1) / weight; 0 until computed).
struct load_weight {
  unsigned long weight;
  u32 inv_weight;
};

// A load-average record: the decayed sums of weighted runnable time and of running
// time (in 1024 ns units, each period of 1024 units worth y times the next, y^32 = 1/2),
// the units of the unfinished period, and the averages (sums over 47742).
struct sched_avg {
  u64 last_update_time;  // 0: attached to no queue
  u64 load_sum;
  u32 util_sum, period_contrib;
  unsigned long load_avg, util_avg;
};

// What the fair class keeps of a task.
struct sched_entity {
  load_weight load;
  rb_node run_node;
  list_head group_node;
  unsigned on_rq;
  u64 exec_start, sum_exec_runtime, vruntime, prev_sum_exec_runtime, nr_migrations;
  sched_avg avg;
};

// What the real-time class keeps of a task.
struct sched_rt_entity {
  list_head run_list;           // in its priority's list of the run queue
  unsigned long timeout;        // ticks run without sleeping
  unsigned long watchdog_stamp;  // jiffies when timeout was last counted
  unsigned time_slice;          // round-robin ticks left
  unsigned short on_rq;         // counted on its queue
  unsigned short on_list;       // linked in its priority's list
  sched_rt_entity* back;        // scratch link while the entity stack is taken down
};

// What the deadline class keeps of a task: its parameters (ns), the admitted ratio
// (20 fraction bits) and the current instance.
struct sched_dl_entity {
  ::krevo::rb_node rb_node;  // in the run queue's tree, by deadline
  u64 dl_runtime, dl_deadline, dl_period, dl_bw;
  s64 runtime;  // left in this instance
  u64 deadline;  // absolute
  unsigned flags;
  int dl_throttled, dl_boosted, dl_yielded;
  hrtimer dl_timer;  // replenishes a throttled instance at its deadline
};

// A task's node on a deferred wake-up list.
struct wake_q_node {
  wake_q_node* next;
};

struct vm_area_struct;
struct pgd_t;
struct rt_mutex_waiter;

struct filp;
struct page;
struct vm_special_mapping;
struct fault_context;
using vm_fault = fault_context;

// The free-range search of an address space: (file, hint, length, page offset, request
// flags) to an address or a negative error.
using get_unmapped_area_fn = unsigned long (*)(filp* f, unsigned long addr, unsigned long len,
                                               unsigned long pgoff, unsigned long flags);

// The resident counters of an address space, in their order.
enum : int { MM_FILEPAGES, MM_ANONPAGES, MM_SWAPENTS, MM_SHMEMPAGES, NR_MM_COUNTERS };

// A user address space. The first five members keep their places for the records
// brace-initialised by early users.
struct mm_struct {
  atomic_t mm_users;                  // users: the tasks that run in it, borrowers
  vm_area_struct* mmap = nullptr;     // the first area, areas in address order
  pgd_t* pgd = nullptr;               // the page directory
  mm_context_t context{};
  rw_semaphore mmap_sem;              // the mapping lock: areas, list and tree
  rb_root mm_rb{};                    // the area tree, by address, gap-augmented
  u32 vmacache_seqnum = 0;            // bumped whenever areas are unlinked
  get_unmapped_area_fn get_unmapped_area = nullptr;  // chosen at exec by the layout code
  unsigned long mmap_base = 0;        // where the layout's search starts
  unsigned long highest_vm_end = 0;   // end of the last area, 0 without areas
  atomic_t mm_count{};                // grab count: references to the record itself
  int map_count = 0;                  // number of areas
  atomic_t nr_ptes{};                 // page tables installed
  spinlock_t page_table_lock{};       // every entry of its page tables, table installation
  list_head mmlist{&mmlist, &mmlist};  // on the list of spaces holding swap entries
  unsigned long hiwater_rss = 0, hiwater_vm = 0;  // peaks of resident and mapped pages
  // Mapped pages by kind: all, locked, data, executable, stack; and the flags every new
  // area receives.
  unsigned long total_vm = 0, locked_vm = 0, data_vm = 0, exec_vm = 0, stack_vm = 0, def_flags = 0;
  unsigned long start_code = 0, end_code = 0, start_data = 0, end_data = 0;
  unsigned long start_brk = 0, brk = 0;
  unsigned long arg_start = 0, arg_end = 0, env_start = 0, env_end = 0, start_stack = 0;
  atomic_t rss_stat[NR_MM_COUNTERS]{};
  unsigned long flags = 0;            // MMF_*
  task_struct* owner = nullptr;       // for memory-group lookups
  filp* exe_file = nullptr;           // the program's file (referenced)
  struct binfmt* binfmt = nullptr;    // the format that loaded it
  unsigned long saved_auxv[44]{};     // the program's auxiliary vector
};
// The kernel's own address space.
extern mm_struct init_mm;

// The operations of an area (null members: not provided).
struct vm_operations_struct {
  void (*open)(vm_area_struct* area) = nullptr;
  void (*close)(vm_area_struct* area) = nullptr;
  int (*mremap)(vm_area_struct* area) = nullptr;
  int (*fault)(vm_area_struct* area, vm_fault* vmf) = nullptr;
  int (*huge_fault)(vm_fault* vmf) = nullptr;  // never filled in this system
  void (*map_pages)(vm_fault* vmf, unsigned long start_pgoff, unsigned long end_pgoff) = nullptr;
  int (*page_mkwrite)(vm_area_struct* area, vm_fault* vmf) = nullptr;
  int (*frame_mkwrite)(vm_area_struct* area, vm_fault* vmf) = nullptr;  // entries without a page record
  int (*access)(vm_area_struct* area, unsigned long addr, void* buf, int len, int write) = nullptr;
  const char* (*name)(vm_area_struct* area) = nullptr;
};

// One memory area: a range of user addresses with uniform attributes.
struct vm_area_struct {
  unsigned long start, end;          // [start, end), page aligned
  vm_area_struct *next, *prev;       // neighbours in address order
  rb_node tree_node;                 // in the owner's area tree
  unsigned long largest_gap;         // largest gap below any area of this subtree
  mm_struct* owner;
  u32 hw_prot;                       // protection bits of its new page-table entries
  unsigned long flags;               // VM_*
  rb_node file_node;                 // in the mapped file's interval tree
  unsigned long file_last;           // largest last page offset of that subtree
  list_head anon_chains;             // its anon_vma_chain links, newest first
  struct anon_vma* anon_root;        // where its anonymous pages are filed
  const vm_operations_struct* ops;
  unsigned long page_offset;         // of start in the mapped object, in pages
  filp* file;                        // referenced
  void* private_data;                // owner-defined (special mappings: the descriptor)
};
static_assert(sizeof(vm_area_struct) == 88 && offsetof(vm_area_struct, tree_node) == 16 &&
              offsetof(vm_area_struct, largest_gap) == 28 && offsetof(vm_area_struct, file_node) == 44 &&
              offsetof(vm_area_struct, anon_chains) == 60 && offsetof(vm_area_struct, private_data) == 84);

// Area flags.
constexpr unsigned long VM_NONE = 0, VM_READ = 0x1, VM_WRITE = 0x2, VM_EXEC = 0x4, VM_SHARED = 0x8,
                        VM_MAYREAD = 0x10, VM_MAYWRITE = 0x20, VM_MAYEXEC = 0x40, VM_MAYSHARE = 0x80,
                        VM_GROWSDOWN = 0x100, VM_UFFD_MISSING = 0x200, VM_PFNMAP = 0x400,
                        VM_DENYWRITE = 0x800, VM_UFFD_WP = 0x1000, VM_LOCKED = 0x2000, VM_IO = 0x4000,
                        VM_SEQ_READ = 0x8000, VM_RAND_READ = 0x10000, VM_DONTCOPY = 0x20000,
                        VM_DONTEXPAND = 0x40000, VM_LOCKONFAULT = 0x80000, VM_ACCOUNT = 0x100000,
                        VM_NORESERVE = 0x200000, VM_HUGETLB = 0x400000, VM_ARCH_1 = 0x1000000,
                        VM_ARCH_2 = 0x2000000, VM_DONTDUMP = 0x04000000, VM_MIXEDMAP = 0x10000000,
                        VM_HUGEPAGE = 0x20000000, VM_NOHUGEPAGE = 0x40000000, VM_MERGEABLE = 0x80000000;
constexpr unsigned long VM_SPECIAL = VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP;
static_assert(VM_SPECIAL == 0x10044400);

// A mapping whose pages the kernel provides (the vDSO's, for one).
struct vm_special_mapping {
  const char* name;
  page** pages;  // ends with a null entry; entry i serves page offset i
  // Replaces the page-array lookup when set; a fault result.
  int (*fault)(const vm_special_mapping* sm, vm_area_struct* vma, vm_fault* vmf) = nullptr;
  // Told when the area moved; 0 or a negative error (which fails the move).
  int (*mremap)(const vm_special_mapping* sm, vm_area_struct* new_vma) = nullptr;
};

// The first area that ends above addr, or null.
vm_area_struct* find_vma(mm_struct* mm, unsigned long addr);

// The last scaled CPU times handed out, which never go backwards.
struct prev_cputime {
  unsigned long utime = 0, stime = 0;
  spinlock_t lock{};
};

// A sample of CPU times: user and system jiffies and the precise run time.
struct task_cputime {
  unsigned long utime, stime;
  u64 sum_exec_runtime;
};

// The thread group's CPU timer sums, added to while `running` is set.
struct thread_group_cputimer {
  atomic64_t utime{}, stime{}, sum_exec_runtime{};
  int running = 0;
};

// Resource limits.
constexpr unsigned RLIMIT_FSIZE = 1, RLIMIT_DATA = 2, RLIMIT_STACK = 3, RLIMIT_AS = 6, RLIMIT_MEMLOCK = 9, RLIMIT_NOFILE = 5, RLIMIT_NPROC = 8, RLIMIT_SIGPENDING = 11, RLIMIT_NICE = 13, RLIMIT_RTPRIO = 14,
                   RLIM_NLIMITS = 16;
struct rlimit {
  unsigned long rlim_cur, rlim_max;
};
constexpr unsigned long RLIM_INFINITY = 0x7FFFFFFFul;

// Group flags.
constexpr unsigned SIGNAL_STOP_STOPPED = 0x1, SIGNAL_STOP_CONTINUED = 0x2, SIGNAL_GROUP_EXIT = 0x4,
                   SIGNAL_GROUP_COREDUMP = 0x8, SIGNAL_CLD_STOPPED = 0x10, SIGNAL_CLD_CONTINUED = 0x20,
                   SIGNAL_UNKILLABLE = 0x40;
constexpr unsigned SIGNAL_CLD_MASK = SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED;
constexpr unsigned SIGNAL_STOP_MASK = SIGNAL_CLD_MASK | SIGNAL_STOP_STOPPED | SIGNAL_STOP_CONTINUED;

// What the threads of a thread group share: the live count and thread list, the group's
// pending signals, its exit and stop state, the CPU-time records and the limits.
struct signal_struct {
  atomic_t live;
  list_head thread_head;
  atomic_t sigcnt{};       // tasks referring to the record
  int nr_threads = 0;      // the group's threads
  unsigned flags = 0;      // SIGNAL_*
  int group_exit_code = 0;  // a group exit's code, or a group stop's signal
  wait_queue_head wait_chldexit{};  // where wait sleeps for children
  task_struct* curr_target = nullptr;  // where the search for a group signal's taker starts
  sigpending shared_pending{};        // signals sent to the group
  int notify_count = 0;                // an exec waits for this many threads
  task_struct* group_exit_task = nullptr;  // the exec killing the other threads
  int group_stop_count = 0;            // threads still to stop
  // Times and counts of reaped children, under stats_lock.
  unsigned long cutime = 0, cstime = 0, cgtime = 0, gtime = 0;
  unsigned long nvcsw = 0, nivcsw = 0, cnvcsw = 0, cnivcsw = 0;
  bool is_child_subreaper = false, has_child_subreaper = false;
  thread_group_cputimer cputimer{};
  // Times of the group's exited threads, under stats_lock.
  unsigned long utime = 0, stime = 0;
  u64 sum_sched_runtime = 0;
  seqcount_t stats_seq{};
  spinlock_t stats_lock{};
  ::krevo::prev_cputime prev_cputime{};
  rlimit rlim[RLIM_NLIMITS]{};
  mutex cred_guard_mutex{};  // an exec's credentials against ptrace attachment and another exec
  // The session and its terminal, under sighand->siglock: whether the group leads its
  // session, the controlling terminal (referenced) and the foreground group a leader's
  // terminal had when a hang-up took it away (referenced).
  bool leader = false;
  struct tty_struct* tty = nullptr;
  ::krevo::pid* tty_old_pgrp = nullptr;
  // The group's POSIX timers (under sighand->siglock; a record made without the list
  // head gets it with the first timer) and the next timer id to try.
  list_head posix_timers{};
  int posix_timer_id = 0;
};

struct task_struct {
  volatile long state;
  void* stack;
  int pid;
  unsigned flags;
  char comm[TASK_COMM_LEN];
  thread_struct thread{};
  mm_struct* mm = nullptr;  // null for kernel threads and exiting tasks
  // The area cache: the last areas found, valid while the sequence number matches mm's.
  u32 vmacache_seqnum = 0;
  vm_area_struct* vmacache[4]{};
  signal_struct* signal = nullptr;
  task_struct* group_leader = nullptr;
  list_head tasks{};        // in the task list that starts at init_task
  list_head thread_node{};  // in signal->thread_head
  unsigned long nvcsw = 0, nivcsw = 0;  // voluntary and involuntary context switches
  unsigned long min_flt = 0, maj_flt = 0;  // page faults settled without and with I/O
  int pagefault_disabled = 0;  // raised by atomic page mappings: faults then never sleep
  int exit_code = 0;    // what do_exit was given
  reclaim_state* reclaim_state_ = nullptr;  // while the task reclaims memory
  sigpending pending{};         // signals sent to this task alone
  sigset_t real_blocked{};      // the blocked set a signal wait saved

  // Scheduling state.
  atomic_t usage{2};           // references: the task's own and its parent's
  llist_node wake_entry{};     // on another processor's wake_list
  int on_cpu = 0;              // 1 from the pick until the switch away is complete
  int wake_cpu = 0;            // the processor to prefer at the next wake-up
  int on_rq = 0;               // 0 not queued, 1 queued, 2 moving between run queues
  int prio = DEFAULT_PRIO, static_prio = DEFAULT_PRIO, normal_prio = DEFAULT_PRIO;
  unsigned rt_priority = 0;
  const ::krevo::sched_class* sched_class = nullptr;
  sched_entity se{{1024, 4194304}, {}, {}, 0, 0, 0, 0, 0, 0, {}};
  sched_rt_entity rt{};
  sched_dl_entity dl{};
  // On the run queue's real-time and deadline tasks that could move (unlinked: pointing
  // at themselves).
  plist_node pushable_tasks{MAX_PRIO,
                            {&pushable_tasks.priority_link, &pushable_tasks.priority_link},
                            {&pushable_tasks.node_link, &pushable_tasks.node_link}};
  rb_node pushable_dl_tasks{reinterpret_cast<unsigned long>(&pushable_dl_tasks), nullptr, nullptr};
  unsigned policy = 0;  // normal
  int nr_cpus_allowed = NR_CPUS;
  cpumask_t cpus_allowed{{(1ul << NR_CPUS) - 1}};
  unsigned sched_reset_on_fork : 1 = 0;
  unsigned sched_contributes_to_load : 1 = 0;
  unsigned sched_migrated : 1 = 0;
  unsigned sched_remote_wakeup : 1 = 0;
  unsigned in_iowait : 1 = 0;
  unsigned in_execve : 1 = 0;  // between an exec's start and its end
  unsigned wakee_flips = 0;                 // how often the task changed whom it wakes
  unsigned long wakee_flip_decay_ts = 0;    // jiffies of their last halving
  task_struct* last_wakee = nullptr;
  spinlock_t pi_lock{};
  // Priority inheritance, under pi_lock: the top waiters of the rt-mutexes the task
  // holds (the leftmost donates its priority) and the waiter the task is blocked through.
  rb_root pi_waiters{};
  rb_node* pi_waiters_leftmost = nullptr;
  rt_mutex_waiter* pi_blocked_on = nullptr;
  wake_q_node wake_q{};
  mm_struct* active_mm = nullptr;  // the address space in use (borrowed by kernel threads)
  unsigned long utime = 0, stime = 0, gtime = 0;  // user, system and guest jiffies
  ::krevo::prev_cputime prev_cputime{};
  const ::krevo::cred* real_cred = nullptr;  // as others see the task (null: the initial set)
  const ::krevo::cred* cred = nullptr;       // as the task acts (null: the initial set)
  int __user* set_child_tid = nullptr;    // where a new thread's id is written
  int __user* clear_child_tid = nullptr;  // cleared (and woken) when the thread exits
  unsigned personality = 0;     // the execution domain and its flags
  bool brk_randomized = false;  // the break starts at a randomised heap start
  u64 timer_slack_ns = 50000;   // how late a timed sleep may end, to share wake-ups
  // Signal state.
  sigset_t blocked{};        // signals held back from delivery
  sigset_t saved_sigmask{};  // the mask to restore when TIF_RESTORE_SIGMASK is set
  sighand_struct* sighand = nullptr;  // the actions (null: every signal has its default)
  u32 sas_ss_sp = 0, sas_ss_size = 0, sas_ss_flags = 0;  // the alternate signal stack
  ::krevo::restart_block restart_block{};  // how an interrupted call restarts
  unsigned ptrace = 0;       // PT_PTRACED while a tracer is attached
  spinlock_t alloc_lock{};  // guards mm, comm, vfork_done and nsproxy (task_lock)

  // Life cycle: identity, family, exit and the records a task holds.
  int tgid = 0;                                 // the group leader's pid
  int exit_state = 0;                           // 0 alive, EXIT_ZOMBIE, EXIT_DEAD, EXIT_TRACE
  int exit_signal = 0;                          // sent to the parent at death (-1: a thread)
  int pdeath_signal = 0;                        // sent to this task when its parent dies
  unsigned long jobctl = 0;                     // job-control bits
  unsigned long atomic_flags = 0;               // bit 0: no new privileges
  task_struct* real_parent = nullptr;           // the creator, or the reaper after re-parenting
  task_struct* parent = nullptr;                // receives SIGCHLD and wait results
  list_head children{};                         // own children
  list_head sibling{};                          // in the parent's children
  list_head thread_group{};                     // in the leader's thread list
  list_head ptrace_entry{};                     // on exit's list of tasks to release
  pid_link pids[PIDTYPE_MAX]{};                 // pid, process group, session
  completion* vfork_done = nullptr;             // completed when the task releases its memory
  u64 start_time = 0, real_start_time = 0;      // monotonic and boot-based ns at creation
  u32 self_exec_id = 0, parent_exec_id = 0;     // programs executed, by this task and the parent
  ::krevo::nsproxy* nsproxy = nullptr;          // the name spaces (null once exited)
  files_struct* files = nullptr;                // the descriptor table (task_lock)
  fs_struct* fs = nullptr;                      // root and working directory (task_lock)
  pipe_inode_info* splice_pipe = nullptr;       // the internal pipe of direct splices (own task only)
  struct walk_state* walk = nullptr;            // the path walk running now (its own task only)
  callback_head* task_works = nullptr;          // run on the way back to user mode or at exit
  rcu_head rcu{};                               // the task-list reference's delayed drop
  int fail_nth = 0;                             // the creation allocation to fail (0: none)
};

extern rwlock_t tasklist_lock;
extern int nr_threads, max_threads;
extern unsigned long total_forks;
// The thread-group leaders alive, summed over the processors' counts.
int nr_processes();

// Whether the task still has its pid (until release_task).
inline bool pid_alive(const task_struct* p) { return p->pids[PIDTYPE_PID].pid != nullptr; }
inline ::krevo::pid* task_pid(task_struct* t) { return t->pids[PIDTYPE_PID].pid; }
inline ::krevo::pid* task_pgrp(task_struct* t) { return t->group_leader->pids[PIDTYPE_PGID].pid; }
inline ::krevo::pid* task_session(task_struct* t) { return t->group_leader->pids[PIDTYPE_SID].pid; }
inline int task_pid_nr(const task_struct* t) { return t->pid; }
inline int task_tgid_nr(const task_struct* t) { return t->tgid; }
inline int task_pid_vnr(task_struct* t) { return __task_pid_nr_ns(t, PIDTYPE_PID, nullptr); }
inline int task_tgid_vnr(task_struct* t) { return task_tgid_nr_ns(t, nullptr); }
inline bool thread_group_leader(const task_struct* p) { return p->exit_signal >= 0; }
inline bool thread_group_empty(const task_struct* p) { return list_empty(&p->thread_group); }
inline bool is_global_init(const task_struct* t) { return t->tgid == 1; }

// The task's own lock.
inline void task_lock(task_struct* p) { spin_lock(&p->alloc_lock); }
inline void task_unlock(task_struct* p) { spin_unlock(&p->alloc_lock); }

// Personality flags.
constexpr unsigned ADDR_NO_RANDOMIZE = 0x0040000, ADDR_COMPAT_LAYOUT = 0x0200000, READ_IMPLIES_EXEC = 0x0400000;

// The task list, from the first task after init_task, and the threads of a process.
inline task_struct* next_task(task_struct* p) { return list_entry(READ_ONCE(p->tasks.next), task_struct, tasks); }
#define for_each_process(p) for ((p) = &::krevo::init_task; ((p) = ::krevo::next_task(p)) != &::krevo::init_task;)
#define __for_each_thread(sig, t) list_for_each_entry(t, &(sig)->thread_head, thread_node)
#define for_each_thread(p, t) __for_each_thread((p)->signal, t)

inline thread_info* task_thread_info(task_struct* t) { return static_cast<thread_info*>(t->stack); }

// The task's soft limit of a resource (0 for a task without a thread group record).
inline unsigned long task_rlimit(const task_struct* t, unsigned limit) {
  return t->signal ? READ_ONCE(t->signal->rlim[limit].rlim_cur) : 0;
}

// Waits until the task is off its processor in the given state; its context-switch
// count (non-zero), or 0 when the state is no longer the one expected.
unsigned long wait_task_inactive(task_struct* p, long match_state);

// True when no other task shares the current task's address space.
bool current_is_single_threaded();

extern task_struct init_task;
extern thread_union init_thread_union;

inline task_struct* get_current() { return current_thread_info()->task; }
#define current (::krevo::get_current())

// Scheduling states.
constexpr long TASK_RUNNING = 0, TASK_INTERRUPTIBLE = 1, TASK_UNINTERRUPTIBLE = 2, __TASK_STOPPED = 4,
               __TASK_TRACED = 8, EXIT_DEAD = 0x10, EXIT_ZOMBIE = 0x20, EXIT_TRACE = EXIT_ZOMBIE | EXIT_DEAD,
               TASK_DEAD = 0x40,
               TASK_WAKEKILL = 0x80, TASK_WAKING = 0x100, TASK_PARKED = 0x200, TASK_NOLOAD = 0x400,
               TASK_NEW = 0x800;
constexpr long TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;
constexpr long TASK_KILLABLE = TASK_WAKEKILL | TASK_UNINTERRUPTIBLE, TASK_STOPPED = TASK_WAKEKILL | __TASK_STOPPED,
               TASK_TRACED = TASK_WAKEKILL | __TASK_TRACED, TASK_IDLE = TASK_UNINTERRUPTIBLE | TASK_NOLOAD;

// The longest sleep: no time limit.
constexpr long MAX_SCHEDULE_TIMEOUT = 0x7FFFFFFF;

// The bounds of the scheduler text (functions marked __sched).
extern const char __sched_text_start[] __asm__("__start_krevo_sched_text");
extern const char __sched_text_end[] __asm__("__stop_krevo_sched_text");

inline unsigned task_cpu(const task_struct* p) { return static_cast<const thread_info*>(p->stack)->cpu; }

inline void get_task_struct(task_struct* t) { atomic_inc(&t->usage); }
// Releases what a task record still holds and frees it: its last reference is gone.
void __put_task_struct(task_struct* t);
inline void put_task_struct(task_struct* t) {
  if (atomic_dec_and_test(&t->usage)) __put_task_struct(t);
}
// Frees a task record whose users are gone (its stack only if it is TASK_DEAD).
void free_task(task_struct* tsk);

inline bool test_tsk_need_resched(task_struct* t) {
  return test_ti_thread_flag(static_cast<thread_info*>(t->stack), TIF_NEED_RESCHED);
}
inline void set_tsk_need_resched(task_struct* t) {
  set_ti_thread_flag(static_cast<thread_info*>(t->stack), TIF_NEED_RESCHED);
}
inline void clear_tsk_need_resched(task_struct* t) {
  clear_ti_thread_flag(static_cast<thread_info*>(t->stack), TIF_NEED_RESCHED);
}
inline bool need_resched() { return test_ti_thread_flag(current_thread_info(), TIF_NEED_RESCHED); }

// Lets other tasks run.
void schedule();
void schedule_preempt_disabled();
// Runs another task if a reschedule is due and sleeping is allowed; 1 when it did.
int _cond_resched();
inline int cond_resched() { return _cond_resched(); }
// Finishes the switch to a new task; prev is the task that ran before it.
void schedule_tail(task_struct* prev);
// The last step of exit: switches away for good.
[[noreturn]] void do_task_dead();
void yield();
// Wakes the task if it is sleeping; true when it was woken.
int wake_up_process(task_struct* p);
int wake_up_state(task_struct* p, unsigned state);
int try_to_wake_up(task_struct* p, unsigned state, int wake_flags);
// Prepares the scheduling state of a new task (0 or -EAGAIN), and its first wake-up.
int sched_fork(unsigned long clone_flags, task_struct* p);
void wake_up_new_task(task_struct* p);
// The reschedule interrupt, and the wake-ups other processors queued here.
void scheduler_ipi();
void sched_ttwu_pending();
// The periodic tick of this processor.
void scheduler_tick();
void sched_init();
// The scheduling domains of the active processors, once the secondary ones are up.
void sched_init_smp();
// The early initcall: the boot run queue's load-average sample time.
int migration_init();
// The boot options "isolcpus=" (processors left out of every domain) and
// "relax_domain_level=".
int isolated_cpu_setup(char* str);
int setup_relax_domain_level(char* str);
// The scheduler's hot-plug steps: "sched:starting" (bring-up on the new processor;
// tear-down on the dying one, which moves every task away) and "sched:active".
int sched_cpu_starting(unsigned cpu);
int sched_cpu_dying(unsigned cpu);
int sched_cpu_activate(unsigned cpu);
int sched_cpu_deactivate(unsigned cpu);
// The idle task of a processor.
void init_idle(task_struct* idle, int cpu);
void init_idle_bootup_task(task_struct* idle);
// Installs a processor's stop task (none: removes it).
void sched_set_stop_task(int cpu, task_struct* stop);
// The idle pass's wait, and whether a code address lies in the idle routines.
void default_idle_call();
bool cpu_in_idle(unsigned long pc);
// Makes idle processors spin instead of waiting (true) or wait again (false).
void cpu_idle_poll_ctrl(bool enable);
// The idle loop of a processor that has reached hot-plug state `state`; never returns.
[[noreturn]] void cpu_startup_entry(int state);
// One pass of the idle loop.
void do_idle();
int set_cpus_allowed_ptr(task_struct* p, const cpumask* new_mask);
void set_user_nice(task_struct* p, long nice);
inline int task_nice(const task_struct* p) { return PRIO_TO_NICE(p->static_prio); }
bool task_curr(const task_struct* p);
int idle_cpu(int cpu);
task_struct* idle_task(int cpu);
unsigned long nr_running();
unsigned long long nr_context_switches();
bool single_task_running();
void kick_process(task_struct* p);
int yield_to(task_struct* p, bool preempt);
int __cond_resched_lock(spinlock_t* lock);
int __cond_resched_softirq();
// The task dump: one task, the tasks in the states of a mask (0: all), a processor's task.
char task_state_letter(long state);
void sched_show_task(task_struct* p);
void show_state_filter(unsigned long state_filter);
void dump_cpu_task(int cpu);
bool in_sched_functions(unsigned long addr);
// CPU-time accounting and the load average.
void account_process_tick(task_struct* p, int user_tick);
void account_user_time(task_struct* p, unsigned long cputime);
void account_system_time(task_struct* p, int hardirq_offset, unsigned long cputime);
void account_idle_time(unsigned long cputime);
void account_steal_time(unsigned long cputime);
void account_idle_ticks(unsigned long ticks);
u64 task_sched_runtime(task_struct* p);
void thread_group_cputime(task_struct* tsk, task_cputime* times);
void task_cputime_adjusted(task_struct* p, unsigned long* ut, unsigned long* st);
void thread_group_cputime_adjusted(task_struct* p, unsigned long* ut, unsigned long* st);
void cputime_adjust(task_cputime* curr, prev_cputime* prev, unsigned long* ut, unsigned long* st);
void calc_global_load(unsigned long ticks);
void get_avenrun(unsigned long* loads, unsigned long offset, int shift);
extern unsigned long avenrun[3];

// Per-processor CPU statistics, in jiffies.
enum cpu_usage_stat { CPUTIME_USER, CPUTIME_NICE, CPUTIME_SYSTEM, CPUTIME_SOFTIRQ, CPUTIME_IRQ, CPUTIME_IDLE,
                      CPUTIME_IOWAIT, CPUTIME_STEAL, CPUTIME_GUEST, CPUTIME_GUEST_NICE, NR_STATS };
struct kernel_cpustat {
  u64 cpustat[NR_STATS];
};
kernel_cpustat& kcpustat_cpu(unsigned cpu);

// Sleeps until woken or until timeout jiffies have passed; the jiffies left (0 when the
// time ran out). MAX_SCHEDULE_TIMEOUT sleeps without limit and returns itself; a
// negative timeout is logged and returns 0 at once. The caller sets its state first.
long schedule_timeout(long timeout);
// The same, setting the state first.
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
// The same, with the sleep counted as waiting for I/O.
long io_schedule_timeout(long timeout);
// Lets the other runnable tasks of this processor run while the current task stays
// queued whatever its state: a sleeper with a time limit and no timer to end it polls.
void schedule_queued();

// Deferred wake-ups, collected under a lock and issued after it is dropped.
struct wake_q_head {
  wake_q_node* first;
  wake_q_node** lastp;
};
inline wake_q_node* const WAKE_Q_TAIL = reinterpret_cast<wake_q_node*>(1);
#define DEFINE_WAKE_Q(name) ::krevo::wake_q_head name = {::krevo::WAKE_Q_TAIL, &name.first}
void wake_q_add(wake_q_head* head, task_struct* task);
void wake_up_q(wake_q_head* head);
// Drops what the idle task of a processor going offline borrowed.
void idle_task_exit();
// A new idle task for cpu, made as every task is (an error pointer on failure).
task_struct* fork_idle(int cpu);

inline void __set_current_state(long state) { get_current()->state = state; }
// Sets the state with a full barrier, so that a wake-up condition tested afterwards is
// seen after the state change.
inline void set_current_state(long state) {
  get_current()->state = state;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// Signals: the pending flag of the thread information, and a kill in the task's own set
// (a group kill puts one in every thread's).
inline bool signal_pending(task_struct* p) {
  return READ_ONCE(task_thread_info(p)->flags) & (1u << TIF_SIGPENDING);
}
inline bool __fatal_signal_pending(task_struct* p) { return sigismember(&p->pending.signal, SIGKILL); }
inline bool fatal_signal_pending(task_struct* p) { return signal_pending(p) && __fatal_signal_pending(p); }
// Whether a signal breaks a sleep in state: an interruptible sleep on any pending signal,
// a killable one on a pending kill.
inline bool signal_pending_state(long state, task_struct* p) {
  if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL))) return false;
  if (!signal_pending(p)) return false;
  return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

inline u32* end_of_stack(task_struct* t) {
  return reinterpret_cast<u32*>(reinterpret_cast<thread_info*>(t->stack) + 1);
}
void set_task_stack_end_magic(task_struct* tsk);

}  // namespace krevo
