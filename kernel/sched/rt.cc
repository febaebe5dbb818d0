// The real-time class: FIFO and round-robin tasks by fixed priority.
//
// Each processor's queue is a list per priority under a bitmap whose delimiter bit 100 is
// always set, so that a search of the whole map stops there when nothing is queued. A
// global budget (950 ms of every 1000 ms by default) is charged per processor; a processor
// that runs out withdraws its real-time tasks from its run queue (throttled) until the
// period timer refills it, and may first borrow spare budget from the other processors of
// its root domain. Queued tasks that may run elsewhere are kept pushable: a processor with
// more than one of them is overloaded and pushes the surplus to a processor running less
// urgent work; a processor that lowers its priority asks the overloaded ones to push to
// it, the request travelling from processor to processor as interrupt work.
#include <krevo/hrtimer.h>
#include <krevo/jiffies.h>
#include <krevo/printk.h>
#include <krevo/sched_param.h>

#include "sched.h"

namespace krevo {

int sched_rr_timeslice = RR_TIMESLICE;  // jiffies

namespace {

constexpr int RT_MAX_TRIES = 3;
constexpr unsigned long RLIMIT_RTTIME = 15;
constexpr unsigned long RLIM_INFINITY = 0x7FFFFFFF;

DEFINE_PER_CPU(cpumask_t, local_cpu_mask);
DEFINE_PER_CPU(balance_callback, rt_push_head);
DEFINE_PER_CPU(balance_callback, rt_pull_head);

inline task_struct* rt_task_of(sched_rt_entity* rt_se) { return container_of(rt_se, task_struct, rt); }
inline rq* rq_of_rt_rq(rt_rq* rt) { return container_of(rt, rq, rt); }
inline rq* rq_of_rt_se(sched_rt_entity* rt_se) { return task_rq(rt_task_of(rt_se)); }
inline rt_rq* rt_rq_of_se(sched_rt_entity* rt_se) { return &rq_of_rt_se(rt_se)->rt; }
inline bool on_rt_rq(const sched_rt_entity* rt_se) { return rt_se->on_rq; }
inline int rt_se_prio(sched_rt_entity* rt_se) { return rt_task_of(rt_se)->prio; }
inline bool rt_task(const task_struct* p) { return rt_prio(p->prio); }

inline bool rt_bandwidth_enabled() { return sysctl_sched_rt_runtime >= 0; }
inline u64 sched_rt_runtime(const rt_rq* rt) { return rt->rt_runtime; }
inline u64 sched_rt_period() { return def_rt_bandwidth.rt_period; }
inline bool rt_rq_throttled(const rt_rq* rt) { return rt->rt_throttled; }
inline bool has_pushable_tasks(rq* rq) { return !plist_head_empty(&rq->rt.pushable_tasks); }

}  // namespace

// --- Set-up ---------------------------------------------------------------------------------

void init_rt_bandwidth(rt_bandwidth* rt_b, u64 period, u64 runtime) {
  spin_lock_init(&rt_b->rt_runtime_lock);
  rt_b->rt_period = period;
  rt_b->rt_runtime = runtime;
  hrtimer_init(&rt_b->rt_period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  rt_b->rt_period_timer.function = sched_rt_period_timer;
  rt_b->rt_period_active = 0;
}

void init_rt_rq(rt_rq* rt) {
  rt_prio_array* array = &rt->active;
  for (int i = 0; i < MAX_RT_PRIO; i++) {
    INIT_LIST_HEAD(&array->queue[i]);
    __clear_bit(static_cast<unsigned long>(i), array->bitmap);
  }
  __set_bit(MAX_RT_PRIO, array->bitmap);  // the delimiter a search of the whole map stops at
  rt->rt_nr_running = rt->rr_nr_running = 0;
  rt->highest_prio.curr = rt->highest_prio.next = MAX_RT_PRIO;
  rt->rt_nr_migratory = rt->rt_nr_total = 0;
  rt->overloaded = 0;
  plist_head_init(&rt->pushable_tasks);
  rt->push_flags = 0;
  rt->push_cpu = static_cast<int>(nr_cpu_ids);
  spin_lock_init(&rt->push_lock);
  init_irq_work(&rt->push_work, push_irq_work_func);
  rt->rt_queued = 0;
  rt->rt_throttled = 0;
  rt->rt_time = 0;
  rt->rt_runtime = 0;
  spin_lock_init(&rt->rt_runtime_lock);
}

void init_sched_rt_class() {
  unsigned cpu;
  for_each_possible_cpu(cpu) cpumask_clear(&per_cpu(local_cpu_mask, cpu));
}

bool sched_rt_bandwidth_account(rt_rq* rt) {
  return hrtimer_active(&def_rt_bandwidth.rt_period_timer) || rt->rt_time < def_rt_bandwidth.rt_runtime;
}

void set_overload_mark(rq* rq, cpumask_t* mask, atomic_t* count) {
  if (!rq->online) return;
  cpumask_set_cpu(static_cast<unsigned>(rq->cpu), mask);
  smp_wmb();
  atomic_inc(count);
}

void clear_overload_mark(rq* rq, cpumask_t* mask, atomic_t* count) {
  if (!rq->online) return;
  atomic_dec(count);
  cpumask_clear_cpu(static_cast<unsigned>(rq->cpu), mask);
}

void update_overload_mark(rq* rq, bool now, int* overloaded, cpumask_t* mask, atomic_t* count) {
  if (now && !*overloaded) {
    set_overload_mark(rq, mask, count);
    *overloaded = 1;
  } else if (!now && *overloaded) {
    clear_overload_mark(rq, mask, count);
    *overloaded = 0;
  }
}

int choose_candidate_cpu(int cpu, const cpumask* mask, int best) {
  if (cpumask_test_cpu(static_cast<unsigned>(cpu), mask)) return cpu;
  int this_cpu = static_cast<int>(smp_processor_id());
  if (!cpumask_test_cpu(static_cast<unsigned>(this_cpu), mask)) this_cpu = -1;
  int found = -1;
  rcu_read_lock();
  sched_domain* sd;
  for_each_domain(static_cast<unsigned>(cpu), sd) {
    if (!(sd->flags & SD_WAKE_AFFINE)) continue;
    if (this_cpu != -1 && cpumask_test_cpu(static_cast<unsigned>(this_cpu), sched_domain_span(sd))) {
      found = this_cpu;
      break;
    }
    unsigned in_sd = best >= 0 ? (cpumask_test_cpu(static_cast<unsigned>(best), sched_domain_span(sd))
                                      ? static_cast<unsigned>(best)
                                      : nr_cpu_ids)
                               : cpumask_first_and(mask, sched_domain_span(sd));
    if (in_sd < nr_cpu_ids) {
      found = static_cast<int>(in_sd);
      break;
    }
  }
  rcu_read_unlock();
  if (found != -1) return found;
  if (this_cpu != -1) return this_cpu;
  unsigned any = cpumask_any(mask);
  return any < nr_cpu_ids ? static_cast<int>(any) : -1;
}

rq* find_lock_target(task_struct* task, rq* rq, const target_rules& rules) {
  for (int tries = 0; tries < RT_MAX_TRIES; tries++) {
    int cpu = rules.find(task);
    if (cpu == -1 || cpu == rq->cpu) return nullptr;
    struct rq* target = cpu_rq(static_cast<unsigned>(cpu));
    if (!rules.takes(target, task)) return nullptr;
    if (double_lock_balance(rq, target)) {
      if (unlikely(task_rq(task) != rq || !cpumask_test_cpu(static_cast<unsigned>(target->cpu), &task->cpus_allowed) ||
                   task_running(rq, task) || !rules.in_class(task) || !task_on_rq_queued(task))) {
        double_unlock_balance(rq, target);
        return nullptr;
      }
    }
    if (rules.takes(target, task)) return target;
    double_unlock_balance(rq, target);
  }
  return nullptr;
}

void move_queued_task_locked(rq* src, rq* dst, task_struct* p) {
  deactivate_task(src, p, 0);
  set_task_cpu(p, static_cast<unsigned>(dst->cpu));
  activate_task(dst, p, 0);
  resched_curr(dst);
}

bool push_first_task(rq* rq, const push_rules& rules) {
  task_struct* next_task = rules.first(rq);
  if (!next_task) return false;
  for (;;) {
    if (unlikely(next_task == rq->curr)) {
      WARN_ON(1);
      return false;
    }
    if (rules.runs_here(rq, next_task)) {
      resched_curr(rq);
      return false;
    }
    get_task_struct(next_task);
    struct rq* target = rules.find_lock_target(next_task, rq);
    if (target) {
      move_queued_task_locked(rq, target, next_task);
      double_unlock_balance(rq, target);
      put_task_struct(next_task);
      return true;
    }
    // No target: give up if the task is still here and first (others will pull), or
    // nothing is left; else try the new first task.
    task_struct* task = rules.first(rq);
    bool stay = (task_cpu(next_task) == static_cast<unsigned>(rq->cpu) && task == next_task) || !task;
    put_task_struct(next_task);
    if (stay) return false;
    next_task = task;
  }
}

namespace {

// --- Overload marks and the pushable list ----------------------------------------------------

void rt_set_overload(rq* rq) { set_overload_mark(rq, &rq->rd->rto_mask, &rq->rd->rto_count); }
void rt_clear_overload(rq* rq) { clear_overload_mark(rq, &rq->rd->rto_mask, &rq->rd->rto_count); }

void update_rt_migration(rt_rq* rt) {
  rq* rq = rq_of_rt_rq(rt);
  update_overload_mark(rq, rt->rt_nr_migratory && rt->rt_nr_total > 1, &rt->overloaded, &rq->rd->rto_mask,
                       &rq->rd->rto_count);
}

void enqueue_pushable_task(rq* rq, task_struct* p) {
  plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
  plist_node_init(&p->pushable_tasks, p->prio);
  plist_add(&p->pushable_tasks, &rq->rt.pushable_tasks);
  if (p->prio < rq->rt.highest_prio.next) rq->rt.highest_prio.next = p->prio;
}

void dequeue_pushable_task(rq* rq, task_struct* p) {
  plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
  if (has_pushable_tasks(rq))
    rq->rt.highest_prio.next = container_of(plist_first(&rq->rt.pushable_tasks), task_struct, pushable_tasks)->prio;
  else
    rq->rt.highest_prio.next = MAX_RT_PRIO;
}

// --- Counting -------------------------------------------------------------------------------

void inc_rt_tasks(sched_rt_entity* rt_se, rt_rq* rt) {
  int prio = rt_se_prio(rt_se);
  task_struct* p = rt_task_of(rt_se);
  rq* rq = rq_of_rt_rq(rt);
  WARN_ON(!rt_prio(prio));
  rt->rt_nr_running++;
  if (p->policy == SCHED_RR) rt->rr_nr_running++;
  if (prio < rt->highest_prio.curr) {
    rt->highest_prio.curr = prio;
    if (rq->online) cpupri_set(&rq->rd->cpupri, rq->cpu, prio);
  }
  rt->rt_nr_total++;
  if (p->nr_cpus_allowed > 1) rt->rt_nr_migratory++;
  update_rt_migration(rt);
}

void dec_rt_tasks(sched_rt_entity* rt_se, rt_rq* rt) {
  int prio = rt_se_prio(rt_se);
  task_struct* p = rt_task_of(rt_se);
  rq* rq = rq_of_rt_rq(rt);
  WARN_ON(!rt_prio(prio));
  WARN_ON(!rt->rt_nr_running);
  rt->rt_nr_running--;
  if (p->policy == SCHED_RR) rt->rr_nr_running--;
  int prev = rt->highest_prio.curr;
  if (rt->rt_nr_running) {
    WARN_ON(prio < prev);
    rt->highest_prio.curr = static_cast<int>(find_first_bit(rt->active.bitmap, MAX_RT_PRIO + 1));
  } else {
    rt->highest_prio.curr = MAX_RT_PRIO;
  }
  if (rt->highest_prio.curr != prev && rq->online) cpupri_set(&rq->rd->cpupri, rq->cpu, rt->highest_prio.curr);
  rt->rt_nr_total--;
  if (p->nr_cpus_allowed > 1) rt->rt_nr_migratory--;
  update_rt_migration(rt);
}

// --- The bandwidth timer and the run queue's view of the class ---------------------------------

void start_rt_bandwidth(rt_bandwidth* rt_b) {
  if (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF) return;
  SpinLockGuard guard(rt_b->rt_runtime_lock);
  if (!rt_b->rt_period_active) {
    rt_b->rt_period_active = 1;
    // Fires at once and opens a fresh period.
    (void)hrtimer_forward(&rt_b->rt_period_timer, hrtimer_cb_get_time(&rt_b->rt_period_timer), 0);
    hrtimer_start_expires(&rt_b->rt_period_timer, HRTIMER_MODE_ABS_PINNED);
  }
}

void enqueue_top_rt_rq(rt_rq* rt) {
  rq* rq = rq_of_rt_rq(rt);
  if (rt->rt_queued || rt_rq_throttled(rt) || !rt->rt_nr_running) return;
  add_nr_running(rq, rt->rt_nr_running);
  rt->rt_queued = 1;
}

void dequeue_top_rt_rq(rt_rq* rt) {
  rq* rq = rq_of_rt_rq(rt);
  if (!rt->rt_queued) return;
  BUG_ON(!rq->nr_running);
  sub_nr_running(rq, rt->rt_nr_running);
  rt->rt_queued = 0;
}

// Counted again after a refill, and the running task told to look.
void sched_rt_rq_enqueue(rt_rq* rt) {
  enqueue_top_rt_rq(rt);
  if (rt->rt_nr_running) resched_curr(rq_of_rt_rq(rt));
}

// --- Entities ---------------------------------------------------------------------------------

// Whether a dequeue or enqueue with these flags unlinks or links the entity (a save
// without move keeps it where it is in its list).
inline bool move_entity(int flags) { return (flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE; }

void __delist_rt_entity(sched_rt_entity* rt_se, rt_prio_array* array) {
  int prio = rt_se_prio(rt_se);
  list_del_init(&rt_se->run_list);
  if (list_empty(&array->queue[prio])) __clear_bit(static_cast<unsigned long>(prio), array->bitmap);
  rt_se->on_list = 0;
}

void __enqueue_rt_entity(sched_rt_entity* rt_se, int flags) {
  rt_rq* rt = rt_rq_of_se(rt_se);
  rt_prio_array* array = &rt->active;
  int prio = rt_se_prio(rt_se);
  if (move_entity(flags)) {
    WARN_ON_ONCE(rt_se->on_list);
    if (flags & ENQUEUE_HEAD) list_add(&rt_se->run_list, &array->queue[prio]);
    else list_add_tail(&rt_se->run_list, &array->queue[prio]);
    __set_bit(static_cast<unsigned long>(prio), array->bitmap);
    rt_se->on_list = 1;
  }
  rt_se->on_rq = 1;
  inc_rt_tasks(rt_se, rt);
  start_rt_bandwidth(&def_rt_bandwidth);
}

void __dequeue_rt_entity(sched_rt_entity* rt_se, int flags) {
  rt_rq* rt = rt_rq_of_se(rt_se);
  if (move_entity(flags)) {
    WARN_ON_ONCE(!rt_se->on_list);
    __delist_rt_entity(rt_se, &rt->active);
  }
  rt_se->on_rq = 0;
  dec_rt_tasks(rt_se, rt);
}

// Takes the entity (one level: no groups) and the queue's count off the run queue.
void dequeue_rt_stack(sched_rt_entity* rt_se, int flags) {
  rt_se->back = nullptr;
  dequeue_top_rt_rq(rt_rq_of_se(rt_se));
  if (on_rt_rq(rt_se)) __dequeue_rt_entity(rt_se, flags);
}

void enqueue_rt_entity(sched_rt_entity* rt_se, int flags) {
  dequeue_rt_stack(rt_se, flags);
  __enqueue_rt_entity(rt_se, flags);
  enqueue_top_rt_rq(rt_rq_of_se(rt_se));
}

void dequeue_rt_entity(sched_rt_entity* rt_se, int flags) {
  dequeue_rt_stack(rt_se, flags);
  enqueue_top_rt_rq(rt_rq_of_se(rt_se));
}

void requeue_task_rt(rq* rq, task_struct* p, bool head) {
  sched_rt_entity* rt_se = &p->rt;
  if (!on_rt_rq(rt_se)) return;
  list_head* queue = &rq->rt.active.queue[rt_se_prio(rt_se)];
  if (head) list_move(&rt_se->run_list, queue);
  else list_move_tail(&rt_se->run_list, queue);
}

// --- Budget -----------------------------------------------------------------------------------

// Borrows spare budget from the root domain's other processors, up to a whole period.
void do_balance_runtime(rt_rq* rt) {
  root_domain* rd = rq_of_rt_rq(rt)->rd;
  rt_bandwidth* rt_b = &def_rt_bandwidth;
  s64 weight = cpumask_weight(&rd->span);
  SpinLockGuard guard(rt_b->rt_runtime_lock);
  u64 rt_period = rt_b->rt_period;
  unsigned i;
  for_each_cpu(i, &rd->span) {
    rt_rq* iter = &cpu_rq(i)->rt;
    if (iter == rt) continue;
    SpinLockGuard iter_guard(iter->rt_runtime_lock);
    if (iter->rt_runtime == RUNTIME_INF) continue;
    s64 diff = static_cast<s64>(iter->rt_runtime - iter->rt_time);
    if (diff > 0) {
      diff /= weight;
      if (rt->rt_runtime + static_cast<u64>(diff) > rt_period) diff = static_cast<s64>(rt_period - rt->rt_runtime);
      iter->rt_runtime -= static_cast<u64>(diff);
      rt->rt_runtime += static_cast<u64>(diff);
      if (rt->rt_runtime == rt_period) break;
    }
  }
}

// With rt's rt_runtime_lock held (dropped around the borrowing).
void balance_runtime(rt_rq* rt) {
  if (!sched_feat(RT_RUNTIME_SHARE)) return;
  if (rt->rt_time > rt->rt_runtime) {
    spin_unlock(&rt->rt_runtime_lock);
    do_balance_runtime(rt);
    spin_lock(&rt->rt_runtime_lock);
  }
}

// With rt's rt_runtime_lock held: whether the class is (now) throttled here.
bool sched_rt_runtime_exceeded(rt_rq* rt) {
  if (rt->rt_throttled) return rt_rq_throttled(rt);
  if (sched_rt_runtime(rt) >= sched_rt_period()) return false;
  balance_runtime(rt);
  u64 runtime = sched_rt_runtime(rt);
  if (runtime == RUNTIME_INF) return false;
  if (rt->rt_time > runtime) {
    if (likely(def_rt_bandwidth.rt_runtime)) {
      static bool once;
      rt->rt_throttled = 1;
      if (!once) {
        once = true;
        printk_deferred("sched: RT throttling activated\n");
      }
    } else {
      // A budget of 0 has nothing to enforce against.
      rt->rt_time = 0;
    }
    if (rt_rq_throttled(rt)) {
      dequeue_top_rt_rq(rt);
      return true;
    }
  }
  return false;
}

void update_curr_rt(rq* rq) {
  task_struct* curr = rq->curr;
  if (curr->sched_class != &rt_sched_class) return;
  s64 delta = static_cast<s64>(rq->clock_task - curr->se.exec_start);
  if (delta <= 0) return;
  u64 delta_exec = static_cast<u64>(delta);
  curr->se.sum_exec_runtime += delta_exec;
  account_group_exec_runtime(curr, delta_exec);
  curr->se.exec_start = rq->clock_task;
  rq->rt_avg += delta_exec * SCHED_CAPACITY_SCALE;
  sched_avg_update(rq);
  if (!rt_bandwidth_enabled()) return;
  rt_rq* rt = &rq->rt;
  if (sched_rt_runtime(rt) != RUNTIME_INF) {
    SpinLockGuard guard(rt->rt_runtime_lock);
    rt->rt_time += delta_exec;
    if (sched_rt_runtime_exceeded(rt)) resched_curr(rq);
  }
}

// One refill of every online processor by overrun periods: whether the timer may stop.
bool do_sched_rt_period_timer(rt_bandwidth* rt_b, u64 overrun) {
  bool idle = true, throttled = false;
  unsigned i;
  for_each_cpu(i, cpu_online_mask) {
    rq* rq = cpu_rq(i);
    rt_rq* rt = &rq->rt;
    bool enqueue = false;
    SpinLockGuard guard(rq->lock);
    if (rt->rt_time) {
      SpinLockGuard rt_guard(rt->rt_runtime_lock);
      if (rt->rt_throttled) balance_runtime(rt);
      u64 runtime = rt->rt_runtime;
      u64 refill = overrun * runtime;
      if (runtime && refill / runtime != overrun) refill = ~0ull;  // many periods: all of it
      rt->rt_time -= rt->rt_time < refill ? rt->rt_time : refill;
      if (rt->rt_throttled && rt->rt_time < runtime) {
        rt->rt_throttled = 0;
        enqueue = true;
        if (rt->rt_nr_running && rq->curr == rq->idle) rq_clock_skip_update(rq, false);
      }
      if (rt->rt_time || rt->rt_nr_running) idle = false;
    } else if (rt->rt_nr_running) {
      idle = false;
      if (!rt_rq_throttled(rt)) enqueue = true;
    }
    if (rt->rt_throttled) throttled = true;
    if (enqueue) sched_rt_rq_enqueue(rt);
  }
  if (!throttled && (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF)) return true;
  return idle;
}

}  // namespace

hrtimer_restart sched_rt_period_timer(hrtimer* timer) {
  rt_bandwidth* rt_b = container_of(timer, rt_bandwidth, rt_period_timer);
  bool idle = false;
  spin_lock(&rt_b->rt_runtime_lock);
  for (;;) {
    u64 overrun = hrtimer_forward(timer, hrtimer_cb_get_time(timer), static_cast<ktime_t>(rt_b->rt_period));
    if (!overrun) break;
    spin_unlock(&rt_b->rt_runtime_lock);
    idle = do_sched_rt_period_timer(rt_b, overrun);
    spin_lock(&rt_b->rt_runtime_lock);
  }
  if (idle) rt_b->rt_period_active = 0;
  spin_unlock(&rt_b->rt_runtime_lock);
  return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

namespace {

// --- Placement ----------------------------------------------------------------------------------

// A processor running less urgent work that the task may use, or -1.
int find_lowest_rq(task_struct* task) {
  cpumask* lowest_mask = this_cpu_ptr(local_cpu_mask);
  int cpu = static_cast<int>(task_cpu(task));
  if (task->nr_cpus_allowed == 1) return -1;
  if (!cpupri_find(&task_rq(task)->rd->cpupri, task, lowest_mask)) return -1;
  return choose_candidate_cpu(cpu, lowest_mask, -1);
}

int select_task_rq_rt(task_struct* p, int cpu, int sd_flag, int) {
  if (sd_flag != SD_BALANCE_WAKE && sd_flag != SD_BALANCE_FORK) return cpu;
  rq* rq = cpu_rq(static_cast<unsigned>(cpu));
  rcu_read_lock();
  task_struct* curr = READ_ONCE(rq->curr);
  if (curr && unlikely(rt_task(curr)) && (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio)) {
    int target = find_lowest_rq(p);
    if (target != -1 && p->prio < cpu_rq(static_cast<unsigned>(target))->rt.highest_prio.curr) cpu = target;
  }
  rcu_read_unlock();
  return cpu;
}

bool rt_target_takes(rq* target, task_struct* task) { return target->rt.highest_prio.curr > task->prio; }
bool is_rt_task(const task_struct* p) { return rt_task(p); }
constexpr target_rules rt_target_rules = {find_lowest_rq, rt_target_takes, is_rt_task};
struct rq* find_lock_lowest_rq(task_struct* task, struct rq* rq) { return find_lock_target(task, rq, rt_target_rules); }

task_struct* pick_next_pushable_task(rq* rq) {
  if (!has_pushable_tasks(rq)) return nullptr;
  return container_of(plist_first(&rq->rt.pushable_tasks), task_struct, pushable_tasks);
}

// The first pushable task goes to a processor running less urgent work, unless it is
// more urgent than what runs here.
bool rt_runs_here(rq* rq, task_struct* next) { return next->prio < rq->curr->prio; }
constexpr push_rules rt_push_rules = {pick_next_pushable_task, rt_runs_here, find_lock_lowest_rq};

bool push_rt_task(rq* rq) { return rq->rt.overloaded && push_first_task(rq, rt_push_rules); }

void push_rt_tasks(rq* rq) {
  while (push_rt_task(rq)) {
  }
}

// --- The push chain ------------------------------------------------------------------------------

// The next overloaded processor after push_cpu, wrapping once, that could push to rq;
// nr_cpu_ids when the round is over.
int rto_next_cpu(rq* rq) {
  int prev_cpu = rq->rt.push_cpu;
  unsigned cpu = cpumask_next(prev_cpu, &rq->rd->rto_mask);
  if (prev_cpu < rq->cpu) {
    if (cpu >= static_cast<unsigned>(rq->cpu)) return static_cast<int>(nr_cpu_ids);
  } else if (cpu >= nr_cpu_ids) {
    cpu = cpumask_first(&rq->rd->rto_mask);
    if (cpu >= static_cast<unsigned>(rq->cpu)) return static_cast<int>(nr_cpu_ids);
  }
  rq->rt.push_cpu = static_cast<int>(cpu);
  return static_cast<int>(cpu);
}

int find_next_push_cpu(rq* rq) {
  for (;;) {
    int cpu = rto_next_cpu(rq);
    if (cpu >= static_cast<int>(nr_cpu_ids)) return cpu;
    if (cpu_rq(static_cast<unsigned>(cpu))->rt.highest_prio.next < rq->rt.highest_prio.curr) return cpu;
  }
}

void tell_cpu_to_push(rq* rq) {
  if (rq->rt.push_flags & RT_PUSH_IPI_EXECUTING) {
    SpinLockGuard guard(rq->rt.push_lock);
    if (rq->rt.push_flags & RT_PUSH_IPI_EXECUTING) {
      rq->rt.push_flags |= RT_PUSH_IPI_RESTART;
      return;
    }
  }
  rq->rt.push_cpu = rq->cpu;
  int cpu = find_next_push_cpu(rq);
  if (cpu >= static_cast<int>(nr_cpu_ids)) return;
  rq->rt.push_flags = RT_PUSH_IPI_EXECUTING;
  (void)irq_work_queue_on(&rq->rt.push_work, cpu);
}

// Moves urgent work here from an overloaded processor directly (when the push chain is
// not used).
void pull_rt_task_direct(rq* this_rq) {
  int this_cpu = this_rq->cpu;
  bool resched = false;
  unsigned cpu;
  for_each_cpu(cpu, &this_rq->rd->rto_mask) {
    if (static_cast<int>(cpu) == this_cpu) continue;
    rq* src_rq = cpu_rq(cpu);
    if (src_rq->rt.highest_prio.next >= this_rq->rt.highest_prio.curr) continue;
    (void)double_lock_balance(this_rq, src_rq);
    task_struct* p = nullptr;
    plist_node* n;
    plist_for_each(n, &src_rq->rt.pushable_tasks) {
      task_struct* t = container_of(n, task_struct, pushable_tasks);
      if (!task_running(src_rq, t) && cpumask_test_cpu(static_cast<unsigned>(this_cpu), &t->cpus_allowed)) {
        p = t;
        break;
      }
    }
    if (p && p->prio < this_rq->rt.highest_prio.curr && p->prio >= src_rq->curr->prio) {
      WARN_ON(p == src_rq->curr);
      WARN_ON(!task_on_rq_queued(p));
      resched = true;
      move_queued_task_locked(src_rq, this_rq, p);
    }
    double_unlock_balance(this_rq, src_rq);
  }
  if (resched) resched_curr(this_rq);
}

void pull_rt_task(rq* this_rq) {
  if (likely(!atomic_read(&this_rq->rd->rto_count))) return;
  smp_rmb();
  if (sched_feat(RT_PUSH_IPI)) {
    tell_cpu_to_push(this_rq);
    return;
  }
  pull_rt_task_direct(this_rq);
}

inline void queue_push_tasks(rq* rq) {
  if (!has_pushable_tasks(rq)) return;
  queue_balance_callback(rq, &per_cpu(rt_push_head, rq->cpu), push_rt_tasks);
}

inline void queue_pull_task(rq* rq) { queue_balance_callback(rq, &per_cpu(rt_pull_head, rq->cpu), pull_rt_task); }

}  // namespace

void push_irq_work_func(irq_work* work) {
  rt_rq* rt = container_of(work, rt_rq, push_work);
  int this_cpu = rt->push_cpu;
  BUG_ON(this_cpu != static_cast<int>(smp_processor_id()));
  rq* rq = cpu_rq(static_cast<unsigned>(this_cpu));
  struct rq* src_rq = rq_of_rt_rq(rt);
  for (;;) {
    if (has_pushable_tasks(rq)) {
      SpinLockGuard guard(rq->lock);
      (void)push_rt_task(rq);
    }
    int cpu;
    {
      SpinLockGuard guard(rt->push_lock);
      if (rt->push_flags & RT_PUSH_IPI_RESTART) {
        rt->push_flags &= ~RT_PUSH_IPI_RESTART;
        rt->push_cpu = src_rq->cpu;
      }
      cpu = find_next_push_cpu(src_rq);
      if (cpu >= static_cast<int>(nr_cpu_ids)) rt->push_flags &= ~RT_PUSH_IPI_EXECUTING;
    }
    if (cpu >= static_cast<int>(nr_cpu_ids)) return;
    if (unlikely(cpu == rq->cpu)) continue;
    (void)irq_work_queue_on(&rt->push_work, cpu);
    return;
  }
}

namespace {

// --- The class slots --------------------------------------------------------------------------------

void enqueue_task_rt(rq* rq, task_struct* p, int flags) {
  sched_rt_entity* rt_se = &p->rt;
  if (flags & ENQUEUE_WAKEUP) rt_se->timeout = 0;
  enqueue_rt_entity(rt_se, flags);
  if (rq->curr != p && p->nr_cpus_allowed > 1) enqueue_pushable_task(rq, p);
}

void dequeue_task_rt(rq* rq, task_struct* p, int flags) {
  update_curr_rt(rq);
  dequeue_rt_entity(&p->rt, flags);
  dequeue_pushable_task(rq, p);
}

void yield_task_rt(rq* rq) { requeue_task_rt(rq, rq->curr, false); }

// An equal-priority arrival preempts only when the running task could move and it
// could not.
void check_preempt_equal_prio(rq* rq, task_struct* p) {
  if (rq->curr->nr_cpus_allowed == 1 || !cpupri_find(&rq->rd->cpupri, rq->curr, nullptr)) return;
  if (p->nr_cpus_allowed != 1 && cpupri_find(&rq->rd->cpupri, p, nullptr)) return;
  requeue_task_rt(rq, p, true);
  resched_curr(rq);
}

void check_preempt_curr_rt(rq* rq, task_struct* p, int) {
  if (p->prio < rq->curr->prio) {
    resched_curr(rq);
    return;
  }
  if (p->prio == rq->curr->prio && !test_tsk_need_resched(rq->curr)) check_preempt_equal_prio(rq, p);
}

task_struct* pick_next_task_rt(rq* rq, task_struct* prev) {
  if (rq->rt.highest_prio.curr > prev->prio) {
    // This processor is about to run something less urgent than before.
    pull_rt_task(rq);
    if (unlikely((rq->stop && task_on_rq_queued(rq->stop)) || rq->dl.dl_nr_running)) return RETRY_TASK;
  }
  if (prev->sched_class == &rt_sched_class) update_curr_rt(rq);
  if (!rq->rt.rt_queued) return nullptr;
  prev->sched_class->put_prev_task(rq, prev);
  rt_prio_array* array = &rq->rt.active;
  unsigned long idx = find_first_bit(array->bitmap, MAX_RT_PRIO + 1);
  BUG_ON(idx >= MAX_RT_PRIO);
  list_head* queue = &array->queue[idx];
  BUG_ON(list_empty(queue));
  task_struct* p = rt_task_of(container_of(queue->next, sched_rt_entity, run_list));
  p->se.exec_start = rq->clock_task;
  dequeue_pushable_task(rq, p);
  queue_push_tasks(rq);
  return p;
}

void put_prev_task_rt(rq* rq, task_struct* p) {
  update_curr_rt(rq);
  if (on_rt_rq(&p->rt) && p->nr_cpus_allowed > 1) enqueue_pushable_task(rq, p);
}

void task_woken_rt(rq* rq, task_struct* p) {
  task_struct* curr = rq->curr;
  if (!task_running(rq, p) && !test_tsk_need_resched(curr) && p->nr_cpus_allowed > 1 && rt_task(curr) &&
      (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio))
    push_rt_tasks(rq);
}

// A processor joins or leaves its root domain: its marks, its budget, its map entry.
void __enable_runtime(rq* rq) {
  if (unlikely(!scheduler_running)) return;
  rt_rq* rt = &rq->rt;
  SpinLockGuard b(def_rt_bandwidth.rt_runtime_lock);
  SpinLockGuard r(rt->rt_runtime_lock);
  rt->rt_runtime = def_rt_bandwidth.rt_runtime;
  rt->rt_time = 0;
  rt->rt_throttled = 0;
}

// Gives back what the processor borrowed, or takes back what it lent.
void __disable_runtime(rq* rq) {
  if (unlikely(!scheduler_running)) return;
  rt_rq* rt = &rq->rt;
  rt_bandwidth* rt_b = &def_rt_bandwidth;
  {
    SpinLockGuard b(rt_b->rt_runtime_lock);
    spin_lock(&rt->rt_runtime_lock);
    if (rt->rt_runtime != RUNTIME_INF && rt->rt_runtime != rt_b->rt_runtime) {
      spin_unlock(&rt->rt_runtime_lock);
      s64 want = static_cast<s64>(rt_b->rt_runtime - rt->rt_runtime);
      unsigned i;
      for_each_cpu(i, &rq->rd->span) {
        rt_rq* iter = &cpu_rq(i)->rt;
        if (iter == rt || iter->rt_runtime == RUNTIME_INF) continue;
        {
          SpinLockGuard it(iter->rt_runtime_lock);
          if (want > 0) {
            s64 diff = static_cast<s64>(iter->rt_runtime) < want ? static_cast<s64>(iter->rt_runtime) : want;
            iter->rt_runtime -= static_cast<u64>(diff);
            want -= diff;
          } else {
            iter->rt_runtime -= static_cast<u64>(want);
            want = 0;
          }
        }
        if (!want) break;
      }
      spin_lock(&rt->rt_runtime_lock);
      BUG_ON(want);
    }
    rt->rt_runtime = RUNTIME_INF;
    rt->rt_throttled = 0;
    spin_unlock(&rt->rt_runtime_lock);
  }
  sched_rt_rq_enqueue(rt);
}

void rq_online_rt(rq* rq) {
  if (rq->rt.overloaded) rt_set_overload(rq);
  __enable_runtime(rq);
  cpupri_set(&rq->rd->cpupri, rq->cpu, rq->rt.highest_prio.curr);
}

void rq_offline_rt(rq* rq) {
  if (rq->rt.overloaded) rt_clear_overload(rq);
  __disable_runtime(rq);
  cpupri_set(&rq->rd->cpupri, rq->cpu, CPUPRI_INVALID);
}

void set_curr_task_rt(rq* rq) {
  task_struct* p = rq->curr;
  p->se.exec_start = rq->clock_task;
  dequeue_pushable_task(rq, p);
}

// Counts the ticks a task runs without sleeping against its "Max realtime timeout" limit.
// The CPU-time timers act on an exceeded limit; here the count is kept.
void watchdog(task_struct* p) {
  if (!p->signal) return;
  unsigned long soft = p->signal->rlim[RLIMIT_RTTIME].rlim_cur;
  if (soft == RLIM_INFINITY) return;
  if (p->rt.watchdog_stamp != jiffies) {
    p->rt.timeout++;
    p->rt.watchdog_stamp = jiffies;
  }
}

void task_tick_rt(rq* rq, task_struct* p, int) {
  update_curr_rt(rq);
  watchdog(p);
  if (p->policy != SCHED_RR) return;
  if (--p->rt.time_slice) return;
  p->rt.time_slice = static_cast<unsigned>(sched_rr_timeslice);
  // Alone at its level, it keeps running with a fresh slice.
  if (p->rt.run_list.prev != p->rt.run_list.next) {
    requeue_task_rt(rq, p, false);
    resched_curr(rq);
  }
}

void switched_from_rt(rq* rq, task_struct* p) {
  if (!task_on_rq_queued(p) || rq->rt.rt_nr_running) return;
  queue_pull_task(rq);
}

void switched_to_rt(rq* rq, task_struct* p) {
  if (!task_on_rq_queued(p) || rq->curr == p) return;
  if (p->nr_cpus_allowed > 1 && rq->rt.overloaded) queue_push_tasks(rq);
  if (p->prio < rq->curr->prio) resched_curr(rq);
}

void prio_changed_rt(rq* rq, task_struct* p, int oldprio) {
  if (!task_on_rq_queued(p)) return;
  if (rq->curr == p) {
    if (oldprio < p->prio) queue_pull_task(rq);
    if (p->prio > rq->rt.highest_prio.curr) resched_curr(rq);
  } else if (p->prio < rq->curr->prio) {
    resched_curr(rq);
  }
}

unsigned get_rr_interval_rt(rq*, task_struct* p) {
  return p->policy == SCHED_RR ? static_cast<unsigned>(sched_rr_timeslice) : 0;
}

}  // namespace

const sched_class rt_sched_class = {
    &fair_sched_class,        // next
    enqueue_task_rt,          // enqueue_task
    dequeue_task_rt,          // dequeue_task
    yield_task_rt,            // yield_task
    nullptr,                  // yield_to_task
    check_preempt_curr_rt,    // check_preempt_curr
    pick_next_task_rt,        // pick_next_task
    put_prev_task_rt,         // put_prev_task
    select_task_rq_rt,        // select_task_rq
    nullptr,                  // migrate_task_rq
    task_woken_rt,            // task_woken
    set_cpus_allowed_common,  // set_cpus_allowed
    rq_online_rt,             // rq_online
    rq_offline_rt,            // rq_offline
    set_curr_task_rt,         // set_curr_task
    task_tick_rt,             // task_tick
    nullptr,                  // task_fork
    nullptr,                  // task_dead
    switched_from_rt,         // switched_from
    switched_to_rt,           // switched_to
    prio_changed_rt,          // prio_changed
    get_rr_interval_rt,       // get_rr_interval
    update_curr_rt,           // update_curr
};

}  // namespace krevo
