// Root domains and scheduling domains: the scheduler's view of the processors, rebuilt
// as they come and go, and the scheduler's hot-plug callbacks.
//
// This build has one topology level: each processor of a partition gets one domain over
// the partition's online processors with a group per processor; a domain over one
// processor is degenerate and removed, so a lone processor has none. Domains, groups and
// root domains are read under RCU-sched by balancing and placement and freed only after
// a grace period.
#include <krevo/cpuhotplug.h>
#include <krevo/errno.h>
#include <krevo/init.h>
#include <krevo/jiffies.h>
#include <krevo/kstrtox.h>
#include <krevo/lock_guard.h>
#include <krevo/printk.h>
#include <krevo/slab.h>
#include <krevo/string.h>

#include "sched.h"

namespace krevo {

root_domain def_root_domain;
DEFINE_MUTEX(sched_domains_mutex);
bool sched_smp_initialized;
cpumask_t cpu_isolated_map;
int default_relax_domain_level = -1;

DEFINE_PER_CPU(sched_domain*, sd_llc);
DEFINE_PER_CPU(int, sd_llc_size);
DEFINE_PER_CPU(int, sd_llc_id);
DEFINE_PER_CPU(sched_domain_shared*, sd_llc_shared);
DEFINE_PER_CPU(sched_domain*, sd_numa);
DEFINE_PER_CPU(sched_domain*, sd_asym);

namespace {

// --- Root domains ------------------------------------------------------------------------

void free_rootdomain(rcu_head* rcu) {
  root_domain* rd = container_of(rcu, root_domain, rcu);
  cpupri_cleanup(&rd->cpupri);
  cpudl_cleanup(&rd->cpudl);
  kfree(rd);
}

}  // namespace

int init_rootdomain(root_domain* rd) {
  memset(rd, 0, sizeof *rd);
  init_dl_bw(&rd->dl_bw);
  if (cpudl_init(&rd->cpudl) != 0) return -ENOMEM;
  if (cpupri_init(&rd->cpupri) != 0) {
    cpudl_cleanup(&rd->cpudl);
    return -ENOMEM;
  }
  return 0;
}

void set_rq_online(rq* rq) {
  if (rq->online) return;
  cpumask_set_cpu(static_cast<unsigned>(rq->cpu), &rq->rd->online);
  rq->online = 1;
  const sched_class* cls;
  for_each_class(cls) {
    if (cls->rq_online) cls->rq_online(rq);
  }
}

void set_rq_offline(rq* rq) {
  if (!rq->online) return;
  const sched_class* cls;
  for_each_class(cls) {
    if (cls->rq_offline) cls->rq_offline(rq);
  }
  cpumask_clear_cpu(static_cast<unsigned>(rq->cpu), &rq->rd->online);
  rq->online = 0;
}

void rq_attach_root(rq* rq, root_domain* rd) {
  root_domain* old_rd = nullptr;
  unsigned cpu = static_cast<unsigned>(rq->cpu);
  {
    SpinLockIrqSave g(rq->lock);
    if (rq->rd) {
      old_rd = rq->rd;
      if (cpumask_test_cpu(cpu, &old_rd->online)) set_rq_offline(rq);
      cpumask_clear_cpu(cpu, &old_rd->span);
      // Another run queue still uses it: not ours to free.
      if (!atomic_dec_and_test(&old_rd->refcount)) old_rd = nullptr;
    }
    atomic_inc(&rd->refcount);
    rq->rd = rd;
    cpumask_set_cpu(cpu, &rd->span);
    if (cpu_active(cpu)) set_rq_online(rq);
  }
  if (old_rd) call_rcu_sched(&old_rd->rcu, free_rootdomain);
}

// --- Building domains ---------------------------------------------------------------------

namespace {

// A topology level and the builder's records for it, one of each per processor: those
// still here when building ends were not taken into use and are freed.
struct sd_data {
  sched_domain* sd[NR_CPUS];
  sched_domain_shared* sds[NR_CPUS];
  sched_group* sg[NR_CPUS];
  sched_group_capacity* sgc[NR_CPUS];
};

constexpr int SDTL_OVERLAP = 0x01;

struct sched_domain_topology_level {
  const cpumask* (*mask)(int cpu);
  int (*sd_flags)();
  int flags;
  int numa_level;
  sd_data data;
};

// The one level of this build: the online processors.
const cpumask* cpu_cpu_mask(int) { return cpu_online_mask; }

sched_domain_topology_level default_topology[] = {
    {cpu_cpu_mask, nullptr, 0, 0, {}},
    {nullptr, nullptr, 0, 0, {}},
};
sched_domain_topology_level* sched_domain_topology = default_topology;
#define for_each_sd_topology(tl) for (tl = sched_domain_topology; tl->mask; tl++)

// The flags a topology level may give its domains.
constexpr int TOPOLOGY_SD_FLAGS =
    SD_SHARE_CPUCAPACITY | SD_SHARE_PKG_RESOURCES | SD_NUMA | SD_ASYM_PACKING | SD_ASYM_CPUCAPACITY | SD_SHARE_POWERDOMAIN;

// The current partition.
cpumask_t* doms_cur;
unsigned ndoms_cur;
sched_domain_attr* dattr_cur;
cpumask_t fallback_doms;
cpumask_t sched_domains_tmpmask;
int sched_domain_level_max;

struct s_data {
  sched_domain* sd[NR_CPUS];  // each processor's lowest domain
  root_domain* rd;
};

enum s_alloc { sa_rootdomain, sa_sd, sa_sd_storage, sa_none };

void destroy_sched_domain(sched_domain* sd) {
  // Groups are shared among the domains of one level: each domain holds a reference to
  // its own.
  if (atomic_dec_and_test(&sd->groups->ref)) {
    kfree(sd->groups->sgc);
    kfree(sd->groups);
  }
  if (sd->shared && atomic_dec_and_test(&sd->shared->ref)) kfree(sd->shared);
  kfree(sd);
}

void destroy_sched_domains_rcu(rcu_head* rcu) {
  sched_domain* sd = container_of(rcu, sched_domain, rcu);
  while (sd) {
    sched_domain* parent = sd->parent;
    destroy_sched_domain(sd);
    sd = parent;
  }
}

void destroy_sched_domains(sched_domain* sd) {
  if (sd) call_rcu_sched(&sd->rcu, destroy_sched_domains_rcu);
}

// A domain that balances nothing: it spans one processor, or it has one group and no
// flag that means anything without groups.
bool sd_degenerate(sched_domain* sd) {
  if (cpumask_weight(sched_domain_span(sd)) == 1) return true;
  if (sd->flags & (SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_FORK | SD_BALANCE_EXEC | SD_SHARE_CPUCAPACITY |
                   SD_ASYM_CPUCAPACITY | SD_SHARE_PKG_RESOURCES | SD_SHARE_POWERDOMAIN)) {
    if (sd->groups != sd->groups->next) return false;
  }
  return !(sd->flags & SD_WAKE_AFFINE);
}

bool sd_parent_degenerate(sched_domain* sd, sched_domain* parent) {
  unsigned long cflags = static_cast<unsigned long>(sd->flags), pflags = static_cast<unsigned long>(parent->flags);
  if (sd_degenerate(parent)) return true;
  if (!cpumask_equal(sched_domain_span(sd), sched_domain_span(parent))) return false;
  if (parent->groups == parent->groups->next) {
    pflags &= ~static_cast<unsigned long>(SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_FORK | SD_BALANCE_EXEC |
                                          SD_ASYM_CPUCAPACITY | SD_SHARE_CPUCAPACITY | SD_SHARE_PKG_RESOURCES |
                                          SD_SHARE_POWERDOMAIN | SD_SERIALIZE | SD_PREFER_SIBLING);
  }
  return !(~cflags & pflags);
}

// The highest domain of cpu with flag, the lowest going up while it holds.
sched_domain* highest_flag_domain(int cpu, int flag) {
  sched_domain *sd, *hsd = nullptr;
  for_each_domain(cpu, sd) {
    if (!(sd->flags & flag)) break;
    hsd = sd;
  }
  return hsd;
}

sched_domain* lowest_flag_domain(int cpu, int flag) {
  sched_domain* sd;
  for_each_domain(cpu, sd) {
    if (sd->flags & flag) break;
  }
  return sd;
}

void update_top_cache_domain(int cpu) {
  unsigned c = static_cast<unsigned>(cpu);
  sched_domain_shared* sds = nullptr;
  int id = cpu, size = 1;
  sched_domain* sd = highest_flag_domain(cpu, SD_SHARE_PKG_RESOURCES);
  if (sd) {
    id = static_cast<int>(cpumask_first(sched_domain_span(sd)));
    size = static_cast<int>(cpumask_weight(sched_domain_span(sd)));
    sds = sd->shared;
  }
  rcu_assign_pointer(per_cpu(sd_llc, c), sd);
  per_cpu(sd_llc_size, c) = size;
  per_cpu(sd_llc_id, c) = id;
  rcu_assign_pointer(per_cpu(sd_llc_shared, c), sds);
  rcu_assign_pointer(per_cpu(sd_numa, c), lowest_flag_domain(cpu, SD_NUMA));
  rcu_assign_pointer(per_cpu(sd_asym, c), highest_flag_domain(cpu, SD_ASYM_PACKING));
}

}  // namespace

void cpu_attach_domain(sched_domain* sd, root_domain* rd, int cpu) {
  rq* rq = cpu_rq(static_cast<unsigned>(cpu));
  // Remove the levels that balance nothing.
  for (sched_domain* tmp = sd; tmp;) {
    sched_domain* parent = tmp->parent;
    if (!parent) break;
    if (sd_parent_degenerate(tmp, parent)) {
      tmp->parent = parent->parent;
      if (parent->parent) parent->parent->child = tmp;
      if (parent->flags & SD_PREFER_SIBLING) tmp->flags |= SD_PREFER_SIBLING;
      destroy_sched_domain(parent);
    } else {
      tmp = tmp->parent;
    }
  }
  if (sd && sd_degenerate(sd)) {
    sched_domain* tmp = sd;
    sd = sd->parent;
    destroy_sched_domain(tmp);
    if (sd) sd->child = nullptr;
  }
  rq_attach_root(rq, rd);
  sched_domain* old = rq->sd;
  rcu_assign_pointer(rq->sd, sd);
  destroy_sched_domains(old);
  update_top_cache_domain(cpu);
}

namespace {

// The group of cpu's domain at this level (the one that heads its child's span); with
// sg given, that group with its capacity, whose reference the claim step sees.
int get_group(int cpu, sd_data* sdd, sched_group** sg) {
  sched_domain* sd = sdd->sd[cpu];
  if (sd->child) cpu = static_cast<int>(cpumask_first(sched_domain_span(sd->child)));
  if (sg) {
    *sg = sdd->sg[cpu];
    (*sg)->sgc = sdd->sgc[cpu];
    atomic_set(&(*sg)->sgc->ref, 1);
  }
  return cpu;
}

// The groups of a domain whose groups do not overlap: a circle in span order, made by
// the first processor of the span and shared by the others.
void build_sched_groups(sched_domain* sd, int cpu) {
  auto* sdd = static_cast<sd_data*>(sd->private_);
  const cpumask* span = sched_domain_span(sd);
  cpumask* covered = &sched_domains_tmpmask;
  (void)get_group(cpu, sdd, &sd->groups);
  atomic_inc(&sd->groups->ref);
  if (static_cast<unsigned>(cpu) != cpumask_first(span)) return;
  cpumask_clear(covered);
  sched_group *first = nullptr, *last = nullptr;
  unsigned i;
  for_each_cpu(i, span) {
    if (cpumask_test_cpu(i, covered)) continue;
    sched_group* sg;
    int group = get_group(static_cast<int>(i), sdd, &sg);
    cpumask_setall(sched_group_mask(sg));
    unsigned j;
    for_each_cpu(j, span) {
      if (get_group(static_cast<int>(j), sdd, nullptr) != group) continue;
      cpumask_set_cpu(j, covered);
      cpumask_set_cpu(j, sched_group_cpus(sg));
    }
    if (!first) first = sg;
    if (last) last->next = sg;
    last = sg;
  }
  last->next = first;
}

void init_sched_groups_capacity(int cpu, sched_domain* sd) {
  sched_group* sg = sd->groups;
  do {
    sg->group_weight = cpumask_weight(sched_group_cpus(sg));
    if (sd->flags & SD_ASYM_PACKING) {
      int max_cpu = -1;
      unsigned c;
      for_each_cpu(c, sched_group_cpus(sg)) {
        if (max_cpu < 0 || arch_asym_cpu_priority(static_cast<int>(c)) > arch_asym_cpu_priority(max_cpu))
          max_cpu = static_cast<int>(c);
      }
      sg->asym_prefer_cpu = max_cpu;
    }
    sg = sg->next;
  } while (sg != sd->groups);
  if (static_cast<unsigned>(cpu) != group_balance_cpu(sg)) return;
  update_group_capacity(sd, cpu);
}

// What a domain took into use stays; the rest of the builder's records are freed.
void claim_allocations(int cpu, sched_domain* sd) {
  auto* sdd = static_cast<sd_data*>(sd->private_);
  WARN_ON_ONCE(sdd->sd[cpu] != sd);
  sdd->sd[cpu] = nullptr;
  if (atomic_read(&sdd->sds[cpu]->ref)) sdd->sds[cpu] = nullptr;
  if (atomic_read(&sdd->sg[cpu]->ref)) sdd->sg[cpu] = nullptr;
  if (atomic_read(&sdd->sgc[cpu]->ref)) sdd->sgc[cpu] = nullptr;
}

void __sdt_free(const cpumask* cpu_map) {
  sched_domain_topology_level* tl;
  for_each_sd_topology(tl) {
    sd_data* sdd = &tl->data;
    unsigned j;
    for_each_cpu(j, cpu_map) {
      kfree(sdd->sd[j]);
      kfree(sdd->sds[j]);
      kfree(sdd->sg[j]);
      kfree(sdd->sgc[j]);
      sdd->sd[j] = nullptr;
      sdd->sds[j] = nullptr;
      sdd->sg[j] = nullptr;
      sdd->sgc[j] = nullptr;
    }
  }
}

int __sdt_alloc(const cpumask* cpu_map) {
  sched_domain_topology_level* tl;
  for_each_sd_topology(tl) {
    sd_data* sdd = &tl->data;
    unsigned j;
    for_each_cpu(j, cpu_map) {
      sdd->sd[j] = static_cast<sched_domain*>(kzalloc(sizeof(sched_domain), GFP_KERNEL));
      sdd->sds[j] = static_cast<sched_domain_shared*>(kzalloc(sizeof(sched_domain_shared), GFP_KERNEL));
      sdd->sg[j] = static_cast<sched_group*>(kzalloc(sizeof(sched_group), GFP_KERNEL));
      sdd->sgc[j] = static_cast<sched_group_capacity*>(kzalloc(sizeof(sched_group_capacity), GFP_KERNEL));
      if (!sdd->sd[j] || !sdd->sds[j] || !sdd->sg[j] || !sdd->sgc[j]) return -ENOMEM;
      sdd->sg[j]->next = sdd->sg[j];
    }
  }
  return 0;
}

void __free_domain_allocs(s_data* d, s_alloc what, const cpumask* cpu_map) {
  switch (what) {
    case sa_rootdomain:
      if (!atomic_read(&d->rd->refcount)) free_rootdomain(&d->rd->rcu);  // never published
      [[fallthrough]];
    case sa_sd:
    case sa_sd_storage:
      __sdt_free(cpu_map);
      [[fallthrough]];
    case sa_none:
      break;
  }
}

s_alloc __visit_domain_allocation_hell(s_data* d, const cpumask* cpu_map) {
  memset(d, 0, sizeof *d);
  if (__sdt_alloc(cpu_map)) return sa_sd_storage;
  d->rd = static_cast<root_domain*>(kzalloc(sizeof(root_domain), GFP_KERNEL));
  if (!d->rd) return sa_sd;
  if (init_rootdomain(d->rd) != 0) {
    kfree(d->rd);
    return sa_sd;
  }
  return sa_rootdomain;
}

void set_domain_attribute(sched_domain* sd, sched_domain_attr* attr) {
  int request;
  if (!attr || attr->relax_domain_level < 0) {
    if (default_relax_domain_level < 0) return;
    request = default_relax_domain_level;
  } else {
    request = attr->relax_domain_level;
  }
  if (request < sd->level) sd->flags &= ~(SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
  else sd->flags |= (SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
}

sched_domain* sd_init(sched_domain_topology_level* tl, const cpumask* cpu_map, sched_domain* child, int cpu) {
  sd_data* sdd = &tl->data;
  sched_domain* sd = sdd->sd[cpu];
  int sd_flags = tl->sd_flags ? tl->sd_flags() : 0;
  if (WARN_ONCE(sd_flags & ~TOPOLOGY_SD_FLAGS, "wrong sd_flags in topology description\n"))
    sd_flags &= TOPOLOGY_SD_FLAGS;
  const cpumask* level_mask = tl->mask(cpu);
  unsigned sd_weight = cpumask_weight(level_mask);
  memset(sd, 0, sizeof *sd);
  sd->min_interval = sd_weight;
  sd->max_interval = 2 * sd_weight;
  sd->busy_factor = 32;
  sd->imbalance_pct = 125;
  sd->flags = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK | SD_WAKE_AFFINE | sd_flags;
  sd->last_balance = jiffies;
  sd->balance_interval = sd_weight;
  sd->next_decay_max_lb_cost = jiffies;
  sd->child = child;
  cpumask_and(sched_domain_span(sd), cpu_map, level_mask);
  if (sd->flags & SD_ASYM_CPUCAPACITY) {
    for (sched_domain* t = sd; t; t = t->child) t->flags |= SD_BALANCE_WAKE;
  }
  if (sd->flags & SD_SHARE_CPUCAPACITY) {
    sd->flags |= SD_PREFER_SIBLING;
    sd->imbalance_pct = 110;
    sd->smt_gain = 1178;
  } else if (sd->flags & SD_SHARE_PKG_RESOURCES) {
    sd->imbalance_pct = 117;
    sd->cache_nice_tries = 1;
    sd->busy_idx = 2;
  } else {
    sd->flags |= SD_PREFER_SIBLING;
    sd->cache_nice_tries = 1;
    sd->busy_idx = 2;
    sd->idle_idx = 1;
  }
  if (sd->flags & SD_SHARE_PKG_RESOURCES) {
    unsigned first = cpumask_first(sched_domain_span(sd));
    sd->shared = sdd->sds[first];
    atomic_inc(&sd->shared->ref);
    atomic_set(&sd->shared->nr_busy_cpus, static_cast<int>(sd_weight));
  }
  sd->private_ = sdd;
  return sd;
}

sched_domain* build_sched_domain(sched_domain_topology_level* tl, const cpumask* cpu_map, sched_domain_attr* attr,
                                 sched_domain* child, int cpu) {
  sched_domain* sd = sd_init(tl, cpu_map, child, cpu);
  if (child) {
    sd->level = child->level + 1;
    if (sd->level > sched_domain_level_max) sched_domain_level_max = sd->level;
    child->parent = sd;
    if (!cpumask_subset(sched_domain_span(child), sched_domain_span(sd))) {
      pr_err("BUG: arch topology borken\n");
      cpumask_or(sched_domain_span(sd), sched_domain_span(sd), sched_domain_span(child));
    }
  }
  set_domain_attribute(sd, attr);
  return sd;
}

}  // namespace

int build_sched_domains(const cpumask* cpu_map, sched_domain_attr* attr) {
  s_data d;
  int ret = -ENOMEM;
  s_alloc alloc_state = __visit_domain_allocation_hell(&d, cpu_map);
  unsigned i;
  if (alloc_state != sa_rootdomain) goto error;

  for_each_cpu(i, cpu_map) {
    sched_domain_topology_level* tl;
    sched_domain* sd = nullptr;
    for_each_sd_topology(tl) {
      sd = build_sched_domain(tl, cpu_map, attr, sd, static_cast<int>(i));
      if (tl == sched_domain_topology) d.sd[i] = sd;
      if ((tl->flags & SDTL_OVERLAP) || sched_feat(FORCE_SD_OVERLAP)) sd->flags |= SD_OVERLAP;
      if (cpumask_equal(cpu_map, sched_domain_span(sd))) break;
    }
  }
  // No level of this build overlaps: every domain's groups are the level's shared ones.
  for_each_cpu(i, cpu_map) {
    for (sched_domain* sd = d.sd[i]; sd; sd = sd->parent) {
      sd->span_weight = cpumask_weight(sched_domain_span(sd));
      build_sched_groups(sd, static_cast<int>(i));
    }
  }
  for (int c = static_cast<int>(nr_cpu_ids) - 1; c >= 0; c--) {
    if (!cpumask_test_cpu(static_cast<unsigned>(c), cpu_map)) continue;
    for (sched_domain* sd = d.sd[c]; sd; sd = sd->parent) {
      claim_allocations(c, sd);
      init_sched_groups_capacity(c, sd);
    }
  }
  rcu_read_lock();
  for_each_cpu(i, cpu_map) {
    rq* rq = cpu_rq(i);
    if (rq->cpu_capacity_orig > READ_ONCE(d.rd->max_cpu_capacity)) WRITE_ONCE(d.rd->max_cpu_capacity, rq->cpu_capacity_orig);
    cpu_attach_domain(d.sd[i], d.rd, static_cast<int>(i));
  }
  rcu_read_unlock();
  ret = 0;
error:
  __free_domain_allocs(&d, alloc_state, cpu_map);
  return ret;
}

cpumask_t* alloc_sched_domains(unsigned ndoms) {
  return static_cast<cpumask_t*>(kcalloc(ndoms, sizeof(cpumask_t), GFP_KERNEL));
}

void free_sched_domains(cpumask_t* doms, unsigned) { kfree(doms); }

int arch_update_cpu_topology() { return 0; }

namespace {

// The processors of a partition: active and not isolated.
void init_sched_domains(const cpumask* cpu_map) {
  (void)arch_update_cpu_topology();
  ndoms_cur = 1;
  doms_cur = alloc_sched_domains(ndoms_cur);
  if (!doms_cur) doms_cur = &fallback_doms;
  cpumask_andnot(doms_cur, cpu_map, &cpu_isolated_map);
  (void)build_sched_domains(doms_cur, nullptr);
}

void detach_destroy_domains(const cpumask* cpu_map) {
  rcu_read_lock();
  unsigned i;
  for_each_cpu(i, cpu_map) cpu_attach_domain(nullptr, &def_root_domain, static_cast<int>(i));
  rcu_read_unlock();
}

// Attribute entries are equal when both are absent or their bytes match, an absent one
// counting as the default.
bool dattrs_equal(sched_domain_attr* cur, unsigned idx_cur, sched_domain_attr* nw, unsigned idx_new) {
  if (!nw && !cur) return true;
  sched_domain_attr tmp = {-1};
  return !memcmp(cur ? cur + idx_cur : &tmp, nw ? nw + idx_new : &tmp, sizeof(sched_domain_attr));
}

}  // namespace

void partition_sched_domains(int ndoms_new, cpumask_t* doms_new, sched_domain_attr* dattr_new) {
  MutexGuard g(sched_domains_mutex);
  int new_topology = arch_update_cpu_topology();
  unsigned n = doms_new ? static_cast<unsigned>(ndoms_new) : 0;
  // Take down the partitions that are not among the new ones.
  for (unsigned i = 0; i < ndoms_cur; i++) {
    bool kept = false;
    for (unsigned j = 0; j < n && !new_topology; j++) {
      if (cpumask_equal(&doms_cur[i], &doms_new[j]) && dattrs_equal(dattr_cur, i, dattr_new, j)) {
        kept = true;
        break;
      }
    }
    if (!kept) detach_destroy_domains(&doms_cur[i]);
  }
  n = ndoms_cur;
  if (!doms_new) {
    // The fallback partition: all of it was taken down above, so all of it is built.
    n = 0;
    doms_new = &fallback_doms;
    cpumask_andnot(&doms_new[0], cpu_active_mask, &cpu_isolated_map);
    WARN_ON_ONCE(dattr_new);
  }
  // Build the new partitions that were not current.
  for (unsigned i = 0; i < static_cast<unsigned>(ndoms_new); i++) {
    bool kept = false;
    for (unsigned j = 0; j < n && !new_topology; j++) {
      if (cpumask_equal(&doms_new[i], &doms_cur[j]) && dattrs_equal(dattr_new, i, dattr_cur, j)) {
        kept = true;
        break;
      }
    }
    if (!kept) (void)build_sched_domains(&doms_new[i], dattr_new ? dattr_new + i : nullptr);
  }
  if (doms_cur != &fallback_doms) free_sched_domains(doms_cur, ndoms_cur);
  kfree(dattr_cur);
  doms_cur = doms_new;
  dattr_cur = dattr_new;
  ndoms_cur = static_cast<unsigned>(ndoms_new);
}

void sched_init_smp() {
  cpumask_t non_isolated_cpus;
  {
    MutexGuard g(sched_domains_mutex);
    init_sched_domains(cpu_active_mask);
    cpumask_andnot(&non_isolated_cpus, cpu_possible_mask, &cpu_isolated_map);
    if (cpumask_empty(&non_isolated_cpus)) cpumask_set_cpu(smp_processor_id(), &non_isolated_cpus);
  }
  if (__set_cpus_allowed_ptr(current, &non_isolated_cpus, false) < 0) BUG();
  sched_smp_initialized = true;
}

int migration_init() {
  rq* rq = this_rq();
  rq->calc_load_update = calc_load_update;
  update_max_interval();
  return 0;
}
early_initcall(migration_init);

// --- Hot-plug ------------------------------------------------------------------------------

void cpuset_update_active_cpus(bool) { partition_sched_domains(1, nullptr, nullptr); }

void cpuset_cpus_allowed_fallback(task_struct* p) { do_set_cpus_allowed(p, cpu_possible_mask); }

namespace {

// Whether the processors active besides cpu cannot carry the admitted deadline bandwidth.
bool dl_cpu_busy(unsigned cpu) {
  rcu_read_lock_sched();
  dl_bw* b = dl_bw_of(cpu);
  bool overflow;
  {
    SpinLockIrqSave g(b->lock);
    overflow = __dl_overflow(b, dl_bw_cpus(cpu), 0, 0);
  }
  rcu_read_unlock_sched();
  return overflow;
}

}  // namespace

int sched_cpu_starting(unsigned cpu) {
  rq* rq = cpu_rq(cpu);
  rq->age_stamp = sched_clock_cpu(static_cast<int>(cpu));
  rq->calc_load_update = calc_load_update;
  update_max_interval();
  return 0;
}

int sched_cpu_activate(unsigned cpu) {
  rq* rq = cpu_rq(cpu);
  set_cpu_active(cpu, true);
  if (sched_smp_initialized) cpuset_update_active_cpus(true);
  {
    SpinLockIrqSave g(rq->lock);
    if (rq->rd) {
      BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
      set_rq_online(rq);
    }
  }
  update_max_interval();
  return 0;
}

int sched_cpu_deactivate(unsigned cpu) {
  set_cpu_active(cpu, false);
  // Every user of the old active mask is gone after this.
  synchronize_sched();
  if (!sched_smp_initialized) return 0;
  if (dl_cpu_busy(cpu)) {
    set_cpu_active(cpu, true);
    return -EBUSY;
  }
  cpuset_update_active_cpus(false);
  return 0;
}

namespace {

// The previous task of the dying processor's picks, whose class puts nothing back.
void put_prev_task_fake(rq*, task_struct*) {}

task_struct fake_task;

// Moves every queued task of the dying processor but its stop task (the caller) away.
void migrate_tasks(rq* dead_rq) {
  rq* rq = dead_rq;
  task_struct* stop = rq->stop;
  rq->stop = nullptr;
  fake_task.prio = MAX_PRIO + 1;
  fake_task.sched_class = &fake_sched_class;
  update_rq_clock(rq);
  for (;;) {
    if (rq->nr_running == 1) break;
    task_struct* next = pick_next_task(rq, &fake_task);
    BUG_ON(!next || next == rq->idle);
    next->sched_class->put_prev_task(rq, next);
    // The lock order is the task's pi_lock first.
    spin_unlock(&rq->lock);
    spin_lock(&next->pi_lock);
    spin_lock(&rq->lock);
    if (WARN_ON(task_rq(next) != rq || !task_on_rq_queued(next))) {
      spin_unlock(&next->pi_lock);
      continue;
    }
    int dest_cpu = select_fallback_rq(dead_rq->cpu, next);
    rq = __migrate_task(rq, next, static_cast<unsigned>(dest_cpu));
    if (rq != dead_rq) {
      spin_unlock(&rq->lock);
      rq = dead_rq;
      spin_lock(&rq->lock);
    }
    spin_unlock(&next->pi_lock);
  }
  rq->stop = stop;
}

}  // namespace

const sched_class fake_sched_class = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, put_prev_task_fake, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

int sched_cpu_dying(unsigned cpu) {
  rq* rq = cpu_rq(cpu);
  sched_ttwu_pending();
  unsigned long flags;
  spin_lock_irqsave(&rq->lock, flags);
  if (rq->rd) {
    BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
    set_rq_offline(rq);
  }
  migrate_tasks(rq);
  BUG_ON(rq->nr_running != 1);
  spin_unlock_irqrestore(&rq->lock, flags);
  long delta = calc_load_fold_active(rq, 1);
  if (delta) __atomic_fetch_add(&calc_load_tasks, delta, __ATOMIC_SEQ_CST);
  update_max_interval();
  return 0;
}

// --- Boot options ------------------------------------------------------------------------

int isolated_cpu_setup(char* str) {
  cpumask_t map;
  if (cpulist_parse(str, &map) < 0) {
    pr_err("sched: Error, all isolcpus= values must be between 0 and %d\n", static_cast<int>(nr_cpu_ids));
    return 0;
  }
  cpumask_copy(&cpu_isolated_map, &map);
  return 1;
}

int setup_relax_domain_level(char* str) {
  int level;
  if (kstrtoint(str, 0, &level)) pr_warn("Unable to set relax_domain_level\n");
  else default_relax_domain_level = level;
  return 1;
}

}  // namespace krevo
