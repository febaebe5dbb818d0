// The root domain's lock-free placement aids: the real-time priority map (where does
// less urgent work run than a task's) and the deadline heap (which processor has the
// latest earliest deadline, which have none).
#include <gtest/gtest.h>

#include "sched_support.h"

namespace {

using namespace sched_test;

// One processor filed at each given run-queue priority; which a task of each priority
// may go to, and the least urgent candidates.
KERNEL_TEST(CpuPri, FindsProcessorsRunningLessUrgentWork) {
  static krevo::cpupri cp;
  ASSERT_EQ(krevo::cpupri_init(&cp), 0);
  for (int cpu = 0; cpu < 2; cpu++) EXPECT_EQ(cp.cpu_to_pri[cpu], krevo::CPUPRI_INVALID);
  krevo::task_struct p{};
  p.cpus_allowed.bits[0] = 3;
  struct Case {
    int rq_prio[2];   // the two processors' most urgent queued priority (-1: out of the map)
    int task_prio;
    int found;
    unsigned long lowest;  // the candidates
  };
  static const Case cases[] = {
      {{50, 100}, 0, 1, 2},     // fair work beats a real-time level: the least urgent first
      {{50, 99}, 0, 1, 2},      // 99 is the least urgent level
      {{50, 99}, 60, 1, 2},     // only the processor running 99
      {{50, 99}, 99, 0, 0},     // priority 99 only goes where fair or idle work runs
      {{1, 1}, 0, 1, 3},        // both at one level
      {{1, 1}, 1, 0, 0},        // equal urgency is no candidate
      {{100, 140}, 99, 1, 2},   // idle before fair
      {{100, 100}, 99, 1, 3},
      {{100, 100}, 120, 0, 0},  // a fair task finds no fair processor
      {{100, 140}, 120, 1, 2},  // ... but an idle one
      {{140, 140}, 140, 0, 0},  // an idle-priority task finds nothing
      {{-1, -1}, 0, 0, 0},      // processors out of the map are never found
      {{-1, 140}, 0, 1, 2},
  };
  for (const Case& c : cases) {
    for (int cpu = 0; cpu < 2; cpu++) krevo::cpupri_set(&cp, cpu, c.rq_prio[cpu]);
    p.prio = c.task_prio;
    krevo::cpumask_t lowest{};
    int found = krevo::cpupri_find(&cp, &p, &lowest);
    EXPECT_EQ(found, c.found) << c.rq_prio[0] << "," << c.rq_prio[1] << " for " << c.task_prio;
    if (found) {
      EXPECT_EQ(lowest.bits[0], c.lowest) << c.rq_prio[0] << "," << c.rq_prio[1] << " for " << c.task_prio;
    }
    EXPECT_EQ(krevo::cpupri_find(&cp, &p, nullptr), c.found) << "without a mask";
  }
  // The allowed processors limit the candidates.
  krevo::cpupri_set(&cp, 0, 140);
  krevo::cpupri_set(&cp, 1, 100);
  p.prio = 10;
  p.cpus_allowed.bits[0] = 2;
  krevo::cpumask_t lowest{};
  EXPECT_EQ(krevo::cpupri_find(&cp, &p, &lowest), 1);
  EXPECT_EQ(lowest.bits[0], 2ul);
  // Every vector's count matches its mask; setting the same priority twice changes nothing.
  krevo::cpupri_set(&cp, 1, 100);
  for (int pri = 0; pri < krevo::CPUPRI_NR_PRIORITIES; pri++) {
    const krevo::cpupri_vec& v = cp.pri_to_cpu[pri];
    EXPECT_EQ(krevo::atomic_read(&v.count), __builtin_popcountl(v.mask.bits[0])) << pri;
  }
  EXPECT_EQ(krevo::atomic_read(&cp.pri_to_cpu[krevo::CPUPRI_NORMAL].count), 1);
  EXPECT_EQ(cp.cpu_to_pri[0], krevo::CPUPRI_IDLE);
  EXPECT_EQ(cp.cpu_to_pri[1], krevo::CPUPRI_NORMAL);
  krevo::cpupri_cleanup(&cp);
}

struct VirtualBoard {
  krevo_test::KernelEnv e{virtual_board()};
  krevo_test::KernelEnv& env() { return e; }
};

KERNEL_TEST_ON(VirtualBoard, CpuDl, HeapOfLatestDeadlinesAndTheFreeSet) {
  boot_scheduler(env, 2);
  static krevo::cpudl cp;
  ASSERT_EQ(krevo::cpudl_init(&cp), 0);
  krevo::cpudl_set_freecpu(&cp, 0);
  krevo::cpudl_set_freecpu(&cp, 1);
  krevo::task_struct p{};
  p.cpus_allowed.bits[0] = 3;
  krevo::cpumask_t later{};
  p.dl.deadline = 500;
  EXPECT_EQ(krevo::cpudl_find(&cp, &p, &later), 0) << "a free processor first";
  EXPECT_EQ(later.bits[0], 3ul);

  krevo::cpudl_set(&cp, 0, 100);
  krevo::cpudl_set(&cp, 1, 200);
  EXPECT_EQ(cp.size, 2);
  EXPECT_EQ(cp.free_cpus.bits[0], 0ul);
  EXPECT_EQ(cp.elements[0].cpu, 1) << "the latest deadline on top";
  EXPECT_EQ(cp.elements[1].idx, 0);
  EXPECT_EQ(cp.elements[0].idx, 1);
  static const struct {
    std::uint64_t deadline;
    int best;
  } finds[] = {{150, 1}, {199, 1}, {200, -1}, {250, -1}};
  for (const auto& f : finds) {
    p.dl.deadline = f.deadline;
    later = {};
    EXPECT_EQ(krevo::cpudl_find(&cp, &p, &later), f.best) << f.deadline;
    EXPECT_EQ(later.bits[0], f.best < 0 ? 0ul : 1ul << f.best);
    EXPECT_EQ(krevo::cpudl_find(&cp, &p, nullptr), f.best) << "without a mask";
  }
  p.dl.deadline = 150;
  p.cpus_allowed.bits[0] = 1;
  EXPECT_EQ(krevo::cpudl_find(&cp, &p, nullptr), -1) << "the top processor is not allowed";
  p.cpus_allowed.bits[0] = 3;

  // Updates: a later deadline rises, an earlier one sinks; an inserted one equal to its
  // parent rises above it.
  krevo::cpudl_set(&cp, 0, 300);
  EXPECT_EQ(cp.elements[0].cpu, 0);
  EXPECT_EQ(cp.elements[0].dl, 300u);
  krevo::cpudl_set(&cp, 0, 50);
  EXPECT_EQ(cp.elements[0].cpu, 1);
  krevo::cpudl_set(&cp, 0, 200);
  EXPECT_EQ(cp.elements[0].cpu, 1) << "an update equal to its parent stays below it";
  krevo::cpudl_clear(&cp, 1);
  krevo::cpudl_set(&cp, 1, 200);
  EXPECT_EQ(cp.elements[0].cpu, 1) << "an insertion equal to its parent moves above";
  // The deadlines compare by signed difference: one past the wrap is later.
  krevo::cpudl_set(&cp, 1, 5);
  krevo::cpudl_set(&cp, 0, ~0ull - 5);
  EXPECT_EQ(cp.elements[0].cpu, 1) << "5 comes after 2^64 - 6";
  EXPECT_TRUE(krevo::dl_time_before(~0ull - 5, 5));
  EXPECT_FALSE(krevo::dl_time_before(5, 5));

  krevo::cpudl_clear(&cp, 1);
  EXPECT_EQ(cp.size, 1);
  EXPECT_EQ(cp.elements[0].cpu, 0);
  EXPECT_EQ(cp.elements[0].idx, 0);
  EXPECT_EQ(cp.elements[1].idx, krevo::IDX_INVALID);
  EXPECT_EQ(cp.free_cpus.bits[0], 2ul);
  krevo::cpudl_clear(&cp, 1);  // nothing there: no change
  EXPECT_EQ(cp.size, 1);
  krevo::cpudl_clear(&cp, 0);
  EXPECT_EQ(cp.size, 0);
  EXPECT_EQ(cp.free_cpus.bits[0], 3ul);
  krevo::cpudl_clear_freecpu(&cp, 1);
  EXPECT_EQ(cp.free_cpus.bits[0], 1ul);
  krevo::cpudl_cleanup(&cp);
}

}  // namespace
