// The deadline class: earliest deadline first over constant-bandwidth servers.
//
// A task runs at most its runtime in every period; its instance ends at its absolute
// deadline. A task that used its runtime up is throttled: it leaves the tree (staying in
// the class) until its replenishment timer gives it a new instance at its deadline. Each
// processor's queued tasks are a tree by deadline (ties in arrival order); those that may
// run elsewhere are also in a second tree, from which a processor holding more than one
// pushes to where the task's deadline is earliest, and a processor whose deadline task
// leaves pulls.
#include <krevo/hrtimer.h>
#include <krevo/printk.h>
#include <krevo/rtmutex.h>
#include <krevo/sched_param.h>

#include "sched.h"

namespace krevo {

namespace {

constexpr unsigned DL_SCALE = 10;  // the overflow test works in units of 1024 ns

DEFINE_PER_CPU(cpumask_t, local_cpu_mask_dl);
DEFINE_PER_CPU(balance_callback, dl_push_head);
DEFINE_PER_CPU(balance_callback, dl_pull_head);

inline task_struct* dl_task_of(sched_dl_entity* dl_se) { return container_of(dl_se, task_struct, dl); }
inline rq* rq_of_dl_rq(dl_rq* dl) { return container_of(dl, rq, dl); }
inline dl_rq* dl_rq_of_se(sched_dl_entity* dl_se) { return &task_rq(dl_task_of(dl_se))->dl; }
inline bool on_dl_rq(const sched_dl_entity* dl_se) { return !RB_EMPTY_NODE(&dl_se->rb_node); }
inline bool dl_entity_preempt(const sched_dl_entity* a, const sched_dl_entity* b) {
  return dl_time_before(a->deadline, b->deadline);
}
inline bool is_leftmost(task_struct* p, dl_rq* dl) { return dl->rb_leftmost == &p->dl.rb_node; }
inline bool has_pushable_dl_tasks(rq* rq) { return !RB_EMPTY_ROOT(&rq->dl.pushable_dl_tasks_root); }
inline bool rt_bandwidth_enabled() { return sysctl_sched_rt_runtime >= 0; }

}  // namespace

void init_dl_bandwidth(dl_bandwidth* dl_b, u64 period, u64 runtime) {
  spin_lock_init(&dl_b->dl_runtime_lock);
  dl_b->dl_period = period;
  dl_b->dl_runtime = runtime;
}

void init_dl_rq(dl_rq* dl) {
  dl->root = RB_ROOT;
  dl->rb_leftmost = nullptr;
  dl->dl_nr_running = 0;
  dl->earliest_dl.curr = dl->earliest_dl.next = 0;
  dl->dl_nr_migratory = 0;
  dl->overloaded = 0;
  dl->pushable_dl_tasks_root = RB_ROOT;
  dl->pushable_dl_tasks_leftmost = nullptr;
}

void init_dl_task_timer(sched_dl_entity* dl_se) {
  hrtimer_init(&dl_se->dl_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  dl_se->dl_timer.function = dl_task_timer;
}

void init_sched_dl_class() {
  unsigned cpu;
  for_each_possible_cpu(cpu) cpumask_clear(&per_cpu(local_cpu_mask_dl, cpu));
}

void __dl_clear_params(task_struct* p) {
  sched_dl_entity* dl_se = &p->dl;
  dl_se->dl_runtime = dl_se->dl_deadline = dl_se->dl_period = dl_se->dl_bw = 0;
  dl_se->runtime = 0;
  dl_se->deadline = 0;
  dl_se->flags = 0;
  dl_se->dl_throttled = dl_se->dl_boosted = dl_se->dl_yielded = 0;
}

namespace {

// --- Overload marks, the earliest deadlines and the pushable tree ------------------------------

void dl_set_overload(rq* rq) { set_overload_mark(rq, &rq->rd->dlo_mask, &rq->rd->dlo_count); }
void dl_clear_overload(rq* rq) { clear_overload_mark(rq, &rq->rd->dlo_mask, &rq->rd->dlo_count); }

void update_dl_migration(dl_rq* dl) {
  rq* rq = rq_of_dl_rq(dl);
  update_overload_mark(rq, dl->dl_nr_migratory && dl->dl_nr_running > 1, &dl->overloaded, &rq->rd->dlo_mask,
                       &rq->rd->dlo_count);
}

// Inserts node into a tree by its task's deadline, equal deadlines after; true when it
// became the leftmost.
template <rb_node* (*NodeOf)(task_struct*), task_struct* (*TaskOf)(rb_node*)>
bool insert_by_deadline(rb_root* root, rb_node** leftmost, task_struct* p) {
  rb_node** link = &root->node;
  rb_node* parent = nullptr;
  bool is_leftmost = true;
  while (*link) {
    parent = *link;
    if (dl_time_before(p->dl.deadline, TaskOf(parent)->dl.deadline)) {
      link = &parent->left;
    } else {
      link = &parent->right;
      is_leftmost = false;
    }
  }
  if (is_leftmost) *leftmost = NodeOf(p);
  rb_link_node(NodeOf(p), parent, link);
  rb_insert_color(NodeOf(p), root);
  return is_leftmost;
}

rb_node* run_node_of(task_struct* p) { return &p->dl.rb_node; }
task_struct* task_of_run_node(rb_node* n) { return container_of(n, task_struct, dl.rb_node); }
rb_node* push_node_of(task_struct* p) { return &p->pushable_dl_tasks; }
task_struct* task_of_push_node(rb_node* n) { return container_of(n, task_struct, pushable_dl_tasks); }

void enqueue_pushable_dl_task(rq* rq, task_struct* p) {
  dl_rq* dl = &rq->dl;
  BUG_ON(!RB_EMPTY_NODE(&p->pushable_dl_tasks));
  if (insert_by_deadline<push_node_of, task_of_push_node>(&dl->pushable_dl_tasks_root,
                                                          &dl->pushable_dl_tasks_leftmost, p))
    dl->earliest_dl.next = p->dl.deadline;
}

void dequeue_pushable_dl_task(rq* rq, task_struct* p) {
  dl_rq* dl = &rq->dl;
  if (RB_EMPTY_NODE(&p->pushable_dl_tasks)) return;
  if (dl->pushable_dl_tasks_leftmost == &p->pushable_dl_tasks) {
    rb_node* next = rb_next(&p->pushable_dl_tasks);
    dl->pushable_dl_tasks_leftmost = next;
    if (next) dl->earliest_dl.next = task_of_push_node(next)->dl.deadline;
  }
  rb_erase(&p->pushable_dl_tasks, &dl->pushable_dl_tasks_root);
  RB_CLEAR_NODE(&p->pushable_dl_tasks);
}

void inc_dl_tasks(sched_dl_entity* dl_se, dl_rq* dl) {
  task_struct* p = dl_task_of(dl_se);
  rq* rq = rq_of_dl_rq(dl);
  WARN_ON(!dl_prio(p->prio));
  dl->dl_nr_running++;
  add_nr_running(rq, 1);
  if (dl->earliest_dl.curr == 0 || dl_time_before(dl_se->deadline, dl->earliest_dl.curr)) {
    dl->earliest_dl.curr = dl_se->deadline;
    cpudl_set(&rq->rd->cpudl, rq->cpu, dl_se->deadline);
  }
  if (p->nr_cpus_allowed > 1) dl->dl_nr_migratory++;
  update_dl_migration(dl);
}

void dec_dl_tasks(sched_dl_entity* dl_se, dl_rq* dl) {
  task_struct* p = dl_task_of(dl_se);
  rq* rq = rq_of_dl_rq(dl);
  WARN_ON(!dl_prio(p->prio));
  WARN_ON(!dl->dl_nr_running);
  dl->dl_nr_running--;
  sub_nr_running(rq, 1);
  if (!dl->dl_nr_running) {
    dl->earliest_dl.curr = dl->earliest_dl.next = 0;
    cpudl_clear(&rq->rd->cpudl, rq->cpu);
  } else {
    dl->earliest_dl.curr = task_of_run_node(dl->rb_leftmost)->dl.deadline;
    cpudl_set(&rq->rd->cpudl, rq->cpu, dl->earliest_dl.curr);
  }
  if (p->nr_cpus_allowed > 1) dl->dl_nr_migratory--;
  update_dl_migration(dl);
}

void __enqueue_dl_entity(sched_dl_entity* dl_se) {
  dl_rq* dl = dl_rq_of_se(dl_se);
  BUG_ON(!RB_EMPTY_NODE(&dl_se->rb_node));
  (void)insert_by_deadline<run_node_of, task_of_run_node>(&dl->root, &dl->rb_leftmost, dl_task_of(dl_se));
  inc_dl_tasks(dl_se, dl);
}

void __dequeue_dl_entity(sched_dl_entity* dl_se) {
  dl_rq* dl = dl_rq_of_se(dl_se);
  if (RB_EMPTY_NODE(&dl_se->rb_node)) return;
  if (dl->rb_leftmost == &dl_se->rb_node) dl->rb_leftmost = rb_next(&dl_se->rb_node);
  rb_erase(&dl_se->rb_node, &dl->root);
  RB_CLEAR_NODE(&dl_se->rb_node);
  dec_dl_tasks(dl_se, dl);
}

// --- Instances ---------------------------------------------------------------------------------

// A new instance from now with the full runtime.
inline void start_new_instance(sched_dl_entity* dl_se, const sched_dl_entity* pi_se, rq* rq) {
  dl_se->deadline = rq->clock + pi_se->dl_deadline;
  dl_se->runtime = static_cast<s64>(pi_se->dl_runtime);
}

void setup_new_dl_entity(sched_dl_entity* dl_se) {
  rq* rq = rq_of_dl_rq(dl_rq_of_se(dl_se));
  WARN_ON(dl_se->dl_boosted);
  if (dl_se->dl_throttled) return;
  start_new_instance(dl_se, dl_se, rq);
}

// Pays an overrun back period by period; the parameters come from pi_se (the entity
// itself, or its donor while boosted).
void replenish_dl_entity(sched_dl_entity* dl_se, sched_dl_entity* pi_se) {
  rq* rq = rq_of_dl_rq(dl_rq_of_se(dl_se));
  BUG_ON(pi_se->dl_runtime == 0);
  // A task boosted into the class has no deadline of its own.
  if (dl_se->dl_deadline == 0) start_new_instance(dl_se, pi_se, rq);
  if (dl_se->dl_yielded && dl_se->runtime > 0) dl_se->runtime = 0;
  while (dl_se->runtime <= 0) {
    dl_se->deadline += pi_se->dl_period;
    dl_se->runtime += static_cast<s64>(pi_se->dl_runtime);
  }
  if (dl_time_before(dl_se->deadline, rq->clock)) {
    static bool once;
    if (!once) {
      once = true;
      printk_deferred("sched: DL replenish lagged too much\n");
    }
    start_new_instance(dl_se, pi_se, rq);
  }
  dl_se->dl_yielded = 0;
  dl_se->dl_throttled = 0;
}

// Whether the runtime left would exceed the reserved bandwidth over the time left to the
// deadline: runtime / (deadline - t) > dl_runtime / dl_period.
bool dl_entity_overflow(sched_dl_entity* dl_se, sched_dl_entity* pi_se, u64 t) {
  u64 left = (pi_se->dl_period >> DL_SCALE) * (static_cast<u64>(dl_se->runtime) >> DL_SCALE);
  u64 right = ((dl_se->deadline - t) >> DL_SCALE) * (pi_se->dl_runtime >> DL_SCALE);
  return dl_time_before(right, left);
}

// The wake-up rule: a passed deadline or too much runtime left starts a new instance.
void update_dl_entity(sched_dl_entity* dl_se, sched_dl_entity* pi_se) {
  rq* rq = rq_of_dl_rq(dl_rq_of_se(dl_se));
  if (dl_time_before(dl_se->deadline, rq->clock) || dl_entity_overflow(dl_se, pi_se, rq->clock))
    start_new_instance(dl_se, pi_se, rq);
}

// Arms the replenishment timer at the deadline, translated from the run queue's clock to
// the timer's: 0 when the deadline has passed already.
int start_dl_timer(task_struct* p) {
  sched_dl_entity* dl_se = &p->dl;
  hrtimer* timer = &dl_se->dl_timer;
  rq* rq = task_rq(p);
  ktime_t now = hrtimer_cb_get_time(timer);
  ktime_t act = static_cast<ktime_t>(dl_se->deadline) + (now - static_cast<ktime_t>(rq->clock));
  if ((act - now) / 1000 < 0) return 0;
  // The reference keeps the task while the timer is pending; the timer drops it.
  if (!hrtimer_is_queued(timer)) {
    get_task_struct(p);
    hrtimer_start(timer, act, HRTIMER_MODE_ABS);
  }
  return 1;
}

void enqueue_dl_entity(sched_dl_entity* dl_se, sched_dl_entity* pi_se, int flags) {
  BUG_ON(on_dl_rq(dl_se));
  if (flags & ENQUEUE_WAKEUP) update_dl_entity(dl_se, pi_se);
  else if (flags & ENQUEUE_REPLENISH) replenish_dl_entity(dl_se, pi_se);
  __enqueue_dl_entity(dl_se);
}

void enqueue_task_dl(rq* rq, task_struct* p, int flags) {
  task_struct* pi_task = rt_mutex_get_top_task(p);
  sched_dl_entity* pi_se = &p->dl;
  if (pi_task && p->dl.dl_boosted && dl_prio(pi_task->normal_prio)) {
    pi_se = &pi_task->dl;
  } else if (!dl_prio(p->normal_prio)) {
    // A boosted task whose donor went: only its replenishment comes here, and it is
    // not queued again.
    BUG_ON(!p->dl.dl_boosted || flags != ENQUEUE_REPLENISH);
    return;
  }
  // Throttled: the replenishment timer queues it.
  if (p->dl.dl_throttled && !(flags & ENQUEUE_REPLENISH)) return;
  enqueue_dl_entity(&p->dl, pi_se, flags);
  if (rq->curr != p && p->nr_cpus_allowed > 1) enqueue_pushable_dl_task(rq, p);
}

void __dequeue_task_dl(rq* rq, task_struct* p) {
  __dequeue_dl_entity(&p->dl);
  dequeue_pushable_dl_task(rq, p);
}

void update_curr_dl(rq* rq) {
  task_struct* curr = rq->curr;
  sched_dl_entity* dl_se = &curr->dl;
  if (!dl_task(curr) || !on_dl_rq(dl_se)) return;
  s64 delta = static_cast<s64>(rq->clock_task - curr->se.exec_start);
  if (delta > 0) {
    u64 delta_exec = static_cast<u64>(delta);
    curr->se.sum_exec_runtime += delta_exec;
    account_group_exec_runtime(curr, delta_exec);
    curr->se.exec_start = rq->clock_task;
    rq->rt_avg += delta_exec * SCHED_CAPACITY_SCALE;
    sched_avg_update(rq);
    dl_se->runtime -= delta;
  } else if (!dl_se->dl_yielded) {
    return;
  }
  if (dl_se->runtime <= 0 || dl_se->dl_yielded) {
    dl_se->dl_throttled = 1;
    __dequeue_task_dl(rq, curr);
    if (unlikely(dl_se->dl_boosted || !start_dl_timer(curr))) enqueue_task_dl(rq, curr, ENQUEUE_REPLENISH);
    if (!is_leftmost(curr, &rq->dl)) resched_curr(rq);
  }
  // Deadline tasks use up the real-time budget too (only time actually run).
  if (delta > 0 && rt_bandwidth_enabled()) {
    rt_rq* rt = &rq->rt;
    SpinLockGuard guard(rt->rt_runtime_lock);
    if (sched_rt_bandwidth_account(rt)) rt->rt_time += static_cast<u64>(delta);
  }
}

void dequeue_task_dl(rq* rq, task_struct* p, int) {
  update_curr_dl(rq);
  __dequeue_task_dl(rq, p);
}

void yield_task_dl(rq* rq) {
  rq->curr->dl.dl_yielded = 1;
  update_rq_clock(rq);
  update_curr_dl(rq);
  rq_clock_skip_update(rq, true);
}

// --- Placement -----------------------------------------------------------------------------------

// A processor where the task's deadline would be earliest, or -1.
int find_later_rq(task_struct* task) {
  cpumask* later_mask = this_cpu_ptr(local_cpu_mask_dl);
  int cpu = static_cast<int>(task_cpu(task));
  if (task->nr_cpus_allowed == 1) return -1;
  int best_cpu = cpudl_find(&task_rq(task)->rd->cpudl, task, later_mask);
  if (best_cpu == -1) return -1;
  return choose_candidate_cpu(cpu, later_mask, best_cpu);
}

int select_task_rq_dl(task_struct* p, int cpu, int sd_flag, int) {
  if (sd_flag != SD_BALANCE_WAKE) return cpu;
  rq* rq = cpu_rq(static_cast<unsigned>(cpu));
  rcu_read_lock();
  task_struct* curr = READ_ONCE(rq->curr);
  if (curr && unlikely(dl_task(curr)) && (curr->nr_cpus_allowed < 2 || !dl_entity_preempt(&p->dl, &curr->dl)) &&
      p->nr_cpus_allowed > 1) {
    int target = find_later_rq(p);
    if (target != -1) {
      struct rq* trq = cpu_rq(static_cast<unsigned>(target));
      if (dl_time_before(p->dl.deadline, trq->dl.earliest_dl.curr) || trq->dl.dl_nr_running == 0) cpu = target;
    }
  }
  rcu_read_unlock();
  return cpu;
}

bool dl_target_takes(rq* target, task_struct* task) {
  return !target->dl.dl_nr_running || dl_time_before(task->dl.deadline, target->dl.earliest_dl.curr);
}
bool is_dl_task(const task_struct* p) { return dl_task(p); }
constexpr target_rules dl_target_rules = {find_later_rq, dl_target_takes, is_dl_task};
struct rq* find_lock_later_rq(task_struct* task, struct rq* rq) { return find_lock_target(task, rq, dl_target_rules); }

task_struct* pick_next_pushable_dl_task(rq* rq) {
  if (!has_pushable_dl_tasks(rq)) return nullptr;
  return task_of_push_node(rq->dl.pushable_dl_tasks_leftmost);
}

// Earlier than a running deadline task that could move: it runs here, and the other
// may be pushed or pulled away.
bool dl_runs_here(rq* rq, task_struct* next) {
  return dl_task(rq->curr) && dl_time_before(next->dl.deadline, rq->curr->dl.deadline) && rq->curr->nr_cpus_allowed > 1;
}
constexpr push_rules dl_push_rules = {pick_next_pushable_dl_task, dl_runs_here, find_lock_later_rq};

bool push_dl_task(rq* rq) { return rq->dl.overloaded && push_first_task(rq, dl_push_rules); }

void push_dl_tasks(rq* rq) {
  while (push_dl_task(rq)) {
  }
}

void pull_dl_task(rq* this_rq) {
  if (likely(!atomic_read(&this_rq->rd->dlo_count))) return;
  smp_rmb();
  int this_cpu = this_rq->cpu;
  bool resched = false, have_bound = false;
  u64 dmin = 0;
  unsigned cpu;
  for_each_cpu(cpu, &this_rq->rd->dlo_mask) {
    if (static_cast<int>(cpu) == this_cpu) continue;
    rq* src_rq = cpu_rq(cpu);
    if (this_rq->dl.dl_nr_running && !dl_time_before(src_rq->dl.earliest_dl.next, this_rq->dl.earliest_dl.curr))
      continue;
    (void)double_lock_balance(this_rq, src_rq);
    if (src_rq->dl.dl_nr_running > 1) {
      task_struct* p = nullptr;
      for (rb_node* n = src_rq->dl.pushable_dl_tasks_leftmost; n; n = rb_next(n)) {
        task_struct* t = task_of_push_node(n);
        if (!task_running(src_rq, t) && cpumask_test_cpu(static_cast<unsigned>(this_cpu), &t->cpus_allowed)) {
          p = t;
          break;
        }
      }
      if (p && (!have_bound || dl_time_before(p->dl.deadline, dmin)) &&
          (!this_rq->dl.dl_nr_running || dl_time_before(p->dl.deadline, this_rq->dl.earliest_dl.curr))) {
        WARN_ON(p == src_rq->curr);
        WARN_ON(!task_on_rq_queued(p));
        // Earlier than what runs there: it will run there soon.
        if (!dl_time_before(p->dl.deadline, src_rq->curr->dl.deadline)) {
          resched = true;
          move_queued_task_locked(src_rq, this_rq, p);
          dmin = p->dl.deadline;
          have_bound = true;
        }
      }
    }
    double_unlock_balance(this_rq, src_rq);
  }
  if (resched) resched_curr(this_rq);
}

inline void queue_push_tasks(rq* rq) {
  if (!has_pushable_dl_tasks(rq)) return;
  queue_balance_callback(rq, &per_cpu(dl_push_head, rq->cpu), push_dl_tasks);
}
inline void queue_pull_task(rq* rq) { queue_balance_callback(rq, &per_cpu(dl_pull_head, rq->cpu), pull_dl_task); }

// --- The class slots -----------------------------------------------------------------------------

void check_preempt_equal_dl(rq* rq, task_struct* p) {
  if (rq->curr->nr_cpus_allowed == 1 || cpudl_find(&rq->rd->cpudl, rq->curr, nullptr) == -1) return;
  if (p->nr_cpus_allowed != 1 && cpudl_find(&rq->rd->cpudl, p, nullptr) != -1) return;
  resched_curr(rq);
}

void check_preempt_curr_dl(rq* rq, task_struct* p, int) {
  if (dl_entity_preempt(&p->dl, &rq->curr->dl)) {
    resched_curr(rq);
    return;
  }
  if (p->dl.deadline == rq->curr->dl.deadline && !test_tsk_need_resched(rq->curr)) check_preempt_equal_dl(rq, p);
}

task_struct* pick_next_task_dl(rq* rq, task_struct* prev) {
  if (dl_task(prev)) {
    pull_dl_task(rq);
    if (unlikely(rq->stop && task_on_rq_queued(rq->stop))) return RETRY_TASK;
  }
  if (prev->sched_class == &dl_sched_class) update_curr_dl(rq);
  if (unlikely(!rq->dl.dl_nr_running)) return nullptr;
  prev->sched_class->put_prev_task(rq, prev);
  BUG_ON(!rq->dl.rb_leftmost);
  task_struct* p = task_of_run_node(rq->dl.rb_leftmost);
  p->se.exec_start = rq->clock_task;
  dequeue_pushable_dl_task(rq, p);
  queue_push_tasks(rq);
  return p;
}

void put_prev_task_dl(rq* rq, task_struct* p) {
  update_curr_dl(rq);
  if (on_dl_rq(&p->dl) && p->nr_cpus_allowed > 1) enqueue_pushable_dl_task(rq, p);
}

void task_woken_dl(rq* rq, task_struct* p) {
  task_struct* curr = rq->curr;
  if (!task_running(rq, p) && !test_tsk_need_resched(curr) && p->nr_cpus_allowed > 1 && dl_task(curr) &&
      (curr->nr_cpus_allowed < 2 || !dl_entity_preempt(&p->dl, &curr->dl)))
    push_dl_tasks(rq);
}

void set_cpus_allowed_dl(task_struct* p, const cpumask* new_mask) {
  BUG_ON(!dl_task(p));
  rq* rq = task_rq(p);
  // Moving to a disjoint root domain: the old one stops accounting the bandwidth.
  if (!cpumask_intersects(&rq->rd->span, new_mask)) {
    dl_bw* b = dl_bw_of(static_cast<unsigned>(rq->cpu));
    SpinLockGuard guard(b->lock);
    b->total_bw -= p->dl.dl_bw;
  }
  set_cpus_allowed_common(p, new_mask);
}

void rq_online_dl(rq* rq) {
  if (rq->dl.overloaded) dl_set_overload(rq);
  cpudl_set_freecpu(&rq->rd->cpudl, rq->cpu);
  if (rq->dl.dl_nr_running > 0) cpudl_set(&rq->rd->cpudl, rq->cpu, rq->dl.earliest_dl.curr);
}

void rq_offline_dl(rq* rq) {
  if (rq->dl.overloaded) dl_clear_overload(rq);
  cpudl_clear(&rq->rd->cpudl, rq->cpu);
  cpudl_clear_freecpu(&rq->rd->cpudl, rq->cpu);
}

void set_curr_task_dl(rq* rq) {
  task_struct* p = rq->curr;
  p->se.exec_start = rq->clock_task;
  dequeue_pushable_dl_task(rq, p);
}

void task_tick_dl(rq* rq, task_struct*, int) { update_curr_dl(rq); }

void task_fork_dl(task_struct*) {}

void task_dead_dl(task_struct* p) {
  dl_bw* b = dl_bw_of(task_cpu(p));
  SpinLockIrqSave guard(b->lock);
  b->total_bw -= p->dl.dl_bw;
}

void switched_from_dl(rq* rq, task_struct* p) {
  // The timer clears the parameters once the instance is over; past it, now.
  if (!start_dl_timer(p)) __dl_clear_params(p);
  if (!task_on_rq_queued(p) || rq->dl.dl_nr_running) return;
  queue_pull_task(rq);
}

void switched_to_dl(rq* rq, task_struct* p) {
  if (dl_time_before(p->dl.deadline, rq->clock)) setup_new_dl_entity(&p->dl);
  if (!task_on_rq_queued(p) || rq->curr == p) return;
  if (p->nr_cpus_allowed > 1 && rq->dl.overloaded) queue_push_tasks(rq);
  if (dl_task(rq->curr)) check_preempt_curr_dl(rq, p, 0);
  else resched_curr(rq);
}

void prio_changed_dl(rq* rq, task_struct* p, int) {
  if (!task_on_rq_queued(p) && rq->curr != p) return;
  if (!rq->dl.overloaded) queue_pull_task(rq);
  if (dl_time_before(rq->dl.earliest_dl.curr, p->dl.deadline)) resched_curr(rq);
}

// Moves a task whose processor went offline to one that can run it (the locks of both
// taken; the old one's released): the new run queue, locked.
struct rq* dl_task_offline_migration(struct rq* rq, task_struct* p) {
  struct rq* later = find_lock_later_rq(p, rq);
  if (!later) {
    unsigned cpu = cpumask_first_and(cpu_active_mask, &p->cpus_allowed);
    if (cpu >= nr_cpu_ids) {
      // Only without bandwidth accounting may a task lose every processor it may use.
      BUG_ON(dl_bandwidth_enabled());
      cpu = cpumask_any(cpu_active_mask);
    }
    later = cpu_rq(cpu);
    (void)double_lock_balance(rq, later);
  }
  set_task_cpu(p, static_cast<unsigned>(later->cpu));
  double_unlock_balance(later, rq);
  return later;
}

}  // namespace

hrtimer_restart dl_task_timer(hrtimer* timer) {
  sched_dl_entity* dl_se = container_of(timer, sched_dl_entity, dl_timer);
  task_struct* p = dl_task_of(dl_se);
  unsigned long flags;
  rq* rq = task_rq_lock(p, &flags);
  if (!dl_task(p)) {
    // It left the class while the instance ran: its parameters go now.
    __dl_clear_params(p);
  } else if (!dl_se->dl_boosted && dl_se->dl_throttled) {
    update_rq_clock(rq);
    if (!task_on_rq_queued(p)) {
      // Throttled on its way to sleep: its wake-up queues it.
      replenish_dl_entity(dl_se, dl_se);
    } else {
      if (unlikely(!rq->online)) rq = dl_task_offline_migration(rq, p);
      enqueue_task_dl(rq, p, ENQUEUE_REPLENISH);
      if (dl_task(rq->curr)) check_preempt_curr_dl(rq, p, 0);
      else resched_curr(rq);
      if (has_pushable_dl_tasks(rq)) (void)push_dl_task(rq);
    }
  }
  task_rq_unlock(rq, p, flags);
  put_task_struct(p);  // start_dl_timer's reference: p may be gone now
  return HRTIMER_NORESTART;
}

const sched_class dl_sched_class = {
    &rt_sched_class,        // next
    enqueue_task_dl,        // enqueue_task
    dequeue_task_dl,        // dequeue_task
    yield_task_dl,          // yield_task
    nullptr,                // yield_to_task
    check_preempt_curr_dl,  // check_preempt_curr
    pick_next_task_dl,      // pick_next_task
    put_prev_task_dl,       // put_prev_task
    select_task_rq_dl,      // select_task_rq
    nullptr,                // migrate_task_rq
    task_woken_dl,          // task_woken
    set_cpus_allowed_dl,    // set_cpus_allowed
    rq_online_dl,           // rq_online
    rq_offline_dl,          // rq_offline
    set_curr_task_dl,       // set_curr_task
    task_tick_dl,           // task_tick
    task_fork_dl,           // task_fork
    task_dead_dl,           // task_dead
    switched_from_dl,       // switched_from
    switched_to_dl,         // switched_to
    prio_changed_dl,        // prio_changed
    nullptr,                // get_rr_interval
    update_curr_dl,         // update_curr
};

}  // namespace krevo
