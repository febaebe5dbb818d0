// The workqueue records behind include/krevo/workqueue.h: workers, worker pools,
// pool-workqueues and workqueues, shared by the workqueue files, the scheduler's notes
// on workers and the tests.
#pragma once
#include <krevo/completion.h>
#include <krevo/device.h>
#include <krevo/idr.h>
#include <krevo/jiffies.h>
#include <krevo/kthread.h>
#include <krevo/list.h>
#include <krevo/mutex.h>
#include <krevo/nodemask.h>
#include <krevo/percpu.h>
#include <krevo/rcupdate.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>
#include <krevo/workqueue.h>

namespace krevo {

struct worker_pool;
struct pool_workqueue;
struct kmem_cache;

// Worker flags. A worker with any of the not-running set does not count in its pool's
// nr_running.
constexpr unsigned WORKER_DIE = 1u << 1, WORKER_IDLE = 1u << 2, WORKER_PREP = 1u << 3,
                   WORKER_CPU_INTENSIVE = 1u << 6, WORKER_UNBOUND = 1u << 7, WORKER_REBOUND = 1u << 8;
constexpr unsigned WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND;
static_assert(WORKER_NOT_RUNNING == 0x1C8);

// Pool flags: the pool's processor is offline or not yet up, its workers are not bound.
constexpr unsigned POOL_DISASSOCIATED = 1u << 2;

constexpr unsigned WORKER_DESC_LEN = 24;
constexpr int NR_STD_WORKER_POOLS = 2;  // normal and high priority, per processor
constexpr unsigned BUSY_WORKER_HASH_ORDER = 6, UNBOUND_POOL_HASH_ORDER = 6;

// Timing, in jiffies.
constexpr unsigned long IDLE_WORKER_TIMEOUT = 300ul * HZ;  // surplus idle workers go after this
constexpr unsigned long MAYDAY_INITIAL_TIMEOUT = HZ / 100;  // creation trouble before the first mayday
constexpr unsigned long MAYDAY_INTERVAL = HZ / 10;          // between maydays
constexpr unsigned long CREATE_COOLDOWN = HZ;               // between failed creations
constexpr int MAX_IDLE_WORKERS_RATIO = 4;
constexpr int RESCUER_NICE_LEVEL = -20, HIGHPRI_NICE_LEVEL = -20;
static_assert(IDLE_WORKER_TIMEOUT == 300000 && MAYDAY_INITIAL_TIMEOUT == 10 && MAYDAY_INTERVAL == 100 &&
              CREATE_COOLDOWN == 1000);

struct worker {
  union {
    list_head entry;    // in the pool's idle list while idle
    hlist_node hentry;  // in the pool's busy hash while busy
  };
  work_struct* current_work = nullptr;
  work_func_t current_func = nullptr;
  pool_workqueue* current_pwq = nullptr;
  bool desc_valid = false;
  list_head scheduled{&scheduled, &scheduled};  // items this worker runs next
  task_struct* task = nullptr;
  worker_pool* pool = nullptr;  // a rescuer's: the pool it helps now
  list_head node{&node, &node};  // in the pool's workers
  unsigned long last_active = 0;
  unsigned flags = 0;
  int id = 0;
  char desc[WORKER_DESC_LEN] = {};
  workqueue_struct* rescue_wq = nullptr;  // a rescuer's workqueue

