// Per-entity load tracking: every fair entity and fair queue keeps decayed sums of its
// weighted runnable time and of its running time. Time is cut into periods of 1024
// units of 1024 ns; a past period counts y times the one after it, with y^32 = 1/2. A
// queue's record is the sum of its entities' records, decayed the same way; an entity
// that leaves without the queue's lock posts its share to two atomic counters that the
// queue's owner subtracts at its next update.
//
// long is 32 bits here: a weight times a number of units is always formed in 64 bits.
#include "sched.h"

namespace krevo {

// y^n as a fraction of 2^32, n = 0 to 31.
const u32 runnable_avg_yN_inv[32] = {
    4294967295u, 4202935002u, 4112874772u, 4024744346u, 3938502374u, 3854108390u, 3771522795u, 3690706838u,
    3611622601u, 3534232977u, 3458501652u, 3384393093u, 3311872528u, 3240905929u, 3171459998u, 3103502150u,
    3037000499u, 2971923841u, 2908241641u, 2845924020u, 2784941737u, 2725266178u, 2666869343u, 2609723833u,
    2553802832u, 2499080104u, 2445529971u, 2393127306u, 2341847523u, 2291666560u, 2242560871u, 2194507416u,
};

// The contribution of n whole periods, n = 0 to 32: the sum of 1024 y^i for i = 1 to n.
const u32 runnable_avg_yN_sum[33] = {
    0,     1002,  1982,  2941,  3880,  4798,  5697,  6576,  7437,  8279,  9103,
    9909,  10698, 11470, 12226, 12966, 13690, 14398, 15091, 15769, 16433, 17082,
    17718, 18340, 18949, 19545, 20128, 20698, 21256, 21802, 22336, 22859, 23371,
};

// The contribution of 32 k whole periods: each entry the one before halved plus 23371.
const u32 __accumulated_sum_N32[12] = {
    0, 23371, 35056, 40899, 43820, 45281, 46011, 46376, 46559, 46650, 46696, 46719,
};

namespace {

// The 96-bit product of a 64-bit and a 32-bit value, shifted right by 32.
u64 mul_u64_u32_shr32(u64 a, u32 mul) {
  return (a >> 32) * mul + (((a & 0xFFFFFFFFull) * mul) >> 32);
}

// A field less v, or 0 where the unsigned difference would wrap.
template <typename T>
void sub_positive(T* field, T v) {
  T old = *field;
  T res = old - v;
  *field = res > old ? 0 : res;
}

inline cfs_rq* cfs_rq_of(sched_entity* se) { return &task_rq(task_of(se))->cfs; }
inline rq* rq_of(cfs_rq* cfs) { return container_of(cfs, rq, cfs); }

// The queue's last update time as a reader without the lock sees it.
u64 cfs_rq_last_update_time(cfs_rq* cfs) {
  u64 copy, last;
  do {
    copy = READ_ONCE(cfs->load_last_update_time_copy);
    smp_rmb();
    last = READ_ONCE(cfs->avg.last_update_time);
  } while (last != copy);
  return last;
}

}  // namespace

u64 decay_load(u64 val, u64 n) {
  if (!n) return val;
  if (n > LOAD_AVG_PERIOD * 63) return 0;
  u32 local_n = static_cast<u32>(n);
  if (local_n >= LOAD_AVG_PERIOD) {
    val >>= local_n / LOAD_AVG_PERIOD;
    local_n %= LOAD_AVG_PERIOD;
  }
  return mul_u64_u32_shr32(val, runnable_avg_yN_inv[local_n]);
}

u32 __compute_runnable_contrib(u64 n) {
  if (n <= LOAD_AVG_PERIOD) return runnable_avg_yN_sum[n];
  if (n >= LOAD_AVG_MAX_N) return LOAD_AVG_MAX;
  u32 contrib = __accumulated_sum_N32[n / LOAD_AVG_PERIOD];
  u32 rest = static_cast<u32>(n % LOAD_AVG_PERIOD);
  return static_cast<u32>(decay_load(contrib, rest)) + runnable_avg_yN_sum[rest];
}

bool __update_load_avg(u64 now, int, sched_avg* sa, unsigned long weight, int running, cfs_rq* cfs) {
  u64 delta = now - sa->last_update_time;
  if (static_cast<s64>(delta) < 0) {
    sa->last_update_time = now;
    return false;
  }
  delta >>= 10;  // units of 1024 ns
  if (!delta) return false;
  sa->last_update_time = now;

  bool decayed = false;
  if (delta + sa->period_contrib >= 1024) {
    decayed = true;
    u32 fill = 1024 - sa->period_contrib;  // completes the current period
    sa->period_contrib = 0;
    if (weight) {
      sa->load_sum += static_cast<u64>(weight) * fill;
      if (cfs) cfs->runnable_load_sum += static_cast<u64>(weight) * fill;
    }
    if (running) sa->util_sum += fill * static_cast<u32>(SCHED_CAPACITY_SCALE);
    delta -= fill;
    u64 periods = delta / 1024;
    delta %= 1024;
    sa->load_sum = decay_load(sa->load_sum, periods + 1);
    if (cfs) cfs->runnable_load_sum = decay_load(cfs->runnable_load_sum, periods + 1);
    sa->util_sum = static_cast<u32>(decay_load(sa->util_sum, periods + 1));
    u32 contrib = __compute_runnable_contrib(periods);
    if (weight) {
      sa->load_sum += static_cast<u64>(weight) * contrib;
      if (cfs) cfs->runnable_load_sum += static_cast<u64>(weight) * contrib;
    }
    if (running) sa->util_sum += contrib * static_cast<u32>(SCHED_CAPACITY_SCALE);
  }
  // What is left of the period begun.
  u32 rest = static_cast<u32>(delta);
  if (weight) {
    sa->load_sum += static_cast<u64>(weight) * rest;
    if (cfs) cfs->runnable_load_sum += static_cast<u64>(weight) * rest;
  }
  if (running) sa->util_sum += rest * static_cast<u32>(SCHED_CAPACITY_SCALE);
  sa->period_contrib += rest;

  if (decayed) {
    sa->load_avg = static_cast<unsigned long>(sa->load_sum / LOAD_AVG_MAX);
    if (cfs) cfs->runnable_load_avg = static_cast<unsigned long>(cfs->runnable_load_sum / LOAD_AVG_MAX);
    sa->util_avg = sa->util_sum / LOAD_AVG_MAX;
  }
  return decayed;
}

void update_cfs_rq_load_avg(u64 now, cfs_rq* cfs) {
  sched_avg* sa = &cfs->avg;
  if (cfs->removed_load_avg.load(mo::relaxed)) {
    unsigned long r = static_cast<unsigned long>(cfs->removed_load_avg.exchange(0));
    sub_positive(&sa->load_avg, r);
    sub_positive(&sa->load_sum, static_cast<u64>(r) * LOAD_AVG_MAX);
  }
  if (cfs->removed_util_avg.load(mo::relaxed)) {
    unsigned long r = static_cast<unsigned long>(cfs->removed_util_avg.exchange(0));
    sub_positive(&sa->util_avg, r);
    sub_positive(&sa->util_sum, static_cast<u32>(r * LOAD_AVG_MAX));
  }
  (void)__update_load_avg(now, cpu_of(rq_of(cfs)), sa, cfs->load.weight, cfs->curr != nullptr, cfs);
  smp_wmb();
  WRITE_ONCE(cfs->load_last_update_time_copy, sa->last_update_time);
}

void update_load_avg(sched_entity* se, bool skip_entity) {
  cfs_rq* cfs = cfs_rq_of(se);
  rq* rq = rq_of(cfs);
  u64 now = rq->clock_task;
  if (se->avg.last_update_time && !skip_entity)
    (void)__update_load_avg(now, cpu_of(rq), &se->avg, se->on_rq * se->load.weight, cfs->curr == se, nullptr);
  update_cfs_rq_load_avg(now, cfs);
}

void attach_entity_load_avg(cfs_rq* cfs, sched_entity* se) {
  se->avg.last_update_time = cfs->avg.last_update_time;
  cfs->avg.load_avg += se->avg.load_avg;
  cfs->avg.load_sum += se->avg.load_sum;
  cfs->avg.util_avg += se->avg.util_avg;
  cfs->avg.util_sum += se->avg.util_sum;
}

void detach_entity_load_avg(cfs_rq* cfs, sched_entity* se) {
  sub_positive(&cfs->avg.load_avg, se->avg.load_avg);
  sub_positive(&cfs->avg.load_sum, se->avg.load_sum);
  sub_positive(&cfs->avg.util_avg, se->avg.util_avg);
  sub_positive(&cfs->avg.util_sum, se->avg.util_sum);
}

void enqueue_entity_load_avg(cfs_rq* cfs, sched_entity* se) {
  bool migrated = !se->avg.last_update_time;
  update_load_avg(se, false);
  cfs->runnable_load_avg += se->avg.load_avg;
  cfs->runnable_load_sum += se->avg.load_sum;
  if (migrated) attach_entity_load_avg(cfs, se);
}

void dequeue_entity_load_avg(cfs_rq* cfs, sched_entity* se) {
  update_load_avg(se, false);
  long avg = static_cast<long>(cfs->runnable_load_avg) - static_cast<long>(se->avg.load_avg);
  cfs->runnable_load_avg = avg > 0 ? static_cast<unsigned long>(avg) : 0;
  s64 sum = static_cast<s64>(cfs->runnable_load_sum) - static_cast<s64>(se->avg.load_sum);
  cfs->runnable_load_sum = sum > 0 ? static_cast<u64>(sum) : 0;
}

void attach_entity_cfs_rq(sched_entity* se) {
  cfs_rq* cfs = cfs_rq_of(se);
  update_load_avg(se, !sched_feat(ATTACH_AGE_LOAD));
  attach_entity_load_avg(cfs, se);
}

void detach_entity_cfs_rq(sched_entity* se) {
  cfs_rq* cfs = cfs_rq_of(se);
  update_load_avg(se, false);
  detach_entity_load_avg(cfs, se);
}

void init_entity_runnable_average(sched_entity* se) {
  sched_avg* sa = &se->avg;
  sa->last_update_time = 0;
  // A new task starts with a full load: its first period as if it had begun already.
  sa->period_contrib = 1023;
  sa->load_avg = se->load.weight;
  sa->load_sum = static_cast<u64>(sa->load_avg) * LOAD_AVG_MAX;
  sa->util_avg = 0;
  sa->util_sum = 0;
}

void post_init_entity_util_avg(sched_entity* se) {
  cfs_rq* cfs = cfs_rq_of(se);
  sched_avg* sa = &se->avg;
  // Half the capacity the queue has left, at most.
  long cap = (static_cast<long>(SCHED_CAPACITY_SCALE) - static_cast<long>(cfs->avg.util_avg)) / 2;
  if (cap > 0) {
    if (cfs->avg.util_avg != 0) {
      sa->util_avg = cfs->avg.util_avg * se->load.weight / (cfs->avg.load_avg + 1);
      if (sa->util_avg > static_cast<unsigned long>(cap)) sa->util_avg = static_cast<unsigned long>(cap);
    } else {
      sa->util_avg = static_cast<unsigned long>(cap);
    }
    sa->util_sum = static_cast<u32>(sa->util_avg * LOAD_AVG_MAX);
  }
  task_struct* p = task_of(se);
  if (p->sched_class != &fair_sched_class) {
    // Not attached: a class change attaches it later, aged from now.
    se->avg.last_update_time = rq_of(cfs)->clock_task;
    return;
  }
  attach_entity_cfs_rq(se);
}

void sync_entity_load_avg(sched_entity* se) {
  cfs_rq* cfs = cfs_rq_of(se);
  u64 last = cfs_rq_last_update_time(cfs);
  (void)__update_load_avg(last, cpu_of(rq_of(cfs)), &se->avg, 0, 0, nullptr);
}

void remove_entity_load_avg(sched_entity* se) {
  cfs_rq* cfs = cfs_rq_of(se);
  sync_entity_load_avg(se);
  cfs->removed_load_avg.fetch_add(static_cast<long>(se->avg.load_avg));
  cfs->removed_util_avg.fetch_add(static_cast<long>(se->avg.util_avg));
}

void update_blocked_averages(int cpu) {
  rq* rq = cpu_rq(static_cast<unsigned>(cpu));
  SpinLockIrqSave guard(rq->lock);
  update_rq_clock(rq);
  update_cfs_rq_load_avg(rq->clock_task, &rq->cfs);
}

void cpu_load_update_active(rq* rq) {
  unsigned long load = weighted_cpuload(rq);
  rq->nr_load_updates++;
  rq->cpu_load[0] = load;
  for (unsigned i = 1, scale = 2; i < 5; i++, scale += scale) {
    unsigned long old_load = rq->cpu_load[i];
    unsigned long new_load = load;
    // A rising load rounds up, so that the index reaches it.
    if (new_load > old_load) new_load += scale - 1;
    rq->cpu_load[i] = (old_load * (scale - 1) + new_load) >> i;
  }
  sched_avg_update(rq);
}

unsigned long source_load(int cpu, int type) {
  rq* rq = cpu_rq(static_cast<unsigned>(cpu));
  unsigned long total = weighted_cpuload(rq);
  if (type == 0 || !sched_feat(LB_BIAS)) return total;
  unsigned long idx = rq->cpu_load[type - 1];
  return idx < total ? idx : total;
}

unsigned long target_load(int cpu, int type) {
  rq* rq = cpu_rq(static_cast<unsigned>(cpu));
  unsigned long total = weighted_cpuload(rq);
  if (type == 0 || !sched_feat(LB_BIAS)) return total;
  unsigned long idx = rq->cpu_load[type - 1];
  return idx > total ? idx : total;
}

unsigned long cpu_avg_load_per_task(int cpu) {
  rq* rq = cpu_rq(static_cast<unsigned>(cpu));
  unsigned long nr = READ_ONCE(rq->cfs.h_nr_running);
  return nr ? weighted_cpuload(rq) / nr : 0;
}

unsigned long cpu_util(int cpu) {
  rq* rq = cpu_rq(static_cast<unsigned>(cpu));
  unsigned long util = rq->cfs.avg.util_avg;
  return util < rq->cpu_capacity_orig ? util : rq->cpu_capacity_orig;
}

}  // namespace krevo
