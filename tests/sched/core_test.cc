// The scheduler core and wake-ups: switching between kernel threads and back to the idle
// task, sleeping and waking, wake-ups from the other processor through its wake list and
// the reschedule interrupt, new tasks' scheduling state and the allowed processors.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "sched_support.h"

namespace {

using namespace sched_test;
using krevo::task_struct;

class SchedCore : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env{virtual_board()};
};

// Two threads hand a turn back and forth, each sleeping until it is its turn.
struct PingPong {
  task_struct* peer[2];
  volatile int turn;
  int rounds;
  unsigned cpu_seen[2];
  volatile int finished[2];
};
PingPong* g_pp;

template <int Me>
int ping_pong_body(void*) {
  PingPong& pp = *g_pp;
  pp.cpu_seen[Me] = krevo::smp_processor_id();
  for (int i = 0; i < pp.rounds; i++) {
    for (;;) {
      krevo::set_current_state(krevo::TASK_INTERRUPTIBLE);
      if (pp.turn == Me) break;
      krevo::schedule();
    }
    krevo::__set_current_state(krevo::TASK_RUNNING);
    pp.turn = 1 - Me;
    krevo::wake_up_process(pp.peer[1 - Me]);
  }
  pp.finished[Me] = 1;
  krevo::do_task_dead();
}

TEST_F(SchedCore, ThreadsSwitchBySleepingAndWakingAndTheIdleTaskRunsLast) {
  env.run([this] {
    boot_scheduler(env, 1);
    krevo::rq* rq = krevo::this_rq();
    task_struct* idle = current;
    EXPECT_EQ(rq->idle, idle);
    EXPECT_STREQ(idle->comm, "swapper/0");
    EXPECT_TRUE(idle->flags & krevo::PF_IDLE);
    PingPong pp{};
    pp.rounds = 40;
    g_pp = &pp;
    Thread a = spawn(ping_pong_body<0>, nullptr);
    Thread b = spawn(ping_pong_body<1>, nullptr);
    pp.peer[0] = a.task;
    pp.peer[1] = b.task;
    EXPECT_EQ(rq->nr_running, 2u);
    EXPECT_TRUE(krevo::need_resched()) << "a new fair task preempts the idle task";
    unsigned long long switches = krevo::nr_context_switches();
    while (!(pp.finished[0] && pp.finished[1])) krevo::schedule();
    EXPECT_EQ(current, idle);
    EXPECT_EQ(rq->curr, idle);
    EXPECT_EQ(rq->nr_running, 0u);
    EXPECT_EQ(a.task->state, krevo::TASK_DEAD);
    EXPECT_EQ(b.task->state, krevo::TASK_DEAD);
    EXPECT_EQ(krevo::atomic_read(&a.task->usage), 1) << "the running reference is dropped once";
    EXPECT_GE(a.task->nvcsw, 39u);
    EXPECT_GE(b.task->nvcsw, 39u);
    EXPECT_GE(krevo::nr_context_switches() - switches, 80u);
    EXPECT_EQ(pp.cpu_seen[0], 0u);
    reap(a);
    reap(b);
  });
}

// A thread that stops itself: a normal wake-up leaves it alone, a wake-up of the stopped
// state lets it go on.
volatile int g_stopped_resumed;
int stop_self_body(void*) {
  krevo::set_current_state(krevo::TASK_STOPPED);
  krevo::schedule();
  g_stopped_resumed = 1;
  krevo::do_task_dead();
}

TEST_F(SchedCore, NormalWakeUpLeavesAStoppedTaskAlone) {
  env.run([this] {
    boot_scheduler(env, 1);
    g_stopped_resumed = 0;
    Thread t = spawn(stop_self_body, nullptr);
    krevo::schedule();  // runs it until it stops
    EXPECT_EQ(t.task->state, krevo::TASK_STOPPED);
    EXPECT_EQ(t.task->on_rq, 0);
    EXPECT_EQ(krevo::wake_up_process(t.task), 0);
    EXPECT_EQ(t.task->state, krevo::TASK_STOPPED);
    EXPECT_EQ(krevo::this_rq()->nr_running, 0u);
    EXPECT_EQ(krevo::wait_task_inactive(t.task, krevo::TASK_INTERRUPTIBLE), 0ul) << "another state";
    unsigned long n = krevo::wait_task_inactive(t.task, krevo::TASK_STOPPED);
    EXPECT_EQ(n, t.task->nvcsw | (1ul << 31));
    EXPECT_EQ(krevo::wake_up_state(t.task, krevo::__TASK_STOPPED), 1);
    EXPECT_EQ(t.task->state, krevo::TASK_RUNNING);
    while (!g_stopped_resumed) krevo::schedule();
    reap(t);
  });
}

