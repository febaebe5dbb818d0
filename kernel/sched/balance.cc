// Fair placement at wake-up, fork and exec, and fair load balancing between processors.
//
// Placement chooses a processor for a fair task from its processor's scheduling domains
// (read under RCU) and other processors' figures read without their locks. A balancing
// pass runs on the processor that would receive tasks: it finds the busiest group of a
// domain and the busiest run queue in it and pulls queued tasks from that queue's
// cfs_tasks, holding the source's lock while it detaches and its own while it attaches,
// never both. Passes come from the scheduler soft interrupt (periodic), from the fair
// pick when the queue runs empty (new-idle), and from the busiest processor's stop task
// (active balancing, when the only movable task is the one running there).
#include <krevo/interrupt.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>

#include "asm/irqflags.h"
#include "sched.h"

namespace krevo {

unsigned long max_load_balance_interval = HZ / 10;

namespace {

constexpr unsigned long NICE_0_LOAD = 1024;
constexpr unsigned MAX_PINNED_INTERVAL = 512;  // ms
constexpr unsigned sched_nr_migrate_break = 32;

DEFINE_PER_CPU(cpumask_t, load_balance_mask);
DEFINE_SPINLOCK(balancing);

inline unsigned long capacity_of(int cpu) { return cpu_rq(static_cast<unsigned>(cpu))->cpu_capacity; }
inline unsigned long capacity_orig_of(int cpu) { return cpu_rq(static_cast<unsigned>(cpu))->cpu_capacity_orig; }
inline int this_cpu() { return static_cast<int>(smp_processor_id()); }
template <typename T>
inline T min_of(T a, T b) { return a < b ? a : b; }
template <typename T>
inline T max_of(T a, T b) { return a > b ? a : b; }

bool sched_asym_prefer(int a, int b) { return arch_asym_cpu_priority(a) > arch_asym_cpu_priority(b); }

// --- Placement ------------------------------------------------------------------------------

// The waker's note of whom it wakes: its flips halve once a second at most.
void record_wakee(task_struct* p) {
  task_struct* me = current;
  if (time_after(jiffies, me->wakee_flip_decay_ts + HZ)) {
    me->wakee_flips >>= 1;
    me->wakee_flip_decay_ts = jiffies;
  }
  if (me->last_wakee != p) {
    me->last_wakee = p;
    me->wakee_flips++;
  }
}

// A waker and wakee that keep switching partners: pulling them together would crowd
// one cache.
bool wake_wide(task_struct* p) {
  unsigned master = current->wakee_flips, slave = p->wakee_flips;
  unsigned factor = static_cast<unsigned>(per_cpu(sd_llc_size, this_cpu()));
  if (master < slave) {
    unsigned t = master;
    master = slave;
    slave = t;
  }
  if (slave < factor || master < slave * factor) return false;
  return true;
}

// Whether the task would not fit the smaller of the two processors.
bool wake_cap(task_struct* p, int cpu, int prev_cpu) {
  long min_cap = static_cast<long>(min_of(capacity_orig_of(prev_cpu), capacity_orig_of(cpu)));
  long max_cap = static_cast<long>(cpu_rq(static_cast<unsigned>(cpu))->rd->max_cpu_capacity);
  if (max_cap - min_cap < (max_cap >> 3)) return false;
  sync_entity_load_avg(&p->se);
  return static_cast<u64>(min_cap) * 1024 < static_cast<u64>(task_util(p)) * capacity_margin;
}

// Whether the woken task may be pulled from prev_cpu to this processor.
bool wake_affine(sched_domain* sd, task_struct* p, int prev_cpu, int sync) {
  int idx = static_cast<int>(sd->wake_idx);
  int me = this_cpu();
  s64 load = static_cast<s64>(source_load(prev_cpu, idx));
  s64 this_load = static_cast<s64>(target_load(me, idx));
  if (sync) this_load -= static_cast<s64>(current->se.avg.load_avg);
  s64 this_eff_load = 100 * static_cast<s64>(capacity_of(prev_cpu));
  s64 prev_eff_load = (100 + (static_cast<s64>(sd->imbalance_pct) - 100) / 2) * static_cast<s64>(capacity_of(me));
  if (this_load > 0) {
    this_eff_load *= this_load + static_cast<s64>(p->se.avg.load_avg);
    prev_eff_load *= load;
  }
  return this_eff_load <= prev_eff_load;
}

// The processor's utilisation without p, and the capacity that leaves.
unsigned long cpu_util_wake(int cpu, task_struct* p) {
  if (cpu != static_cast<int>(task_cpu(p)) || !p->se.avg.last_update_time) return cpu_util(cpu);
  long util = static_cast<long>(cpu_rq(static_cast<unsigned>(cpu))->cfs.avg.util_avg) - static_cast<long>(task_util(p));
  unsigned long u = util > 0 ? static_cast<unsigned long>(util) : 0;
  return min_of(u, capacity_orig_of(cpu));
}
unsigned long capacity_spare_wake(int cpu, task_struct* p) { return capacity_orig_of(cpu) - cpu_util_wake(cpu, p); }

// The least loaded group of the domain for p, or none to stay in the local one.
sched_group* find_idlest_group(sched_domain* sd, task_struct* p, int me, int sd_flag) {
  sched_group *idlest = nullptr, *group = sd->groups, *most_spare_sg = nullptr;
  unsigned long min_runnable_load = ~0ul, this_runnable_load = 0;
  unsigned long min_avg_load = ~0ul, this_avg_load = 0;
  unsigned long most_spare = 0, this_spare = 0;
  int load_idx = static_cast<int>((sd_flag & SD_BALANCE_WAKE) ? sd->wake_idx : sd->forkexec_idx);
  unsigned long imbalance_scale = 100 + (sd->imbalance_pct - 100) / 2;
  unsigned long imbalance = NICE_0_LOAD * (sd->imbalance_pct - 100) / 100;
  do {
    if (!cpumask_intersects(sched_group_cpus(group), &p->cpus_allowed)) continue;
    bool local = cpumask_test_cpu(static_cast<unsigned>(me), sched_group_cpus(group));
    unsigned long avg_load = 0, runnable_load = 0, max_spare_cap = 0;
    int i;
    for_each_cpu(i, sched_group_cpus(group)) {
      runnable_load += local ? source_load(i, load_idx) : target_load(i, load_idx);
      avg_load += cpu_rq(static_cast<unsigned>(i))->cfs.avg.load_avg;
      unsigned long spare = capacity_spare_wake(i, p);
      if (spare > max_spare_cap) max_spare_cap = spare;
    }
    avg_load = avg_load * SCHED_CAPACITY_SCALE / group->sgc->capacity;
    runnable_load = runnable_load * SCHED_CAPACITY_SCALE / group->sgc->capacity;
    if (local) {
      this_runnable_load = runnable_load;
      this_avg_load = avg_load;
      this_spare = max_spare_cap;
    } else {
      if (min_runnable_load > runnable_load + imbalance) {
        min_runnable_load = runnable_load;
        min_avg_load = avg_load;
        idlest = group;
      } else if (runnable_load < min_runnable_load + imbalance && 100 * min_avg_load > imbalance_scale * avg_load) {
        min_avg_load = avg_load;
        idlest = group;
      }
      if (most_spare < max_spare_cap) {
        most_spare = max_spare_cap;
        most_spare_sg = group;
      }
    }
  } while (group = group->next, group != sd->groups);

  // Spare capacity decides a wake-up or exec; a fork looks at the loads only.
  if (!(sd_flag & SD_BALANCE_FORK)) {
    if (this_spare > task_util(p) / 2 && imbalance_scale * this_spare > 100 * most_spare) return nullptr;
    if (most_spare > task_util(p) / 2) return most_spare_sg;
  }
  if (!idlest) return nullptr;
  if (min_runnable_load > this_runnable_load + imbalance) return nullptr;
  if (this_runnable_load < min_runnable_load + imbalance && 100 * this_avg_load < imbalance_scale * min_avg_load)
    return nullptr;
  return idlest;
}

// The idlest processor of the group for p: the idle one that went idle last, else the
// least loaded (a tie goes to this processor).
int find_idlest_cpu(sched_group* group, task_struct* p, int me) {
  if (group->group_weight == 1) return static_cast<int>(cpumask_first(sched_group_cpus(group)));
  unsigned long min_load = ~0ul;
  u64 latest_idle_timestamp = 0;
  int least_loaded_cpu = me, shallowest_idle_cpu = -1;
  int i;
  for_each_cpu_and(i, sched_group_cpus(group), &p->cpus_allowed) {
    if (idle_cpu(i)) {
      rq* rq = cpu_rq(static_cast<unsigned>(i));
      if (rq->idle_stamp > latest_idle_timestamp) {
        latest_idle_timestamp = rq->idle_stamp;
        shallowest_idle_cpu = i;
      }
    } else if (shallowest_idle_cpu == -1) {
      unsigned long load = weighted_cpuload(cpu_rq(static_cast<unsigned>(i)));
      if (load < min_load || (load == min_load && i == me)) {
        min_load = load;
        least_loaded_cpu = i;
      }
    }
  }
  return shallowest_idle_cpu != -1 ? shallowest_idle_cpu : least_loaded_cpu;
}

// An idle processor in target's cache domain, scanning no longer than the idle time of
// this processor makes worthwhile.
int select_idle_cpu(task_struct* p, sched_domain* sd, int target) {
  sched_domain* this_sd = rcu_dereference(per_cpu(sd_llc, this_cpu()));
  if (!this_sd) return -1;
  u64 avg_idle = this_rq()->avg_idle / 512;
  if (avg_idle < this_sd->avg_scan_cost) return -1;
  u64 t0 = sched_clock_cpu(this_cpu());
  int found = -1;
  unsigned n = nr_cpu_ids;
  for (unsigned k = 0; k < n; k++) {
    unsigned cpu = (static_cast<unsigned>(target) + k) % n;
    if (!cpumask_test_cpu(cpu, sched_domain_span(sd)) || !cpumask_test_cpu(cpu, &p->cpus_allowed)) continue;
    if (idle_cpu(static_cast<int>(cpu))) {
      found = static_cast<int>(cpu);
      break;
    }
  }
  s64 cost = static_cast<s64>(sched_clock_cpu(this_cpu()) - t0);
  s64 avg = static_cast<s64>(this_sd->avg_scan_cost);
  this_sd->avg_scan_cost = static_cast<u64>(avg + (cost - avg) / 8);
  return found;
}

int select_idle_sibling(task_struct* p, int prev, int target) {
  if (idle_cpu(target)) return target;
  if (prev != target && cpus_share_cache(prev, target) && idle_cpu(prev)) return prev;
  sched_domain* sd = rcu_dereference(per_cpu(sd_llc, target));
  if (!sd) return target;
  int i = select_idle_cpu(p, sd, target);
  return i >= 0 ? i : target;
}

}  // namespace

bool cpus_share_cache(int this_cpu, int that_cpu) {
  return per_cpu(sd_llc_id, this_cpu) == per_cpu(sd_llc_id, that_cpu);
}

int arch_asym_cpu_priority(int cpu) { return -cpu; }

int select_task_rq_fair(task_struct* p, int prev_cpu, int sd_flag, int wake_flags) {
  int cpu = this_cpu();
  int new_cpu = prev_cpu;
  bool want_affine = false;
  int sync = wake_flags & WF_SYNC;
  if (sd_flag & SD_BALANCE_WAKE) {
    record_wakee(p);
    want_affine = !wake_wide(p) && !wake_cap(p, cpu, prev_cpu) &&
                  cpumask_test_cpu(static_cast<unsigned>(cpu), &p->cpus_allowed);
  }
  sched_domain *tmp, *affine_sd = nullptr, *sd = nullptr;
  rcu_read_lock();
  for_each_domain(cpu, tmp) {
    if (!(tmp->flags & SD_LOAD_BALANCE)) break;
    if (want_affine && (tmp->flags & SD_WAKE_AFFINE) &&
        cpumask_test_cpu(static_cast<unsigned>(prev_cpu), sched_domain_span(tmp))) {
      affine_sd = tmp;
      break;
    }
    if (tmp->flags & sd_flag) sd = tmp;
    else if (!want_affine) break;
  }
  if (affine_sd) {
    sd = nullptr;
    if (cpu != prev_cpu && wake_affine(affine_sd, p, prev_cpu, sync)) new_cpu = cpu;
  }
  if (!sd) {
    if (sd_flag & SD_BALANCE_WAKE) new_cpu = select_idle_sibling(p, prev_cpu, new_cpu);
  } else {
    while (sd) {
      if (!(sd->flags & sd_flag)) {
        sd = sd->child;
        continue;
      }
      sched_group* group = find_idlest_group(sd, p, cpu, sd_flag);
      if (!group) {
        sd = sd->child;
        continue;
      }
      new_cpu = find_idlest_cpu(group, p, cpu);
      if (new_cpu == -1 || new_cpu == cpu) {
        sd = sd->child;
        continue;
      }
      // Go on from the chosen processor's domains below the level just looked at.
      cpu = new_cpu;
      unsigned weight = sd->span_weight;
      sd = nullptr;
      for_each_domain(cpu, tmp) {
        if (weight <= tmp->span_weight) break;
        if (tmp->flags & sd_flag) sd = tmp;
      }
    }
  }
  rcu_read_unlock();
  return new_cpu;
}

// --- Load balancing ----------------------------------------------------------------------

namespace {

constexpr unsigned LBF_ALL_PINNED = 0x01, LBF_NEED_BREAK = 0x02, LBF_DST_PINNED = 0x04, LBF_SOME_PINNED = 0x08;
enum fbq_type { regular, remote, all };
enum group_type { group_other = 0, group_imbalanced, group_overloaded };

struct lb_env {
  sched_domain* sd;
  rq* src_rq;
  int src_cpu;
  int dst_cpu;
  rq* dst_rq;
  cpumask* dst_grpmask;
  int new_dst_cpu;
  cpu_idle_type idle;
  long imbalance;
  cpumask* cpus;
  unsigned flags;
  unsigned loop, loop_break, loop_max;
  fbq_type fbq;
  list_head tasks;
};

struct sg_lb_stats {
  unsigned long avg_load, group_load, sum_weighted_load, load_per_task, group_capacity, group_util;
  unsigned sum_nr_running, idle_cpus, group_weight;
  group_type type;
  int group_no_capacity;
};

struct sd_lb_stats {
  sched_group* busiest;
  sched_group* local;
  unsigned long total_load, total_capacity, avg_load;
  sg_lb_stats busiest_stat, local_stat;
};

// A processor whose capacity real-time work has reduced.
bool check_cpu_capacity(rq* rq, sched_domain* sd) {
  return rq->cpu_capacity * sd->imbalance_pct < rq->cpu_capacity_orig * 100;
}

// Whether p ran too recently to be moved without losing its cache.
int task_hot(task_struct* p, lb_env* env) {
  if (p->sched_class != &fair_sched_class) return 0;
  if (unlikely(p->policy == SCHED_IDLE)) return 0;
  cfs_rq* cfs = &task_rq(p)->cfs;
  if (sched_feat(CACHE_HOT_BUDDY) && env->dst_rq->nr_running && (&p->se == cfs->next || &p->se == cfs->last))
    return 1;
  s64 delta = static_cast<s64>(env->src_rq->clock_task - p->se.exec_start);
  return delta < static_cast<s64>(sysctl_sched_migration_cost);
}

int can_migrate_task(task_struct* p, lb_env* env) {
  if (!cpumask_test_cpu(static_cast<unsigned>(env->dst_cpu), &p->cpus_allowed)) {
    env->flags |= LBF_SOME_PINNED;
    if (!env->dst_grpmask || (env->flags & LBF_DST_PINNED)) return 0;
    // Another processor of the local group could take it.
    int cpu;
    for_each_cpu_and(cpu, env->dst_grpmask, env->cpus) {
      if (cpumask_test_cpu(static_cast<unsigned>(cpu), &p->cpus_allowed)) {
        env->flags |= LBF_DST_PINNED;
        env->new_dst_cpu = cpu;
        break;
      }
    }
    return 0;
  }
  env->flags &= ~LBF_ALL_PINNED;
  if (task_running(env->src_rq, p)) return 0;
  return (task_hot(p, env) <= 0 || env->sd->nr_balance_failed > env->sd->cache_nice_tries) ? 1 : 0;
}

void detach_task(task_struct* p, lb_env* env) {
  p->on_rq = 2;
  deactivate_task(env->src_rq, p, 0);
  set_task_cpu(p, static_cast<unsigned>(env->dst_cpu));
}

// Detaches up to the imbalance's worth of tasks from the source (its lock held).
int detach_tasks(lb_env* env) {
  list_head* tasks = &env->src_rq->cfs_tasks;
  int detached = 0;
  if (env->imbalance <= 0) return 0;
  while (!list_empty(tasks)) {
    if (env->idle != CPU_NOT_IDLE && env->src_rq->nr_running <= 1) break;
    task_struct* p = list_first_entry(tasks, task_struct, se.group_node);
    env->loop++;
    if (env->loop > env->loop_max) break;
    if (env->loop > env->loop_break) {
      env->loop_break += sched_nr_migrate_break;
      env->flags |= LBF_NEED_BREAK;
      break;
    }
    unsigned long load = p->se.avg.load_avg;
    if (!can_migrate_task(p, env) || static_cast<long>(load / 2) > env->imbalance) {
      list_move_tail(&p->se.group_node, tasks);
      continue;
    }
    detach_task(p, env);
    list_add(&p->se.group_node, &env->tasks);
    detached++;
    env->imbalance -= static_cast<long>(load);
    if (env->imbalance <= 0) break;
  }
  return detached;
}

void attach_task(rq* rq, task_struct* p) {
  BUG_ON(task_rq(p) != rq);
  activate_task(rq, p, 0);
  p->on_rq = 1;
  check_preempt_curr(rq, p, 0);
}

void attach_tasks(lb_env* env) {
  rq* rq = env->dst_rq;
  SpinLockGuard guard(rq->lock);
  while (!list_empty(&env->tasks)) {
    task_struct* p = list_first_entry(&env->tasks, task_struct, se.group_node);
    list_del_init(&p->se.group_node);
    attach_task(rq, p);
  }
}

int get_sd_load_idx(sched_domain* sd, cpu_idle_type idle) {
  switch (idle) {
    case CPU_NOT_IDLE: return static_cast<int>(sd->busy_idx);
    case CPU_NEWLY_IDLE: return static_cast<int>(sd->newidle_idx);
    default: return static_cast<int>(sd->idle_idx);
  }
}

bool group_has_capacity(lb_env* env, sg_lb_stats* sgs) {
  if (sgs->sum_nr_running < sgs->group_weight) return true;
  return sgs->group_capacity * 100 > sgs->group_util * env->sd->imbalance_pct;
}

bool group_is_overloaded(lb_env* env, sg_lb_stats* sgs) {
  if (sgs->sum_nr_running <= sgs->group_weight) return false;
  return sgs->group_capacity * 100 < sgs->group_util * env->sd->imbalance_pct;
}

group_type group_classify(sched_group* group, sg_lb_stats* sgs) {
  if (sgs->group_no_capacity) return group_overloaded;
  if (group->sgc->imbalance) return group_imbalanced;
  return group_other;
}

void update_sg_lb_stats(lb_env* env, sched_group* group, int load_idx, bool local_group, sg_lb_stats* sgs,
                        bool* overload) {
  *sgs = {};
  int i;
  for_each_cpu_and(i, sched_group_cpus(group), env->cpus) {
    rq* rq = cpu_rq(static_cast<unsigned>(i));
    sgs->group_load += local_group ? target_load(i, load_idx) : source_load(i, load_idx);
    sgs->group_util += cpu_util(i);
    sgs->sum_nr_running += rq->cfs.h_nr_running;
    unsigned nr_running = rq->nr_running;
    if (nr_running > 1) *overload = true;
    sgs->sum_weighted_load += weighted_cpuload(rq);
    if (!nr_running && idle_cpu(i)) sgs->idle_cpus++;
  }
  sgs->group_capacity = group->sgc->capacity;
  sgs->avg_load = sgs->group_load * SCHED_CAPACITY_SCALE / sgs->group_capacity;
  if (sgs->sum_nr_running) sgs->load_per_task = sgs->sum_weighted_load / sgs->sum_nr_running;
  sgs->group_weight = group->group_weight;
  sgs->group_no_capacity = group_is_overloaded(env, sgs) ? 1 : 0;
  sgs->type = group_classify(group, sgs);
}

bool group_smaller_cpu_capacity(sched_group* sg, sched_group* ref) {
  return sg->sgc->min_capacity * capacity_margin < ref->sgc->min_capacity * 1024;
}

bool update_sd_pick_busiest(lb_env* env, sd_lb_stats* sds, sched_group* sg, sg_lb_stats* sgs) {
  sg_lb_stats* busiest = &sds->busiest_stat;
  if (sgs->type > busiest->type) return true;
  if (sgs->type < busiest->type) return false;
  if (sgs->avg_load <= busiest->avg_load) return false;
  if ((env->sd->flags & SD_ASYM_CPUCAPACITY) && sgs->sum_nr_running <= sgs->group_weight &&
      group_smaller_cpu_capacity(sds->local, sg))
    return false;
  if (!(env->sd->flags & SD_ASYM_PACKING)) return true;
  if (env->idle == CPU_NOT_IDLE) return true;
  if (sgs->sum_nr_running && sched_asym_prefer(env->dst_cpu, sg->asym_prefer_cpu)) {
    if (!sds->busiest) return true;
    if (sched_asym_prefer(sds->busiest->asym_prefer_cpu, sg->asym_prefer_cpu)) return true;
  }
  return false;
}

void update_sd_lb_stats(lb_env* env, sd_lb_stats* sds) {
  sched_domain* child = env->sd->child;
  sched_group* sg = env->sd->groups;
  bool prefer_sibling = child && (child->flags & SD_PREFER_SIBLING);
  bool overload = false;
  int load_idx = get_sd_load_idx(env->sd, env->idle);
  do {
    sg_lb_stats tmp_sgs;
    sg_lb_stats* sgs = &tmp_sgs;
    bool local_group = cpumask_test_cpu(static_cast<unsigned>(env->dst_cpu), sched_group_cpus(sg));
    if (local_group) {
      sds->local = sg;
      sgs = &sds->local_stat;
      if (env->idle != CPU_NEWLY_IDLE || time_after_eq(jiffies, sg->sgc->next_update))
        update_group_capacity(env->sd, env->dst_cpu);
    }
    update_sg_lb_stats(env, sg, load_idx, local_group, sgs, &overload);
    if (!local_group) {
      // A sibling with more than one task gives to a local group that has room.
      if (prefer_sibling && sds->local && group_has_capacity(env, &sds->local_stat) && sgs->sum_nr_running > 1) {
        sgs->group_no_capacity = 1;
        sgs->type = group_classify(sg, sgs);
      }
      if (update_sd_pick_busiest(env, sds, sg, sgs)) {
        sds->busiest = sg;
        sds->busiest_stat = *sgs;
      }
    }
    sds->total_load += sgs->group_load;
    sds->total_capacity += sgs->group_capacity;
    sg = sg->next;
  } while (sg != env->sd->groups);
  if (!env->sd->parent && env->dst_rq->rd->overload != overload) env->dst_rq->rd->overload = overload;
}

bool check_asym_packing(lb_env* env, sd_lb_stats* sds) {
  if (!(env->sd->flags & SD_ASYM_PACKING)) return false;
  if (env->idle == CPU_NOT_IDLE) return false;
  if (!sds->busiest) return false;
  if (sched_asym_prefer(sds->busiest->asym_prefer_cpu, env->dst_cpu)) return false;
  env->imbalance = static_cast<long>(
      (sds->busiest_stat.avg_load * sds->busiest_stat.group_capacity + SCHED_CAPACITY_SCALE / 2) / SCHED_CAPACITY_SCALE);
  return true;
}

// When the computed imbalance is less than one task of the busiest group: move one task
// if that leaves the pair's throughput better than it is.
void fix_small_imbalance(lb_env* env, sd_lb_stats* sds) {
  sg_lb_stats* local = &sds->local_stat;
  sg_lb_stats* busiest = &sds->busiest_stat;
  unsigned imbn = 2;
  if (!local->sum_nr_running) local->load_per_task = cpu_avg_load_per_task(env->dst_cpu);
  else if (busiest->load_per_task > local->load_per_task) imbn = 1;
  unsigned long scaled = busiest->load_per_task * SCHED_CAPACITY_SCALE / busiest->group_capacity;
  if (busiest->avg_load + scaled >= local->avg_load + scaled * imbn) {
    env->imbalance = static_cast<long>(busiest->load_per_task);
    return;
  }
  unsigned long capa_now = busiest->group_capacity * min_of(busiest->load_per_task, busiest->avg_load);
  capa_now += local->group_capacity * min_of(local->load_per_task, local->avg_load);
  capa_now /= SCHED_CAPACITY_SCALE;
  unsigned long capa_move = 0;
  if (busiest->avg_load > scaled)
    capa_move += busiest->group_capacity * min_of(busiest->load_per_task, busiest->avg_load - scaled);
  unsigned long tmp;
  if (busiest->avg_load * busiest->group_capacity < busiest->load_per_task * SCHED_CAPACITY_SCALE)
    tmp = busiest->avg_load * busiest->group_capacity / local->group_capacity;
  else
    tmp = busiest->load_per_task * SCHED_CAPACITY_SCALE / local->group_capacity;
  capa_move += local->group_capacity * min_of(local->load_per_task, local->avg_load + tmp);
  capa_move /= SCHED_CAPACITY_SCALE;
  if (capa_move > capa_now) env->imbalance = static_cast<long>(busiest->load_per_task);
}

void calculate_imbalance(lb_env* env, sd_lb_stats* sds) {
  sg_lb_stats* local = &sds->local_stat;
  sg_lb_stats* busiest = &sds->busiest_stat;
  if (busiest->type == group_imbalanced) busiest->load_per_task = min_of(busiest->load_per_task, sds->avg_load);
  if (busiest->avg_load <= sds->avg_load || local->avg_load >= sds->avg_load) {
    env->imbalance = 0;
    fix_small_imbalance(env, sds);
    return;
  }
  unsigned long load_above_capacity = ~0ul;
  if (busiest->type == group_overloaded && local->type == group_overloaded) {
    load_above_capacity = busiest->sum_nr_running * SCHED_CAPACITY_SCALE;
    if (load_above_capacity > busiest->group_capacity) {
      load_above_capacity -= busiest->group_capacity;
      load_above_capacity *= NICE_0_LOAD;
      load_above_capacity /= busiest->group_capacity;
    } else {
      load_above_capacity = ~0ul;
    }
  }
  unsigned long max_pull = min_of(busiest->avg_load - sds->avg_load, load_above_capacity);
  env->imbalance = static_cast<long>(min_of(max_pull * busiest->group_capacity,
                                            (sds->avg_load - local->avg_load) * local->group_capacity) /
                                     SCHED_CAPACITY_SCALE);
  if (static_cast<unsigned long>(env->imbalance) < busiest->load_per_task) fix_small_imbalance(env, sds);
}

sched_group* find_busiest_group(lb_env* env) {
  sd_lb_stats sds{};
  update_sd_lb_stats(env, &sds);
  sg_lb_stats* local = &sds.local_stat;
  sg_lb_stats* busiest = &sds.busiest_stat;
  if (check_asym_packing(env, &sds)) return sds.busiest;
  if (!sds.busiest || busiest->sum_nr_running == 0) goto out_balanced;
  sds.avg_load = SCHED_CAPACITY_SCALE * sds.total_load / sds.total_capacity;
  if (busiest->type == group_imbalanced) goto force_balance;
  if (env->idle == CPU_NEWLY_IDLE && group_has_capacity(env, local) && busiest->group_no_capacity) goto force_balance;
  if (local->avg_load >= busiest->avg_load) goto out_balanced;
  if (local->avg_load >= sds.avg_load) goto out_balanced;
  if (env->idle == CPU_IDLE) {
    if (busiest->type != group_overloaded && local->idle_cpus <= busiest->idle_cpus + 1) goto out_balanced;
  } else {
    if (100 * busiest->avg_load <= env->sd->imbalance_pct * local->avg_load) goto out_balanced;
  }
force_balance:
  calculate_imbalance(env, &sds);
  return sds.busiest;
out_balanced:
  env->imbalance = 0;
  return nullptr;
}

rq* find_busiest_queue(lb_env* env, sched_group* group) {
  rq* busiest = nullptr;
  u64 busiest_load = 0, busiest_capacity = 1;
  int i;
  for_each_cpu_and(i, sched_group_cpus(group), env->cpus) {
    rq* rq = cpu_rq(static_cast<unsigned>(i));
    u64 capacity = capacity_of(i);
    u64 wl = weighted_cpuload(rq);
    // A single task heavier than the imbalance stays, unless its processor is short of
    // capacity.
    if (rq->nr_running == 1 && static_cast<s64>(wl) > env->imbalance && !check_cpu_capacity(rq, env->sd)) continue;
    if (wl * busiest_capacity > busiest_load * capacity) {
      busiest_load = wl;
      busiest_capacity = capacity;
      busiest = rq;
    }
  }
  return busiest;
}

// Whether this processor is the one of its group that balances the domain.
bool should_we_balance(lb_env* env) {
  if (env->idle == CPU_NEWLY_IDLE) return true;
  sched_group* sg = env->sd->groups;
  int balance_cpu = -1, cpu;
  for_each_cpu_and(cpu, sched_group_cpus(sg), env->cpus) {
    if (!cpumask_test_cpu(static_cast<unsigned>(cpu), sched_group_mask(sg)) || !idle_cpu(cpu)) continue;
    balance_cpu = cpu;
    break;
  }
  if (balance_cpu == -1) balance_cpu = static_cast<int>(group_balance_cpu(sg));
  return balance_cpu == env->dst_cpu;
}

bool need_active_balance(lb_env* env) {
  sched_domain* sd = env->sd;
  if (env->idle == CPU_NEWLY_IDLE && (sd->flags & SD_ASYM_PACKING) && sched_asym_prefer(env->dst_cpu, env->src_cpu))
    return true;
  if (env->idle != CPU_NOT_IDLE && env->src_rq->cfs.h_nr_running == 1) {
    if (check_cpu_capacity(env->src_rq, sd) &&
        capacity_of(env->src_cpu) * sd->imbalance_pct < capacity_of(env->dst_cpu) * 100)
      return true;
  }
  return sd->nr_balance_failed > sd->cache_nice_tries + 2;
}

void update_next_balance(sched_domain* sd, unsigned long* next_balance) {
  unsigned long next = sd->last_balance + get_sd_balance_interval(sd, 0);
  if (time_after(*next_balance, next)) *next_balance = next;
}

// The share of the averaging period real-time work has left to fair tasks, of 1024.
unsigned long scale_rt_capacity(int cpu) {
  rq* rq = cpu_rq(static_cast<unsigned>(cpu));
  u64 age_stamp = READ_ONCE(rq->age_stamp);
  u64 avg = READ_ONCE(rq->rt_avg);
  s64 delta = static_cast<s64>(READ_ONCE(rq->clock) - age_stamp);
  if (unlikely(delta < 0)) delta = 0;
  u64 total = static_cast<u64>(sysctl_sched_time_avg) * 1000000 / 2 + static_cast<u64>(delta);
  u64 used = avg / total;
  if (likely(used < SCHED_CAPACITY_SCALE)) return SCHED_CAPACITY_SCALE - static_cast<unsigned long>(used);
  return 1;
}

void update_cpu_capacity(sched_domain* sd, int cpu) {
  unsigned long capacity = SCHED_CAPACITY_SCALE;
  if ((sd->flags & SD_SHARE_CPUCAPACITY) && sd->span_weight > 1) capacity = sd->smt_gain / sd->span_weight;
  rq* rq = cpu_rq(static_cast<unsigned>(cpu));
  rq->cpu_capacity_orig = capacity;
  capacity = capacity * scale_rt_capacity(cpu) / SCHED_CAPACITY_SCALE;
  if (!capacity) capacity = 1;
  rq->cpu_capacity = capacity;
  sd->groups->sgc->capacity = capacity;
  sd->groups->sgc->min_capacity = capacity;
}

// The periodic pass over this processor's domains, in the scheduler soft interrupt.
void rebalance_domains(rq* rq, cpu_idle_type idle) {
  int continue_balancing = 1;
  int cpu = cpu_of(rq);
  unsigned long next_balance = jiffies + 60 * HZ;
  bool update_next = false, need_decay = false;
  u64 max_cost = 0;
  update_blocked_averages(cpu);
  rcu_read_lock();
  sched_domain* sd;
  for_each_domain(cpu, sd) {
    // The recorded costs of new-idle balancing decay once a second.
    if (time_after(jiffies, sd->next_decay_max_lb_cost)) {
      sd->max_newidle_lb_cost = sd->max_newidle_lb_cost * 253 / 256;
      sd->next_decay_max_lb_cost = jiffies + HZ;
      need_decay = true;
    }
    max_cost += sd->max_newidle_lb_cost;
    if (!(sd->flags & SD_LOAD_BALANCE)) continue;
    if (!continue_balancing) {
      if (need_decay) continue;
      break;
    }
    unsigned long interval = get_sd_balance_interval(sd, idle != CPU_IDLE);
    bool serialize = sd->flags & SD_SERIALIZE;
    if (!serialize || spin_trylock(&balancing)) {
      if (time_after_eq(jiffies, sd->last_balance + interval)) {
        if (load_balance(cpu, rq, sd, idle, &continue_balancing)) idle = idle_cpu(cpu) ? CPU_IDLE : CPU_NOT_IDLE;
        sd->last_balance = jiffies;
        interval = get_sd_balance_interval(sd, idle != CPU_IDLE);
      }
      if (serialize) spin_unlock(&balancing);
    }
    if (time_after(next_balance, sd->last_balance + interval)) {
      next_balance = sd->last_balance + interval;
      update_next = true;
    }
  }
  if (need_decay) rq->max_idle_balance_cost = max_of(sysctl_sched_migration_cost, max_cost);
  rcu_read_unlock();
  if (likely(update_next)) rq->next_balance = next_balance;
}

void run_rebalance_domains(softirq_action*) {
  rq* rq = this_rq();
  rebalance_domains(rq, rq->idle_balance ? CPU_IDLE : CPU_NOT_IDLE);
}

}  // namespace

unsigned long get_sd_balance_interval(sched_domain* sd, int cpu_busy) {
  unsigned long interval = sd->balance_interval;
  if (cpu_busy) interval *= sd->busy_factor;
  interval = msecs_to_jiffies(static_cast<unsigned>(interval));
  if (interval < 1) interval = 1;
  if (interval > max_load_balance_interval) interval = max_load_balance_interval;
  return interval;
}

int load_balance(int this_cpu, rq* this_rq, sched_domain* sd, cpu_idle_type idle, int* continue_balancing) {
  int ld_moved = 0;
  bool active_balance = false;
  sched_domain* sd_parent = sd->parent;
  cpumask* cpus = this_cpu_ptr(load_balance_mask);
  lb_env env{};
  env.sd = sd;
  env.dst_cpu = this_cpu;
  env.dst_rq = this_rq;
  env.dst_grpmask = idle == CPU_NEWLY_IDLE ? nullptr : sched_group_cpus(sd->groups);
  env.idle = idle;
  env.loop_break = sched_nr_migrate_break;
  env.cpus = cpus;
  env.fbq = all;
  INIT_LIST_HEAD(&env.tasks);
  cpumask_copy(cpus, cpu_active_mask);
  rq* busiest;
  unsigned long flags;

redo:
  if (!should_we_balance(&env)) {
    *continue_balancing = 0;
    goto out_balanced;
  }
  {
    sched_group* group = find_busiest_group(&env);
    if (!group) goto out_balanced;
    busiest = find_busiest_queue(&env, group);
    if (!busiest) goto out_balanced;
  }
  BUG_ON(busiest == env.dst_rq);
  env.src_cpu = busiest->cpu;
  env.src_rq = busiest;
  ld_moved = 0;
  if (busiest->nr_running > 1) {
    env.flags |= LBF_ALL_PINNED;
    env.loop_max = min_of(sysctl_sched_nr_migrate, busiest->nr_running);
  more_balance:
    spin_lock_irqsave(&busiest->lock, flags);
    {
      int cur = detach_tasks(&env);
      spin_unlock(&busiest->lock);
      if (cur) {
        attach_tasks(&env);
        ld_moved += cur;
      }
    }
    local_irq_restore(flags);
    if (env.flags & LBF_NEED_BREAK) {
      env.flags &= ~LBF_NEED_BREAK;
      goto more_balance;
    }
    // Every task left was pinned away from this processor but another of the local
    // group could take them.
    if ((env.flags & LBF_DST_PINNED) && env.imbalance > 0) {
      cpumask_clear_cpu(static_cast<unsigned>(env.dst_cpu), env.cpus);
      env.dst_rq = cpu_rq(static_cast<unsigned>(env.new_dst_cpu));
      env.dst_cpu = env.new_dst_cpu;
      env.flags &= ~LBF_DST_PINNED;
      env.loop = 0;
      env.loop_break = sched_nr_migrate_break;
      goto more_balance;
    }
    if (sd_parent && (env.flags & LBF_SOME_PINNED) && env.imbalance > 0) sd_parent->groups->sgc->imbalance = 1;
    if (unlikely(env.flags & LBF_ALL_PINNED)) {
      cpumask_clear_cpu(static_cast<unsigned>(cpu_of(busiest)), cpus);
      if (!cpumask_empty(cpus)) {
        env.loop = 0;
        env.loop_break = sched_nr_migrate_break;
        goto redo;
      }
      goto out_all_pinned;
    }
  }

  if (!ld_moved) {
    if (idle != CPU_NEWLY_IDLE) sd->nr_balance_failed++;
    if (need_active_balance(&env)) {
      spin_lock_irqsave(&busiest->lock, flags);
      // The running task cannot come here: nothing to push.
      if (!cpumask_test_cpu(static_cast<unsigned>(this_cpu), &busiest->curr->cpus_allowed)) {
        spin_unlock_irqrestore(&busiest->lock, flags);
        env.flags |= LBF_ALL_PINNED;
        goto out_one_pinned;
      }
      if (!busiest->active_balance) {
        busiest->active_balance = 1;
        busiest->push_cpu = this_cpu;
        active_balance = true;
      }
      spin_unlock_irqrestore(&busiest->lock, flags);
      if (active_balance)
        (void)stop_one_cpu_nowait(static_cast<unsigned>(cpu_of(busiest)), active_load_balance_cpu_stop, busiest,
                                  &busiest->active_balance_work);
      // The next passes treat cache-hot tasks as movable.
      sd->nr_balance_failed = sd->cache_nice_tries + 1;
    }
  } else {
    sd->nr_balance_failed = 0;
  }
  if (likely(!active_balance)) sd->balance_interval = static_cast<unsigned>(sd->min_interval);
  else if (sd->balance_interval < sd->max_interval) sd->balance_interval *= 2;
  return ld_moved;

out_balanced:
  if (sd_parent && sd_parent->groups->sgc->imbalance) sd_parent->groups->sgc->imbalance = 0;
out_all_pinned:
  sd->nr_balance_failed = 0;
out_one_pinned:
  if (((env.flags & LBF_ALL_PINNED) && sd->balance_interval < MAX_PINNED_INTERVAL) ||
      sd->balance_interval < sd->max_interval)
    sd->balance_interval *= 2;
  return 0;
}

int active_load_balance_cpu_stop(void* data) {
  rq* busiest_rq = static_cast<rq*>(data);
  int busiest_cpu = cpu_of(busiest_rq);
  int target_cpu = busiest_rq->push_cpu;
  rq* target_rq = cpu_rq(static_cast<unsigned>(target_cpu));
  task_struct* p = nullptr;
  spin_lock_irq(&busiest_rq->lock);
  if (busiest_cpu == this_cpu() && busiest_rq->active_balance && busiest_rq->nr_running > 1) {
    BUG_ON(busiest_rq == target_rq);
    rcu_read_lock();
    sched_domain* sd;
    for_each_domain(target_cpu, sd) {
      if ((sd->flags & SD_LOAD_BALANCE) && cpumask_test_cpu(static_cast<unsigned>(busiest_cpu), sched_domain_span(sd)))
        break;
    }
    if (likely(sd)) {
      lb_env env{};
      env.sd = sd;
      env.dst_cpu = target_cpu;
      env.dst_rq = target_rq;
      env.src_cpu = busiest_cpu;
      env.src_rq = busiest_rq;
      env.idle = CPU_IDLE;
      INIT_LIST_HEAD(&env.tasks);
      task_struct *t, *n;
      list_for_each_entry_safe(t, n, &busiest_rq->cfs_tasks, se.group_node) {
        if (!can_migrate_task(t, &env)) continue;
        detach_task(t, &env);
        p = t;
        break;
      }
      if (p) sd->nr_balance_failed = 0;
    }
    rcu_read_unlock();
  }
  busiest_rq->active_balance = 0;
  spin_unlock(&busiest_rq->lock);
  if (p) {
    SpinLockGuard guard(target_rq->lock);
    attach_task(target_rq, p);
  }
  local_irq_enable();
  return 0;
}

int idle_balance(rq* this_rq) {
  unsigned long next_balance = jiffies + HZ;
  int this_cpu = cpu_of(this_rq);
  int pulled_task = 0;
  u64 curr_cost = 0;
  sched_domain* sd;
  this_rq->idle_stamp = this_rq->clock;
  if (this_rq->avg_idle < sysctl_sched_migration_cost || !this_rq->rd->overload) {
    // Too short an idle time to be worth it, or nobody has more than one task.
    rcu_read_lock();
    sd = rcu_dereference(this_rq->sd);
    if (sd) update_next_balance(sd, &next_balance);
    rcu_read_unlock();
  } else {
    spin_unlock(&this_rq->lock);
    update_blocked_averages(this_cpu);
    rcu_read_lock();
    for_each_domain(this_cpu, sd) {
      int continue_balancing = 1;
      if (!(sd->flags & SD_LOAD_BALANCE)) continue;
      if (this_rq->avg_idle < curr_cost + sd->max_newidle_lb_cost) {
        update_next_balance(sd, &next_balance);
        break;
      }
      if (sd->flags & SD_BALANCE_NEWIDLE) {
        u64 t0 = sched_clock_cpu(this_cpu);
        pulled_task = load_balance(this_cpu, this_rq, sd, CPU_NEWLY_IDLE, &continue_balancing);
        u64 domain_cost = sched_clock_cpu(this_cpu) - t0;
        if (domain_cost > sd->max_newidle_lb_cost) sd->max_newidle_lb_cost = domain_cost;
        curr_cost += domain_cost;
      }
      update_next_balance(sd, &next_balance);
      if (pulled_task || this_rq->nr_running > 0) break;
    }
    rcu_read_unlock();
    spin_lock(&this_rq->lock);
    if (curr_cost > this_rq->max_idle_balance_cost) this_rq->max_idle_balance_cost = curr_cost;
    // A task that arrived meanwhile counts as pulled.
    if (this_rq->cfs.h_nr_running && !pulled_task) pulled_task = 1;
  }
  if (time_after(this_rq->next_balance, next_balance)) this_rq->next_balance = next_balance;
  // A task of a higher class arrived: the pick must start again.
  if (this_rq->nr_running != this_rq->cfs.h_nr_running) pulled_task = -1;
  if (pulled_task) this_rq->idle_stamp = 0;
  return pulled_task;
}

void trigger_load_balance(rq* rq) {
  if (READ_ONCE(rq->sd) && time_after_eq(jiffies, rq->next_balance)) raise_softirq(SCHED_SOFTIRQ);
}

void update_group_capacity(sched_domain* sd, int cpu) {
  sched_domain* child = sd->child;
  sched_group* sdg = sd->groups;
  sdg->sgc->next_update = jiffies + get_sd_balance_interval(sd, 0);
  if (!child) {
    update_cpu_capacity(sd, cpu);
    return;
  }
  unsigned long capacity = 0, min_capacity = ~0ul;
  if (child->flags & SD_OVERLAP) {
    int i;
    for_each_cpu(i, sched_group_cpus(sdg)) {
      rq* rq = cpu_rq(static_cast<unsigned>(i));
      capacity += rq->sd ? rq->sd->groups->sgc->capacity : capacity_of(i);
      min_capacity = min_of(capacity, min_capacity);
    }
  } else {
    sched_group* group = child->groups;
    do {
      capacity += group->sgc->capacity;
      min_capacity = min_of(group->sgc->min_capacity, min_capacity);
      group = group->next;
    } while (group != child->groups);
  }
  sdg->sgc->capacity = capacity;
  sdg->sgc->min_capacity = min_capacity;
}

void update_max_interval() { max_load_balance_interval = HZ * num_online_cpus() / 10; }

void init_sched_fair_class() { open_softirq(SCHED_SOFTIRQ, run_rebalance_domains); }

}  // namespace krevo
