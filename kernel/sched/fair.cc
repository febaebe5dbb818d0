// The fair class: each task's virtual runtime is the time it ran scaled by 1024 over its
// weight, and the queue runs the task with the least. Queued tasks other than the
// running one sit in a red-black tree by virtual runtime with its leftmost node cached.
//
// Virtual runtimes are compared by the sign of their 64-bit difference, so the scale may
// wrap; every product of a 64-bit time stays 64 bits wide (long is 32 bits here).
#include "sched.h"

namespace krevo {

// Tunables (ns): the effective values, scaled with the processors online, and their bases.
unsigned sysctl_sched_latency = 6000000, sysctl_sched_min_granularity = 750000,
         sysctl_sched_wakeup_granularity = 1000000;
constexpr unsigned normalized_sysctl_sched_latency = 6000000, normalized_sysctl_sched_min_granularity = 750000,
                   normalized_sysctl_sched_wakeup_granularity = 1000000;
constexpr unsigned sched_nr_latency = 8;
// 0 none, 1 logarithmic, 2 linear.
constexpr unsigned sysctl_sched_tunable_scaling = 1;
int sysctl_sched_child_runs_first;

namespace {

constexpr u32 WMULT_CONST = ~0u;
constexpr int WMULT_SHIFT = 32;
constexpr unsigned long NICE_0_LOAD = 1024;

void update_load_add(load_weight* lw, unsigned long inc) {
  lw->weight += inc;
  lw->inv_weight = 0;
}
void update_load_sub(load_weight* lw, unsigned long dec) {
  lw->weight -= dec;
  lw->inv_weight = 0;
}

void update_inv_weight(load_weight* lw) {
  if (lw->inv_weight) return;
  lw->inv_weight = lw->weight ? WMULT_CONST / static_cast<u32>(lw->weight) : WMULT_CONST;
}

}  // namespace

u64 __calc_delta(u64 delta_exec, unsigned long weight, load_weight* lw) {
  update_inv_weight(lw);
  u64 fact = static_cast<u64>(weight) * lw->inv_weight;
  int shift = WMULT_SHIFT;
  while (fact >> 32) {
    fact >>= 1;
    shift--;
  }
  // The 96-bit product delta_exec * fact, shifted right by shift.
  u64 lo = (delta_exec & 0xFFFFFFFFull) * fact;
  u64 hi = (delta_exec >> 32) * fact;
  return (lo >> shift) + (hi << (32 - shift));
}

namespace {

inline cfs_rq* cfs_rq_of(sched_entity* se) { return &task_rq(task_of(se))->cfs; }
inline rq* rq_of(cfs_rq* cfs) { return container_of(cfs, rq, cfs); }
inline sched_entity* __node_2_se(rb_node* n) { return container_of(n, sched_entity, run_node); }
inline s64 vdiff(u64 a, u64 b) { return static_cast<s64>(a - b); }

u64 calc_delta_fair(u64 delta, sched_entity* se) {
  if (unlikely(se->load.weight != NICE_0_LOAD)) delta = __calc_delta(delta, NICE_0_LOAD, &se->load);
  return delta;
}

void update_min_vruntime(cfs_rq* cfs) {
  sched_entity* curr = cfs->curr;
  u64 vruntime = cfs->min_vruntime;
  if (curr) {
    if (curr->on_rq) vruntime = curr->vruntime;
    else curr = nullptr;
  }
  if (cfs->rb_leftmost) {
    sched_entity* se = __node_2_se(cfs->rb_leftmost);
    if (!curr) vruntime = se->vruntime;
    else if (vdiff(se->vruntime, vruntime) < 0) vruntime = se->vruntime;
  }
  if (vdiff(vruntime, cfs->min_vruntime) > 0) cfs->min_vruntime = vruntime;
  smp_wmb();
  cfs->min_vruntime_copy = cfs->min_vruntime;
}

void update_curr(cfs_rq* cfs) {
  sched_entity* curr = cfs->curr;
  if (!curr) return;
  u64 now = rq_of(cfs)->clock_task;
  s64 delta = static_cast<s64>(now - curr->exec_start);
  if (delta <= 0) return;
  curr->exec_start = now;
  curr->sum_exec_runtime += static_cast<u64>(delta);
  curr->vruntime += calc_delta_fair(static_cast<u64>(delta), curr);
  update_min_vruntime(cfs);
  account_group_exec_runtime(task_of(curr), static_cast<u64>(delta));
}

void __enqueue_entity(cfs_rq* cfs, sched_entity* se) {
  rb_node** link = &cfs->tasks_timeline.node;
  rb_node* parent = nullptr;
  bool leftmost = true;
  while (*link) {
    parent = *link;
    if (vdiff(se->vruntime, __node_2_se(parent)->vruntime) < 0) {
      link = &parent->left;
    } else {
      link = &parent->right;
      leftmost = false;
    }
  }
  if (leftmost) cfs->rb_leftmost = &se->run_node;
  rb_link_node(&se->run_node, parent, link);
  rb_insert_color(&se->run_node, &cfs->tasks_timeline);
}

void __dequeue_entity(cfs_rq* cfs, sched_entity* se) {
  if (cfs->rb_leftmost == &se->run_node) cfs->rb_leftmost = rb_next(&se->run_node);
  rb_erase(&se->run_node, &cfs->tasks_timeline);
}

sched_entity* __pick_first_entity(cfs_rq* cfs) { return cfs->rb_leftmost ? __node_2_se(cfs->rb_leftmost) : nullptr; }

sched_entity* __pick_next_entity(sched_entity* se) {
  rb_node* next = rb_next(&se->run_node);
  return next ? __node_2_se(next) : nullptr;
}

u64 __sched_period(unsigned nr_running) {
  if (unlikely(nr_running > sched_nr_latency)) return static_cast<u64>(static_cast<u32>(nr_running * sysctl_sched_min_granularity));
  return sysctl_sched_latency;
}

u64 sched_slice(cfs_rq* cfs, sched_entity* se) {
  unsigned k = cfs->nr_running + (se->on_rq ? 0 : 1);
  u64 slice = __sched_period(k);
  load_weight* load = &cfs->load;
  load_weight lw;
  if (unlikely(!se->on_rq)) {
    lw = cfs->load;
    update_load_add(&lw, se->load.weight);
    load = &lw;
  }
  return __calc_delta(slice, se->load.weight, load);
}

u64 sched_vslice(cfs_rq* cfs, sched_entity* se) { return calc_delta_fair(sched_slice(cfs, se), se); }

void place_entity(cfs_rq* cfs, sched_entity* se, bool initial) {
  u64 vruntime = cfs->min_vruntime;
  if (initial && sched_feat(START_DEBIT)) vruntime += sched_vslice(cfs, se);
  if (!initial) {
    u64 thresh = sysctl_sched_latency;
    if (sched_feat(GENTLE_FAIR_SLEEPERS)) thresh >>= 1;
    vruntime -= thresh;
  }
  if (vdiff(vruntime, se->vruntime) > 0) se->vruntime = vruntime;
}

void clear_buddies(cfs_rq* cfs, sched_entity* se) {
  if (cfs->last == se) cfs->last = nullptr;
  if (cfs->next == se) cfs->next = nullptr;
  if (cfs->skip == se) cfs->skip = nullptr;
}

void set_next_buddy(sched_entity* se) {
  if (task_of(se)->policy == SCHED_IDLE) return;
  cfs_rq_of(se)->next = se;
}
void set_last_buddy(sched_entity* se) {
  if (task_of(se)->policy == SCHED_IDLE) return;
  cfs_rq_of(se)->last = se;
}

u64 wakeup_gran(sched_entity* se) { return calc_delta_fair(sysctl_sched_wakeup_granularity, se); }

// Whether curr is unfairly far ahead of se: -1 not ahead, 0 within the granularity, 1 beyond.
int wakeup_preempt_entity(sched_entity* curr, sched_entity* se) {
  s64 vd = vdiff(curr->vruntime, se->vruntime);
  if (vd <= 0) return -1;
  s64 gran = static_cast<s64>(wakeup_gran(se));
  return vd > gran ? 1 : 0;
}

void enqueue_task_fair(rq* rq, task_struct* p, int flags) {
  sched_entity* se = &p->se;
  cfs_rq* cfs = &rq->cfs;
  bool renorm = !(flags & ENQUEUE_WAKEUP) || (flags & ENQUEUE_MIGRATED);
  bool curr = cfs->curr == se;
  if (renorm && curr) se->vruntime += cfs->min_vruntime;
  update_curr(cfs);
  if (renorm && !curr) se->vruntime += cfs->min_vruntime;
  enqueue_entity_load_avg(cfs, se);
  update_load_add(&cfs->load, se->load.weight);
  update_load_add(&rq->load, se->load.weight);
  list_add(&se->group_node, &rq->cfs_tasks);
  cfs->nr_running++;
  if (flags & ENQUEUE_WAKEUP) place_entity(cfs, se, false);
  if (!curr) __enqueue_entity(cfs, se);
  se->on_rq = 1;
  cfs->h_nr_running++;
  if (rq->nr_running++ == 1 && !rq->rd->overload) rq->rd->overload = true;
}

void dequeue_task_fair(rq* rq, task_struct* p, int flags) {
  sched_entity* se = &p->se;
  cfs_rq* cfs = &rq->cfs;
  update_curr(cfs);
  dequeue_entity_load_avg(cfs, se);
  clear_buddies(cfs, se);
  if (se != cfs->curr) __dequeue_entity(cfs, se);
  se->on_rq = 0;
  update_load_sub(&cfs->load, se->load.weight);
  update_load_sub(&rq->load, se->load.weight);
  list_del_init(&se->group_node);
  cfs->nr_running--;
  if (!(flags & DEQUEUE_SLEEP)) se->vruntime -= cfs->min_vruntime;
  if ((flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) == DEQUEUE_SAVE) update_min_vruntime(cfs);
  cfs->h_nr_running--;
  rq->nr_running--;
}

void set_next_entity(cfs_rq* cfs, sched_entity* se) {
  if (se->on_rq) {
    __dequeue_entity(cfs, se);
    update_load_avg(se, false);
  }
  se->exec_start = rq_of(cfs)->clock_task;
  cfs->curr = se;
  se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

void put_prev_entity(cfs_rq* cfs, sched_entity* prev) {
  if (prev->on_rq) update_curr(cfs);
  if (prev->on_rq) {
    __enqueue_entity(cfs, prev);
    update_load_avg(prev, false);
  }
  cfs->curr = nullptr;
}

void put_prev_task_fair(rq* rq, task_struct* prev) { put_prev_entity(&rq->cfs, &prev->se); }

task_struct* pick_next_task_fair(rq* rq, task_struct* prev) {
  cfs_rq* cfs = &rq->cfs;
again:
  if (!cfs->nr_running) {
    // Empty: try to pull work before the processor goes idle (the lock may be dropped).
    int pulled = idle_balance(rq);
    if (pulled < 0) return RETRY_TASK;
    if (pulled > 0) goto again;
    return nullptr;
  }
  if (prev->sched_class->put_prev_task == put_prev_task_fair) put_prev_entity(cfs, &prev->se);
  else prev->sched_class->put_prev_task(rq, prev);

  sched_entity* left = __pick_first_entity(cfs);
  sched_entity* se = left;
  if (cfs->skip == se) {
    sched_entity* second = __pick_next_entity(se);
    if (second && wakeup_preempt_entity(second, left) < 1) se = second;
  }
  if (cfs->last && wakeup_preempt_entity(cfs->last, left) < 1) se = cfs->last;
  if (cfs->next && wakeup_preempt_entity(cfs->next, left) < 1) se = cfs->next;
  clear_buddies(cfs, se);
  set_next_entity(cfs, se);
  return task_of(se);
}

void check_preempt_wakeup(rq* rq, task_struct* p, int) {
  task_struct* curr = rq->curr;
  sched_entity* se = &curr->se;
  sched_entity* pse = &p->se;
  cfs_rq* cfs = &rq->cfs;
  if (unlikely(se == pse)) return;
  bool scale = cfs->nr_running >= sched_nr_latency;
  if (test_tsk_need_resched(curr)) return;
  if (unlikely(curr->policy == SCHED_IDLE) && likely(p->policy != SCHED_IDLE)) goto preempt;
  if (unlikely(p->policy != SCHED_NORMAL) || !sched_feat(WAKEUP_PREEMPTION)) return;
  update_curr(cfs);
  if (wakeup_preempt_entity(se, pse) == 1) {
    if (sched_feat(NEXT_BUDDY)) set_next_buddy(pse);
    goto preempt;
  }
  return;
preempt:
  resched_curr(rq);
  if (unlikely(!se->on_rq || curr == rq->idle)) return;
  if (sched_feat(LAST_BUDDY) && scale && curr->policy != SCHED_IDLE) set_last_buddy(se);
}

void check_preempt_tick(cfs_rq* cfs, sched_entity* curr) {
  u32 ideal_runtime = static_cast<u32>(sched_slice(cfs, curr));
  u32 delta_exec = static_cast<u32>(curr->sum_exec_runtime - curr->prev_sum_exec_runtime);
  if (delta_exec > ideal_runtime) {
    resched_curr(rq_of(cfs));
    clear_buddies(cfs, curr);
    return;
  }
  if (delta_exec < sysctl_sched_min_granularity) return;
  sched_entity* se = __pick_first_entity(cfs);
  s64 delta = vdiff(curr->vruntime, se->vruntime);
  if (delta < 0) return;
  if (delta > static_cast<s64>(ideal_runtime)) resched_curr(rq_of(cfs));
}

void task_tick_fair(rq* rq, task_struct* curr, int queued) {
  cfs_rq* cfs = &rq->cfs;
  update_curr(cfs);
  update_load_avg(&curr->se, false);
  if (queued) {
    resched_curr(rq);
    return;
  }
  if (cfs->nr_running > 1) check_preempt_tick(cfs, &curr->se);
}

void task_fork_fair(task_struct* p) {
  rq* rq = this_rq();
  unsigned long flags;
  spin_lock_irqsave(&rq->lock, flags);
  update_rq_clock(rq);
  cfs_rq* cfs = &rq->cfs;
  sched_entity* curr = cfs->curr;
  sched_entity* se = &p->se;
  if (curr) {
    update_curr(cfs);
    se->vruntime = curr->vruntime;
  }
  place_entity(cfs, se, true);
  if (sysctl_sched_child_runs_first && curr && vdiff(curr->vruntime, se->vruntime) < 0) {
    u64 t = curr->vruntime;
    curr->vruntime = se->vruntime;
    se->vruntime = t;
    resched_curr(rq);
  }
  se->vruntime -= cfs->min_vruntime;
  spin_unlock_irqrestore(&rq->lock, flags);
}

void yield_task_fair(rq* rq) {
  task_struct* curr = rq->curr;
  cfs_rq* cfs = &rq->cfs;
  sched_entity* se = &curr->se;
  if (unlikely(rq->nr_running == 1)) return;
  clear_buddies(cfs, se);
  if (curr->policy != SCHED_BATCH) {
    update_rq_clock(rq);
    update_curr(cfs);
    rq_clock_skip_update(rq, true);
  }
  cfs->skip = se;
}

bool yield_to_task_fair(rq* rq, task_struct* p, bool) {
  sched_entity* se = &p->se;
  if (!se->on_rq) return false;
  set_next_buddy(se);
  yield_task_fair(rq);
  return true;
}

void prio_changed_fair(rq* rq, task_struct* p, int oldprio) {
  if (!task_on_rq_queued(p)) return;
  if (rq->curr == p) {
    if (p->prio > oldprio) resched_curr(rq);
  } else {
    check_preempt_curr(rq, p, 0);
  }
}

bool vruntime_normalized(task_struct* p) {
  return p->on_rq || !p->se.sum_exec_runtime || p->state == TASK_WAKING;
}

void switched_from_fair(rq* rq, task_struct* p) {
  sched_entity* se = &p->se;
  cfs_rq* cfs = &rq->cfs;
  if (!vruntime_normalized(p)) {
    place_entity(cfs, se, false);
    se->vruntime -= cfs->min_vruntime;
  }
  detach_entity_cfs_rq(se);
}

void switched_to_fair(rq* rq, task_struct* p) {
  attach_entity_cfs_rq(&p->se);
  if (!vruntime_normalized(p)) p->se.vruntime += rq->cfs.min_vruntime;
  if (task_on_rq_queued(p)) {
    if (rq->curr == p) resched_curr(rq);
    else check_preempt_curr(rq, p, 0);
  }
}

void set_curr_task_fair(rq* rq) { set_next_entity(&rq->cfs, &rq->curr->se); }

void migrate_task_rq_fair(task_struct* p) {
  if (p->state == TASK_WAKING) {
    cfs_rq* cfs = cfs_rq_of(&p->se);
    u64 min_vruntime, copy;
    do {
      copy = READ_ONCE(cfs->min_vruntime_copy);
      smp_rmb();
      min_vruntime = READ_ONCE(cfs->min_vruntime);
    } while (min_vruntime != copy);
    p->se.vruntime -= min_vruntime;
  }
  // Its averages leave the old queue; the next enqueue attaches them to the new one.
  remove_entity_load_avg(&p->se);
  p->se.avg.last_update_time = 0;
  p->se.exec_start = 0;
}

void rq_online_fair(rq*) { update_sysctl(); }
void rq_offline_fair(rq*) { update_sysctl(); }

unsigned get_rr_interval_fair(rq* rq, task_struct* p) {
  if (!rq->cfs.load.weight) return 0;
  return static_cast<u32>(sched_slice(&rq->cfs, &p->se)) / 1000000u;
}

void update_curr_fair(rq* rq) { update_curr(&rq->cfs); }
void task_dead_fair(task_struct* p) { remove_entity_load_avg(&p->se); }

}  // namespace

void init_cfs_rq(cfs_rq* cfs) {
  cfs->load = {0, 0};
  cfs->nr_running = cfs->h_nr_running = 0;
  cfs->tasks_timeline = RB_ROOT;
  cfs->rb_leftmost = nullptr;
  cfs->curr = cfs->next = cfs->last = cfs->skip = nullptr;
  cfs->min_vruntime = static_cast<u64>(-(1ll << 20));
  cfs->min_vruntime_copy = cfs->min_vruntime;
  cfs->avg = {};
  cfs->runnable_load_sum = 0;
  cfs->runnable_load_avg = 0;
  cfs->removed_load_avg.store(0);
  cfs->removed_util_avg.store(0);
  cfs->load_last_update_time_copy = 0;
}

void update_sysctl() {
  unsigned n = num_online_cpus();
  if (n > 8) n = 8;
  unsigned factor = 1;
  switch (sysctl_sched_tunable_scaling) {
    case 0: factor = 1; break;
    case 1: factor = 1 + static_cast<unsigned>(31 - __builtin_clz(n)); break;
    case 2: factor = n; break;
  }
  WRITE_ONCE(sysctl_sched_min_granularity, factor * normalized_sysctl_sched_min_granularity);
  WRITE_ONCE(sysctl_sched_latency, factor * normalized_sysctl_sched_latency);
  WRITE_ONCE(sysctl_sched_wakeup_granularity, factor * normalized_sysctl_sched_wakeup_granularity);
}

const sched_class fair_sched_class = {
    &idle_sched_class,        // next
    enqueue_task_fair,        // enqueue_task
    dequeue_task_fair,        // dequeue_task
    yield_task_fair,          // yield_task
    yield_to_task_fair,       // yield_to_task
    check_preempt_wakeup,     // check_preempt_curr
    pick_next_task_fair,      // pick_next_task
    put_prev_task_fair,       // put_prev_task
    select_task_rq_fair,      // select_task_rq
    migrate_task_rq_fair,     // migrate_task_rq
    nullptr,                  // task_woken
    set_cpus_allowed_common,  // set_cpus_allowed
    rq_online_fair,           // rq_online
    rq_offline_fair,          // rq_offline
    set_curr_task_fair,       // set_curr_task
    task_tick_fair,           // task_tick
    task_fork_fair,           // task_fork
    task_dead_fair,           // task_dead
    switched_from_fair,       // switched_from
    switched_to_fair,         // switched_to
    prio_changed_fair,        // prio_changed
    get_rr_interval_fair,     // get_rr_interval
    update_curr_fair,         // update_curr
};

}  // namespace krevo