// Cross-processor wake-ups: CPU 1 idles in its wait routine; CPU 0 starts a thread bound
// to CPU 1 and then wakes it twice from its sleeps. Each wake-up reaches CPU 1 through its
// wake list and the reschedule interrupt.
struct Remote {
  volatile int go, step, done;
  volatile int waits;
  unsigned cpu;
  task_struct* task;
};
Remote* g_remote;

int remote_body(void*) {
  Remote& r = *g_remote;
  r.cpu = krevo::smp_processor_id();
  for (int i = 1; i <= 2; i++) {
    r.step = i;
    for (;;) {
      krevo::set_current_state(krevo::TASK_UNINTERRUPTIBLE);
      if (r.go >= i) break;
      krevo::schedule();
    }
    krevo::__set_current_state(krevo::TASK_RUNNING);
  }
  r.done = 1;
  krevo::do_task_dead();
}

void counting_wait() {
  g_remote->waits = g_remote->waits + 1;
  test_wait();
}

TEST_F(SchedCore, WakeUpsFromTheOtherProcessorGoThroughItsWakeListAndInterrupt) {
  Remote r{};
  g_remote = &r;
  env.run([this] { boot_scheduler(env, 2); });
  volatile int cpu1_ready = 0;
  Thread t{};
  env.run_both(
      [&] {
        while (!cpu1_ready) krevo::cpu_relax();
        t = spawn(remote_body, nullptr, 0, 1);
        r.task = t.task;
        for (int i = 1; i <= 2; i++) {
          while (r.step < i) krevo::cpu_relax();
          // Wait until it sleeps and has left CPU 1.
          while (!(t.task->state == krevo::TASK_UNINTERRUPTIBLE && !t.task->on_cpu)) krevo::cpu_relax();
          r.go = i;
          EXPECT_EQ(krevo::wake_up_process(t.task), 1);
        }
        while (!r.done) krevo::cpu_relax();
      },
      [&] {
        boot_secondary();
        krevo::cpu_wait = counting_wait;
        enable_irqs(kImSoft);
        cpu1_ready = 1;
        while (!r.done) krevo::do_idle();
        while (t.task->on_cpu) krevo::cpu_relax();
        local_irq_disable();
      });
  env.run([&] {
    EXPECT_EQ(r.cpu, 1u);
    EXPECT_GT(r.waits, 0) << "CPU 1 slept in its wait routine";
    EXPECT_TRUE(krevo::llist_empty(&krevo::cpu_rq(1)->wake_list));
    EXPECT_EQ(krevo::cpu_rq(1)->nr_running, 0u);
    EXPECT_EQ(t.task->state, krevo::TASK_DEAD);
    reap(t);
    boot_scheduler(env, 1);
  });
}

// A new task's scheduling state: negative nice with reset-on-fork becomes nice 0.
TEST_F(SchedCore, ForkWithResetOnForkDropsANegativeNice) {
  env.run([this] {
    boot_scheduler(env, 1);
    alignas(8) static krevo::thread_union child_stack;
    static task_struct child{};
    child.stack = &child_stack.info;
    child_stack.info = *krevo::current_thread_info();
    child_stack.info.task = &child;
    child.static_prio = krevo::NICE_TO_PRIO(-5);
    child.sched_reset_on_fork = 1;
    krevo::set_load_weight(&child);
    ASSERT_EQ(krevo::sched_fork(0, &child), 0);
    EXPECT_EQ(krevo::task_nice(&child), 0);
    EXPECT_EQ(child.sched_reset_on_fork, 0u);
    EXPECT_EQ(child.se.load.weight, 1024ul);
    EXPECT_EQ(child.state, krevo::TASK_NEW);
    EXPECT_EQ(child.sched_class, &krevo::fair_sched_class);
    // A deadline parent without the reset cannot fork.
    child.prio = 0;
    task_struct* me = current;
    int saved = me->normal_prio;
    me->normal_prio = -1;
    EXPECT_EQ(krevo::sched_fork(0, &child), -krevo::EAGAIN);
    me->normal_prio = saved;
  });
}

