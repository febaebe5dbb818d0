// Root and scheduling domains: the one level over the active processors, degenerate
// removal, the partition rebuilt only where it changed, the boot options, and the four
// scheduler hot-plug steps run in the order processor hot-plug runs them.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "sched_support.h"

namespace {

using namespace sched_test;

struct VirtualBoard {
  krevo_test::KernelEnv e{virtual_board()};
  krevo_test::KernelEnv& env() { return e; }
};

void expect_base_domain(unsigned cpu, int flags) {
  krevo::sched_domain* sd = krevo::cpu_rq(cpu)->sd;
  ASSERT_NE(sd, nullptr) << "cpu " << cpu;
  EXPECT_EQ(sd->flags, flags);
  EXPECT_EQ(sd->span_weight, 2u);
  EXPECT_EQ(sd->span.bits[0], 3ul);
  EXPECT_EQ(sd->min_interval, 2ul);
  EXPECT_EQ(sd->max_interval, 4ul);
  EXPECT_EQ(sd->balance_interval, 2u);
  EXPECT_EQ(sd->busy_factor, 32u);
  EXPECT_EQ(sd->imbalance_pct, 125u);
  EXPECT_EQ(sd->cache_nice_tries, 1u);
  EXPECT_EQ(sd->busy_idx, 2u);
  EXPECT_EQ(sd->idle_idx, 1u);
  EXPECT_EQ(sd->newidle_idx + sd->wake_idx + sd->forkexec_idx + sd->smt_gain, 0u);
  EXPECT_EQ(sd->level, 0);
  EXPECT_EQ(sd->parent, nullptr);
  EXPECT_EQ(sd->child, nullptr);
  EXPECT_EQ(sd->shared, nullptr) << "no level shares package resources";
  // A group per processor, in span order from this processor's own, in a circle.
  krevo::sched_group* sg = sd->groups;
  EXPECT_EQ(sg->cpumask.bits[0], 1ul << cpu);
  EXPECT_EQ(sg->next->cpumask.bits[0], 1ul << (1 - cpu));
  EXPECT_EQ(sg->next->next, sg);
  EXPECT_EQ(sg->group_weight, 1u);
  EXPECT_EQ(sg->sgc->capacity, 1024ul);
  EXPECT_EQ(per_cpu(krevo::sd_llc_size, cpu), 1);
  EXPECT_EQ(per_cpu(krevo::sd_llc_id, cpu), static_cast<int>(cpu));
  EXPECT_EQ(per_cpu(krevo::sd_llc, cpu), nullptr);
}

KERNEL_TEST_ON(VirtualBoard, Domains, OneLevelOverBothProcessorsAndPartitionChanges) {
  boot_scheduler(env, 2);
  (void)init_smp();
  for (unsigned cpu = 0; cpu < 2; cpu++) expect_base_domain(cpu, 0x102f);
  krevo::root_domain* rd = krevo::cpu_rq(0)->rd;
  EXPECT_NE(rd, &krevo::def_root_domain);
  EXPECT_EQ(krevo::cpu_rq(1)->rd, rd);
  EXPECT_EQ(rd->span.bits[0], 3ul);
  EXPECT_EQ(rd->online.bits[0], 3ul);
  EXPECT_EQ(krevo::atomic_read(&rd->refcount), 2);
  EXPECT_EQ(rd->max_cpu_capacity, 1024ul);
  EXPECT_EQ(krevo::def_root_domain.span.bits[0], 0ul) << "both run queues left the default one";
  for (unsigned cpu = 0; cpu < 2; cpu++) EXPECT_EQ(krevo::cpu_rq(cpu)->online, 1);

  // The same single mask without attributes: nothing is rebuilt.
  krevo::sched_domain* sd0 = krevo::cpu_rq(0)->sd;
  krevo::cpumask_t* same = krevo::alloc_sched_domains(1);
  ASSERT_NE(same, nullptr);
  krevo::cpumask_copy(&same[0], krevo::cpu_active_mask);
  krevo::partition_sched_domains(1, same, nullptr);
  EXPECT_EQ(krevo::cpu_rq(0)->sd, sd0);
  EXPECT_EQ(krevo::cpu_rq(0)->rd, rd);
  // The default partition (no masks given) is built anew.
  krevo::partition_sched_domains(1, nullptr, nullptr);
  EXPECT_NE(krevo::cpu_rq(0)->rd, rd);
  expect_base_domain(0, 0x102f);
  rd = krevo::cpu_rq(0)->rd;

  // A relax level of 0 turns wake-up balancing on; the default (-1) leaves it off.
  krevo::cpumask_t* doms = krevo::alloc_sched_domains(1);
  ASSERT_NE(doms, nullptr);
  krevo::cpumask_copy(&doms[0], krevo::cpu_active_mask);
  auto* attr = static_cast<krevo::sched_domain_attr*>(krevo::kmalloc(sizeof(krevo::sched_domain_attr), krevo::GFP_KERNEL));
  attr->relax_domain_level = 0;
  krevo::partition_sched_domains(1, doms, attr);
  expect_base_domain(0, 0x103f);
  expect_base_domain(1, 0x103f);
  EXPECT_NE(krevo::cpu_rq(0)->rd, rd) << "a changed partition gets a new root domain";
  krevo::partition_sched_domains(1, nullptr, nullptr);
  expect_base_domain(0, 0x102f);
  krevo::rcu_barrier();  // the replaced domains and root domains are freed
}

// One processor online: its domain spans only itself, is degenerate and removed.
KERNEL_TEST_ON(VirtualBoard, Domains, ALoneProcessorHasNoDomain) {
  boot_scheduler(env, 1);
  (void)init_smp();
  EXPECT_EQ(krevo::cpu_rq(0)->sd, nullptr);
  EXPECT_NE(krevo::cpu_rq(0)->rd, &krevo::def_root_domain);
  EXPECT_EQ(krevo::cpu_rq(0)->rd->span.bits[0], 1ul);
  EXPECT_EQ(krevo::cpu_rq(1)->rd, &krevo::def_root_domain) << "the inactive processor stays on the default one";
  krevo::rcu_barrier();
}

KERNEL_TEST_ON(VirtualBoard, Domains, BootOptions) {
  boot_scheduler(env, 2);
  LogCapture log;
  char bad[] = "5";
  EXPECT_EQ(krevo::isolated_cpu_setup(bad), 0) << "not handled";
  EXPECT_NE(log.text().find("sched: Error, all isolcpus= values must be between 0 and 2\n"), std::string::npos)
      << log.text();
  EXPECT_TRUE(krevo::cpumask_empty(&krevo::cpu_isolated_map));
  char one[] = "1";
  EXPECT_EQ(krevo::isolated_cpu_setup(one), 1);
  // Processor 1 is left out of every domain and the init thread moves to processor 0.
  EXPECT_EQ(init_smp(), 1ul) << "the init thread moves to processor 0";
  EXPECT_EQ(krevo::cpu_rq(0)->sd, nullptr);
  EXPECT_EQ(krevo::cpu_rq(1)->sd, nullptr);
  EXPECT_EQ(krevo::cpu_rq(1)->rd, &krevo::def_root_domain);
  krevo::cpumask_clear(&krevo::cpu_isolated_map);

  char zero[] = "0", junk[] = "deep";
  EXPECT_EQ(krevo::setup_relax_domain_level(junk), 1) << "always handled";
  EXPECT_NE(log.text().find("Unable to set relax_domain_level\n"), std::string::npos);
  EXPECT_EQ(krevo::default_relax_domain_level, -1);
  EXPECT_EQ(krevo::setup_relax_domain_level(zero), 1);
  EXPECT_EQ(krevo::default_relax_domain_level, 0);
  krevo::partition_sched_domains(1, nullptr, nullptr);
  expect_base_domain(0, 0x103f);
  krevo::default_relax_domain_level = -1;
  krevo::rcu_barrier();
}

// Hot-plug: threads queued on processor 1 when it dies end up on processor 0 and run
// there; the dying step runs in processor 1's stop task with interrupts off.
struct Plug {
  volatile int ran_on[4];
  volatile int go, stop_done;
  volatile int dying_ret;
};
Plug* g_plug;

int note_cpu_body(void* arg) {
  int i = static_cast<int>(reinterpret_cast<std::uintptr_t>(arg));
  g_plug->ran_on[i] = static_cast<int>(krevo::smp_processor_id()) + 1;
  krevo::do_task_dead();
}

int dying_body(void*) {
  sleep_until(&g_plug->go);
  local_irq_disable();
  krevo::set_cpu_online(1, false);  // as the processor's disabling does before this step
  g_plug->dying_ret = krevo::sched_cpu_dying(1);
  g_plug->stop_done = 1;
  local_irq_enable();
  krevo::do_task_dead();
}

TEST(Hotplug, AProcessorGoesDownWithItsTasksMovedAndComesBack) {
  krevo_test::KernelEnv env{virtual_board()};
  Plug plug{};
  g_plug = &plug;
  Thread workers[4]{}, stop{};
  env.run([&] {
    boot_scheduler(env, 2);
    (void)init_smp();
  });
  env.run_on(1, [&] {
    boot_secondary();
    // The stop task sleeps until the processor goes down.
    stop = spawn(dying_body, nullptr, 0, 1);
    krevo::schedule();
    krevo::sched_set_stop_task(1, stop.task);
    // Queued on processor 1 but not yet run: allowed both processors, or only this one.
    for (int i = 0; i < 4; i++) {
      workers[i] = spawn(note_cpu_body, reinterpret_cast<void*>(static_cast<std::uintptr_t>(i)), 0, 1);
      if (i < 3) {
        EXPECT_EQ(krevo::set_cpus_allowed_ptr(workers[i].task, krevo::cpu_possible_mask), 0);
      }
    }
    EXPECT_EQ(krevo::cpu_rq(1)->nr_running, 4u);
    // Down: the active step, then the dying step in the stop task.
    EXPECT_EQ(krevo::sched_cpu_deactivate(1), 0);
    EXPECT_FALSE(krevo::cpu_active(1));
    EXPECT_EQ(krevo::cpu_rq(0)->sd, nullptr) << "the partition is processor 0 alone";
    plug.go = 1;
    EXPECT_EQ(krevo::wake_up_process(stop.task), 1);
    while (!plug.stop_done) krevo::schedule();
    EXPECT_EQ(plug.dying_ret, 0);
    krevo::sched_set_stop_task(1, nullptr);
    while (stop.task->state != krevo::TASK_DEAD) krevo::schedule();
    EXPECT_EQ(krevo::cpu_rq(1)->nr_running, 0u) << "only the stop task stayed";
    EXPECT_EQ(krevo::cpu_rq(1)->online, 0);
  });
  env.run([&] {
    for (Thread& w : workers) EXPECT_EQ(krevo::task_cpu(w.task), 0u);
    EXPECT_EQ(workers[3].task->cpus_allowed.bits[0], 3ul) << "the pinned one's mask was widened";
    for (Thread& w : workers) {
      while (w.task->state != krevo::TASK_DEAD) krevo::schedule();
    }
    for (int i = 0; i < 4; i++) EXPECT_EQ(plug.ran_on[i], 1) << "worker " << i << " ran on processor 0";
    // Up again: starting, then active; both processors share a domain once more.
    krevo::set_cpu_online(1, true);
    EXPECT_EQ(krevo::sched_cpu_starting(1), 0);
    EXPECT_EQ(krevo::sched_cpu_activate(1), 0);
    EXPECT_TRUE(krevo::cpu_active(1));
    expect_base_domain(0, 0x102f);
    expect_base_domain(1, 0x102f);
    EXPECT_EQ(krevo::cpu_rq(1)->online, 1);
    for (Thread& w : workers) reap(w);
    reap(stop);
    krevo::rcu_barrier();
  });
}

// The remaining processor cannot carry the admitted deadline bandwidth: -EBUSY, and the
// processor stays active with its domains.
KERNEL_TEST_ON(VirtualBoard, Hotplug, DeactivateRefusedForDeadlineBandwidth) {
  boot_scheduler(env, 2);
  (void)init_smp();
  krevo::dl_bw* b = krevo::dl_bw_of(1);
  EXPECT_EQ(b->bw, 996147ull);
  b->total_bw = 996148;  // more than one processor's share
  krevo::sched_domain* sd = krevo::cpu_rq(1)->sd;
  EXPECT_EQ(krevo::sched_cpu_deactivate(1), -krevo::EBUSY);
  EXPECT_TRUE(krevo::cpu_active(1));
  EXPECT_EQ(krevo::cpu_rq(1)->sd, sd);
  b->total_bw = 996147;  // exactly one processor's share fits
  EXPECT_EQ(krevo::sched_cpu_deactivate(1), 0);
  EXPECT_FALSE(krevo::cpu_active(1));
  b = krevo::dl_bw_of(0);
  b->total_bw = 0;
  krevo::set_cpu_active(1, true);
  krevo::rcu_barrier();
}

}  // namespace
