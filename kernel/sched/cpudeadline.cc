// The deadline heap: a max-heap by earliest deadline over the processors with deadline
// tasks, position 0 the latest, in an array whose element c also holds processor c's
// heap position. Writers serialise on the heap's lock; cpudl_find reads without it and
// its callers check every answer again under run-queue locks.
#include <krevo/bitops.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/string.h>

#include "cpudeadline.h"

namespace krevo {

namespace {

constexpr int parent(int i) { return (i - 1) >> 1; }
constexpr int left_child(int i) { return (i << 1) + 1; }
constexpr int right_child(int i) { return (i << 1) + 2; }

void heapify_down(cpudl* cp, int idx) {
  int orig_cpu = cp->elements[idx].cpu;
  u64 orig_dl = cp->elements[idx].dl;
  if (left_child(idx) >= cp->size) return;
  for (;;) {
    int l = left_child(idx), r = right_child(idx), largest = idx;
    u64 largest_dl = orig_dl;
    if (l < cp->size && dl_time_before(orig_dl, cp->elements[l].dl)) {
      largest = l;
      largest_dl = cp->elements[l].dl;
    }
    if (r < cp->size && dl_time_before(largest_dl, cp->elements[r].dl)) largest = r;
    if (largest == idx) break;
    cp->elements[idx].cpu = cp->elements[largest].cpu;
    cp->elements[idx].dl = cp->elements[largest].dl;
    cp->elements[cp->elements[idx].cpu].idx = idx;
    idx = largest;
  }
  cp->elements[idx].cpu = orig_cpu;
  cp->elements[idx].dl = orig_dl;
  cp->elements[orig_cpu].idx = idx;
}

// An element equal to its parent moves above it.
void heapify_up(cpudl* cp, int idx) {
  if (idx == 0) return;
  int orig_cpu = cp->elements[idx].cpu;
  u64 orig_dl = cp->elements[idx].dl;
  do {
    int p = parent(idx);
    if (dl_time_before(orig_dl, cp->elements[p].dl)) break;
    cp->elements[idx].cpu = cp->elements[p].cpu;
    cp->elements[idx].dl = cp->elements[p].dl;
    cp->elements[cp->elements[idx].cpu].idx = idx;
    idx = p;
  } while (idx != 0);
  cp->elements[idx].cpu = orig_cpu;
  cp->elements[idx].dl = orig_dl;
  cp->elements[orig_cpu].idx = idx;
}

void heapify(cpudl* cp, int idx) {
  if (idx > 0 && dl_time_before(cp->elements[parent(idx)].dl, cp->elements[idx].dl)) heapify_up(cp, idx);
  else heapify_down(cp, idx);
}

}  // namespace

int cpudl_init(cpudl* cp) {
  memset(cp, 0, sizeof *cp);
  spin_lock_init(&cp->lock);
  for (cpudl_item& e : cp->elements) e.idx = IDX_INVALID;
  return 0;
}

void cpudl_cleanup(cpudl*) {}

int cpudl_find(cpudl* cp, task_struct* p, cpumask* later_mask) {
  int best_cpu = -1;
  const sched_dl_entity* dl_se = &p->dl;
  if (later_mask && cpumask_and(later_mask, &cp->free_cpus, &p->cpus_allowed)) {
    best_cpu = static_cast<int>(cpumask_any(later_mask));
  } else {
    int top = READ_ONCE(cp->elements[0].cpu);
    if (cpumask_test_cpu(static_cast<unsigned>(top), &p->cpus_allowed) &&
        dl_time_before(dl_se->deadline, READ_ONCE(cp->elements[0].dl))) {
      best_cpu = top;
      if (later_mask) cpumask_set_cpu(static_cast<unsigned>(best_cpu), later_mask);
    }
  }
  if (best_cpu != -1) WARN_ON(!cpu_present(static_cast<unsigned>(best_cpu)));
  return best_cpu;
}

void cpudl_clear(cpudl* cp, int cpu) {
  WARN_ON(!cpu_present(static_cast<unsigned>(cpu)));
  SpinLockIrqSave g(cp->lock);
  int old_idx = cp->elements[cpu].idx;
  if (old_idx == IDX_INVALID) return;  // no deadline task here (a processor going away)
  int new_cpu = cp->elements[cp->size - 1].cpu;
  cp->elements[old_idx].dl = cp->elements[cp->size - 1].dl;
  cp->elements[old_idx].cpu = new_cpu;
  cp->size--;
  cp->elements[new_cpu].idx = old_idx;
  cp->elements[cpu].idx = IDX_INVALID;
  if (old_idx < cp->size) heapify(cp, old_idx);
  cpumask_set_cpu(static_cast<unsigned>(cpu), &cp->free_cpus);
}

void cpudl_set(cpudl* cp, int cpu, u64 dl) {
  WARN_ON(!cpu_present(static_cast<unsigned>(cpu)));
  SpinLockIrqSave g(cp->lock);
  int old_idx = cp->elements[cpu].idx;
  if (old_idx == IDX_INVALID) {
    int new_idx = cp->size++;
    cp->elements[new_idx].dl = dl;
    cp->elements[new_idx].cpu = cpu;
    cp->elements[cpu].idx = new_idx;
    heapify_up(cp, new_idx);
    cpumask_clear_cpu(static_cast<unsigned>(cpu), &cp->free_cpus);
  } else {
    cp->elements[old_idx].dl = dl;
    heapify(cp, old_idx);
  }
}

void cpudl_set_freecpu(cpudl* cp, int cpu) { set_bit(static_cast<unsigned>(cpu), cp->free_cpus.bits); }
void cpudl_clear_freecpu(cpudl* cp, int cpu) { clear_bit(static_cast<unsigned>(cpu), cp->free_cpus.bits); }

}  // namespace krevo