TEST_F(SchedCore, AllowedProcessors) {
  env.run([this] {
    boot_scheduler(env, 1);
    volatile int flag = 0;
    static volatile int* g_flag;
    g_flag = &flag;
    Thread t = spawn(
        [](void*) -> int {
          sleep_until(g_flag);
          krevo::do_task_dead();
        },
        nullptr);
    krevo::schedule();  // it sleeps
    krevo::cpumask_t both{{3}}, only1{{2}};
    EXPECT_EQ(krevo::set_cpus_allowed_ptr(t.task, &both), 0) << "the mask it has";
    EXPECT_EQ(krevo::set_cpus_allowed_ptr(t.task, &only1), -krevo::EINVAL) << "CPU 1 is offline";
    EXPECT_EQ(t.task->nr_cpus_allowed, 2);
    flag = 1;
    EXPECT_EQ(krevo::wake_up_process(t.task), 1);
    EXPECT_EQ(krevo::wake_up_process(t.task), 0) << "already running";
    while (t.task->state != krevo::TASK_DEAD) krevo::schedule();
    reap(t);
  });
}

KERNEL_TEST(SchedDump, StateLettersAndTheTaskLine) {
  static const struct {
    long state;
    char letter;
  } cases[] = {{0, 'R'}, {0x1, 'S'}, {0x402, 'D'}, {0x84, 'T'}, {0x8, 't'},
               {0x40, 'x'}, {0x100, 'W'}, {0x800, 'n'}, {0x1000, '?'}};
  for (const auto& c : cases) EXPECT_EQ(krevo::task_state_letter(c.state), c.letter) << c.state;
  LogCapture log;
  task_struct* me = current;
  me->state = krevo::TASK_RUNNING;
  krevo::sched_show_task(me);
  char want[96];
  std::snprintf(want, sizeof want, "%-15.15s R  running task        0 %5d      0 0x%08x\n", me->comm, me->pid,
                krevo::current_thread_info()->flags);
  EXPECT_EQ(log.text().substr(0, std::strlen(want)), want);
}

KERNEL_TEST(SchedDump, SchedulerAndIdleCodeAreKnownByAddress) {
  auto addr = [](auto* fn) { return reinterpret_cast<unsigned long>(fn); };
  EXPECT_TRUE(krevo::in_sched_functions(addr(&krevo::schedule)));
  EXPECT_TRUE(krevo::in_sched_functions(addr(&krevo::_cond_resched)));
  EXPECT_FALSE(krevo::in_sched_functions(addr(&krevo::wake_up_process)));
  EXPECT_TRUE(krevo::cpu_in_idle(addr(&krevo::default_idle_call)));
  EXPECT_FALSE(krevo::cpu_in_idle(addr(&krevo::do_idle)));
}

// The stop task runs before everything else; installing another gives the old one the
// real-time class.
struct StopRun {
  volatile int go;
  char order[4];
  int n;
};
StopRun* g_stop_run;
int stop_body(void*) {
  sleep_until(&g_stop_run->go);
  g_stop_run->order[g_stop_run->n++] = 'S';
  krevo::do_task_dead();
}
int fair_body(void*) {
  g_stop_run->order[g_stop_run->n++] = 'F';
  krevo::do_task_dead();
}

TEST_F(SchedCore, TheStopTaskPreemptsEverything) {
  env.run([this] {
    boot_scheduler(env, 1);
    StopRun run{};
    g_stop_run = &run;
    Thread s = spawn(stop_body, nullptr);
    krevo::schedule();  // it sleeps
    krevo::sched_set_stop_task(0, s.task);
    EXPECT_EQ(s.task->sched_class, &krevo::stop_sched_class);
    EXPECT_EQ(s.task->policy, krevo::SCHED_FIFO);
    EXPECT_EQ(s.task->rt_priority, 99u);
    Thread f = spawn(fair_body, nullptr);
    run.go = 1;
    EXPECT_EQ(krevo::wake_up_process(s.task), 1);
    EXPECT_EQ(krevo::this_rq()->nr_running, 2u);
    while (run.n < 2) krevo::schedule();
    EXPECT_STREQ(run.order, "SF");
    static task_struct second{};
    second.stack = krevo::current_thread_info();
    krevo::sched_set_stop_task(0, &second);
    EXPECT_EQ(s.task->sched_class, &krevo::rt_sched_class);
    krevo::sched_set_stop_task(0, nullptr);
    EXPECT_EQ(second.sched_class, &krevo::rt_sched_class);
    EXPECT_EQ(krevo::this_rq()->stop, nullptr);
    reap(s);
    reap(f);
  });
}

}  // namespace
