// The processor priority map. Writers (one per processor, under its run-queue lock)
// file a processor in its new vector before they take it out of the old one, the mask
// bit before the count on the way in and the count before the bit on the way out, so a
// reader without locks sees a processor whose priority rises in at least one of the
// two vectors and never trusts a count whose bit is not yet set.
#include <krevo/bitops.h>
#include <krevo/kernel.h>
#include <krevo/string.h>

#include "cpupri.h"

namespace krevo {

namespace {

// A task or run-queue priority as a map priority.
int convert_prio(int prio) {
  if (prio == CPUPRI_INVALID) return CPUPRI_INVALID;
  if (prio == MAX_PRIO) return CPUPRI_IDLE;
  if (prio >= MAX_RT_PRIO) return CPUPRI_NORMAL;
  return MAX_RT_PRIO - prio + 1;
}

}  // namespace

int cpupri_init(cpupri* cp) {
  memset(cp, 0, sizeof *cp);
  for (int& pri : cp->cpu_to_pri) pri = CPUPRI_INVALID;
  return 0;
}

void cpupri_cleanup(cpupri*) {}

int cpupri_find(cpupri* cp, task_struct* p, cpumask* lowest_mask) {
  int task_pri = convert_prio(p->prio);
  BUG_ON(task_pri >= CPUPRI_NR_PRIORITIES);
  for (int idx = 0; idx < task_pri; idx++) {
    cpupri_vec* vec = &cp->pri_to_cpu[idx];
    int skip = atomic_read(&vec->count);
    smp_rmb();
    if (!skip) continue;
    if (!cpumask_intersects(&p->cpus_allowed, &vec->mask)) continue;
    if (lowest_mask) {
      cpumask_and(lowest_mask, &p->cpus_allowed, &vec->mask);
      // The vector may have emptied since its count was read.
      if (cpumask_any(lowest_mask) >= nr_cpu_ids) continue;
    }
    return 1;
  }
  return 0;
}

void cpupri_set(cpupri* cp, int cpu, int newpri) {
  int* currpri = &cp->cpu_to_pri[cpu];
  int oldpri = *currpri;
  newpri = convert_prio(newpri);
  BUG_ON(newpri >= CPUPRI_NR_PRIORITIES);
  if (newpri == oldpri) return;
  if (newpri != CPUPRI_INVALID) {
    cpupri_vec* vec = &cp->pri_to_cpu[newpri];
    set_bit(static_cast<unsigned>(cpu), vec->mask.bits);
    smp_mb();
    atomic_inc(&vec->count);
  }
  if (oldpri != CPUPRI_INVALID) {
    cpupri_vec* vec = &cp->pri_to_cpu[oldpri];
    smp_mb();
    atomic_dec(&vec->count);
    smp_mb();
    clear_bit(static_cast<unsigned>(cpu), vec->mask.bits);
  }
  *currpri = newpri;
}

}  // namespace krevo