  worker() : entry{&entry, &entry} {}
};

struct worker_pool {
  spinlock_t lock{};  // taken with interrupts disabled
  int cpu = -1;       // -1 for an unbound pool
  int node = NUMA_NO_NODE;
  int id = -1;
  unsigned flags = 0;
  unsigned long watchdog_ts = 0;  // when the pending list last made progress
  list_head worklist{&worklist, &worklist};
  int nr_workers = 0;
  int nr_idle = 0;
  list_head idle_list{&idle_list, &idle_list};  // most recently idle first
  timer_list idle_timer{};
  timer_list mayday_timer{};
  hlist_head busy_hash[1u << BUSY_WORKER_HASH_ORDER] = {};
  mutex manager_arb;
  worker* manager = nullptr;
  mutex attach_mutex;
  list_head workers{&workers, &workers};
  completion* detach_completion = nullptr;
  ida worker_ida{};
  workqueue_attrs* attrs = nullptr;
  hlist_node hash_node{};  // in the unbound pool hash
  int refcnt = 0;          // unbound pool-workqueues using the pool
  Atomic<int> nr_running{0};  // counting workers not blocked; changed on the pool's processor only
  rcu_head rcu{};
};

// What a workqueue owns per pool it uses. The address's low 8 bits carry the data word's
// flags, so every one is allocated at this alignment.
constexpr size_t PWQ_ALIGN = 1u << WORK_STRUCT_FLAG_BITS;

struct pool_workqueue {
  worker_pool* pool = nullptr;
  workqueue_struct* wq = nullptr;
  int work_color = 0;
  int flush_color = -1;
  int refcnt = 0;  // under the pool lock
  int nr_in_flight[WORK_NR_COLORS] = {};
  int nr_active = 0;
  int max_active = 0;
  list_head delayed_works{&delayed_works, &delayed_works};
  list_head pwqs_node{&pwqs_node, &pwqs_node};
  list_head mayday_node{&mayday_node, &mayday_node};
  work_struct unbound_release_work{};
  rcu_head rcu{};
};
static_assert(PWQ_ALIGN == 256 && sizeof(pool_workqueue) <= PWQ_ALIGN);

// A task flushing a workqueue.
struct wq_flusher {
  list_head list;
  int flush_color;
  completion done;
};

// A barrier behind a work item (or at the head of the worker running it): its completion
// tells the flusher that everything before it has run.
struct wq_barrier {
  work_struct work;
  completion done;
  task_struct* task;  // shown in dumps
};
void wq_barrier_func(work_struct* work);

struct wq_device;

struct workqueue_struct {
  list_head pwqs{&pwqs, &pwqs};  // under mutex; walked under RCU
  list_head list{&list, &list};  // in workqueues
  struct mutex mutex;            // colours, flushers, drainers and pwqs changes
  int work_color = 0;
  int flush_color = 0;
  Atomic<int> nr_pwqs_to_flush{0};  // pool-workqueues the first flusher still waits for
  wq_flusher* first_flusher = nullptr;
  list_head flusher_queue{&flusher_queue, &flusher_queue};
  list_head flusher_overflow{&flusher_overflow, &flusher_overflow};
  list_head maydays{&maydays, &maydays};  // under wq_mayday_lock
  worker* rescuer = nullptr;
  int nr_drainers = 0;
  int saved_max_active = 0;
  workqueue_attrs* unbound_attrs = nullptr;
  pool_workqueue* dfl_pwq = nullptr;
  wq_device* wq_dev = nullptr;
  char name[WQ_NAME_LEN] = {};
  rcu_head rcu{};
  unsigned flags = 0;
  pool_workqueue* cpu_pwqs = nullptr;  // per-CPU area
  pool_workqueue* numa_pwq_tbl[MAX_NUMNODES] = {};
};

// The sysfs device of a workqueue.
struct wq_device {
  workqueue_struct* wq = nullptr;
  device dev{};
};

// Global state.
DECLARE_PER_CPU(worker_pool[NR_STD_WORKER_POOLS], cpu_worker_pools);
extern idr worker_pool_idr;
extern list_head workqueues;
extern mutex wq_pool_mutex;
extern spinlock_t wq_mayday_lock;
extern cpumask wq_unbound_cpumask;
extern bool wq_online;
extern bool workqueue_freezing;
extern hlist_head unbound_pool_hash[1u << UNBOUND_POOL_HASH_ORDER];
extern kmem_cache* pwq_cache;  // "pool_workqueue", objects 256-byte aligned

// The worker the current task is, or null.
inline worker* current_wq_worker() {
  if (current->flags & PF_WQ_WORKER) return static_cast<worker*>(kthread_data(current));
  return nullptr;
}

// The scheduler's notes: a worker blocks (the worker to wake in its place, or null) or
// is activated on cpu. Both are called with the run-queue lock held.
task_struct* wq_worker_sleeping(task_struct* task);
void wq_worker_waking_up(task_struct* task, int cpu);

// Pools and items, for the files of this subsystem.
worker_pool* get_work_pool(work_struct* work);
pool_workqueue* get_work_pwq(work_struct* work);
worker* find_worker_executing_work(worker_pool* pool, work_struct* work);
void process_one_work(worker* worker, work_struct* work);
void process_scheduled_works(worker* worker);
void move_linked_works(work_struct* work, list_head* head, work_struct** nextp);
void get_pwq(pool_workqueue* pwq);
void put_pwq(pool_workqueue* pwq);
void put_pwq_unlocked(pool_workqueue* pwq);
bool need_more_worker(worker_pool* pool);
bool need_to_create_worker(worker_pool* pool);
void wake_up_worker(worker_pool* pool);
worker* alloc_worker(int node);
worker* create_worker(worker_pool* pool);
void destroy_worker(worker* worker);
void worker_attach_to_pool(worker* worker, worker_pool* pool);
void worker_detach_from_pool(worker* worker, worker_pool* pool);
[[nodiscard]] int init_worker_pool(worker_pool* pool);
void idle_worker_timeout(unsigned long data);
void pool_mayday_timeout(unsigned long data);
int rescuer_thread(void* rescuer);
pool_workqueue* alloc_unbound_pwq(workqueue_struct* wq, const workqueue_attrs* attrs);
void put_unbound_pool(worker_pool* pool);
void pwq_unbound_release_workfn(work_struct* work);
void init_pwq(pool_workqueue* pwq, workqueue_struct* wq, worker_pool* pool);
void link_pwq(pool_workqueue* pwq);
void pwq_adjust_max_active(pool_workqueue* pwq);
void copy_workqueue_attrs(workqueue_attrs* to, const workqueue_attrs* from);
workqueue_attrs* wq_sysfs_prep_attrs(workqueue_struct* wq);
[[nodiscard]] int apply_workqueue_attrs_locked(workqueue_struct* wq, const workqueue_attrs* attrs);
void workqueue_sysfs_unregister(workqueue_struct* wq);
void rcu_free_wq(rcu_head* rcu);
// The pool-workqueue of an unbound workqueue for a memory node (there is one).
inline pool_workqueue* unbound_pwq_by_node(workqueue_struct* wq, int) { return rcu_dereference_raw(wq->numa_pwq_tbl[0]); }
int wq_clamp_max_active(int max_active, unsigned flags, const char* name);
// Every pool in id order (wq_pool_mutex held, or inside an RCU-sched read section).
template <typename Fn>
void for_each_pool(Fn fn) {
  for (int id = 0;; id++) {
    auto* pool = static_cast<worker_pool*>(idr_get_next(&worker_pool_idr, &id));
    if (!pool) return;
    fn(pool);
  }
}
// A processor's pool-workqueue of a per-CPU workqueue.
inline pool_workqueue* per_cpu_pwq(workqueue_struct* wq, unsigned cpu) { return per_cpu_ptr(wq->cpu_pwqs, cpu); }

// The bus "workqueue" (no sysfs yet: its root device records the global files).
extern device wq_subsys_root;

}  // namespace krevo
