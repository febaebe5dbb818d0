// Sleeping and waking across processors on every kind of wait and sleeping lock, with
// tasks the scheduler runs: a thread on CPU 0 and one on CPU 1 take turns through the
// primitive, each turn a real sleep (the task leaves its run queue) ended by a wake-up
// that crosses to the other processor through its wake list and the reschedule interrupt.
#include <gtest/gtest.h>

#include "sched_support.h"
#include <krevo/completion.h>
#include <krevo/mutex.h>
#include <krevo/rwsem.h>
#include <krevo/semaphore.h>
#include <krevo/swait.h>
#include <krevo/wait.h>

namespace {

using namespace sched_test;
using krevo::task_struct;

constexpr int kRounds = 60;

struct Turns {
  krevo::wait_queue_head wq;
  krevo::swait_queue_head swq;
  krevo::completion done[2];
  krevo::semaphore sem[2];
  krevo::mutex mutex;
  krevo::rw_semaphore rwsem;
  unsigned long bits;
  volatile int turn;
  volatile long counter;
  volatile int sleeps[2];
  volatile int finished[2];
  unsigned cpu[2];
};
Turns* g_turns;

// One thread's side of a turn-taking through a primitive: wait for my turn, hand it on.
using TurnFn = void (*)(Turns& t, int me);

void wait_queue_turn(Turns& t, int me) {
  krevo::wait_event(t.wq, [&] { return t.turn == me; });
  t.turn = 1 - me;
  krevo::wake_up(&t.wq);
}

void swait_turn(Turns& t, int me) {
  krevo::swait_event(t.swq, [&] { return t.turn == me; });
  t.turn = 1 - me;
  krevo::smp_mb();  // swake_up looks at the queue without its lock
  krevo::swake_up(&t.swq);
}

void completion_turn(Turns& t, int me) {
  if (me == 1) krevo::wait_for_completion(&t.done[1]);
  krevo::complete(&t.done[1 - me]);
  if (me == 0) krevo::wait_for_completion(&t.done[0]);
}

void semaphore_turn(Turns& t, int me) {
  if (me == 1) krevo::down(&t.sem[1]);
  krevo::up(&t.sem[1 - me]);
  if (me == 0) krevo::down(&t.sem[0]);
}

// Bit `me` set means it is not my turn: I wait for it to clear, set it again and clear
// the other's.
void bit_turn(Turns& t, int me) {
  BUG_ON(krevo::wait_on_bit(&t.bits, me, krevo::TASK_UNINTERRUPTIBLE) != 0);
  krevo::set_bit(me, &t.bits);
  krevo::clear_bit(1 - me, &t.bits);
  krevo::smp_mb();
  krevo::wake_up_bit(&t.bits, 1 - me);
}

// Both threads increment one counter under the lock, holding it across poll points so
// that the other contends and sleeps.
void mutex_turn(Turns& t, int) {
  krevo::mutex_lock(&t.mutex);
  long v = t.counter;
  for (int i = 0; i < 50; i++) krevo::cpu_relax();
  t.counter = v + 1;
  krevo::mutex_unlock(&t.mutex);
}

void rwsem_turn(Turns& t, int me) {
  if (me == 0) {
    krevo::down_write(&t.rwsem);
    long v = t.counter;
    for (int i = 0; i < 50; i++) krevo::cpu_relax();
    t.counter = v + 1;
    krevo::up_write(&t.rwsem);
  } else {
    krevo::down_read(&t.rwsem);
    long v = t.counter;
    for (int i = 0; i < 50; i++) krevo::cpu_relax();
    EXPECT_EQ(t.counter, v) << "no writer inside a read section";
    krevo::up_read(&t.rwsem);
    krevo::down_write(&t.rwsem);
    t.counter = t.counter + 1;
    krevo::up_write(&t.rwsem);
  }
}

TurnFn g_turn;

template <int Me>
int turn_body(void*) {
  Turns& t = *g_turns;
  t.cpu[Me] = krevo::smp_processor_id();
  for (int i = 0; i < kRounds; i++) {
    unsigned long before = current->nvcsw;
    g_turn(t, Me);
    if (current->nvcsw != before) t.sleeps[Me] = t.sleeps[Me] + 1;
  }
  t.finished[Me] = 1;
  krevo::do_task_dead();
}

struct Kind {
  const char* name;
  TurnFn fn;
  bool alternates;  // each turn hands over, so each thread sleeps every round
};

class SleepAcrossCpus : public ::testing::TestWithParam<Kind> {
 protected:
  krevo_test::KernelEnv env{virtual_board()};
};

TEST_P(SleepAcrossCpus, TurnsCrossBothWays) {
  const Kind& kind = GetParam();
  Turns t{};
  g_turns = &t;
  g_turn = kind.fn;
  env.run([&] {
    boot_scheduler(env, 2);
    krevo::init_waitqueue_head(&t.wq);
    krevo::init_swait_queue_head(&t.swq);
    for (int i = 0; i < 2; i++) {
      krevo::init_completion(&t.done[i]);
      krevo::sema_init(&t.sem[i], 0);
    }
    krevo::mutex_init(&t.mutex);
    krevo::init_rwsem(&t.rwsem);
    t.bits = 2;  // the thread on CPU 1 waits first
  });
  volatile int cpu1_ready = 0;
  Thread a{}, b{};
  env.run_both(
      [&] {
        enable_irqs(kImSoft);
        while (!cpu1_ready) krevo::cpu_relax();
        a = spawn(turn_body<0>, nullptr, 0, 0);
        b = spawn(turn_body<1>, nullptr, 0, 1);
        // Each processor idles until its own thread is done (nothing would wake it for
        // the other's), then waits for the other without sleeping.
        while (!t.finished[0]) krevo::do_idle();
        while (a.task->on_cpu || !t.finished[1]) krevo::cpu_relax();
        local_irq_disable();
      },
      [&] {
        boot_secondary();
        enable_irqs(kImSoft);
        cpu1_ready = 1;
        while (!t.finished[1]) krevo::do_idle();
        // CPU 0 has stored b once its own thread has run.
        while (!t.finished[0] || b.task->on_cpu) krevo::cpu_relax();
        local_irq_disable();
      });
  env.run([&] {
    EXPECT_EQ(t.cpu[0], 0u);
    EXPECT_EQ(t.cpu[1], 1u);
    if (kind.alternates) {
      EXPECT_GT(t.sleeps[0] + t.sleeps[1], 0) << "turns were taken by sleeping";
    } else {
      EXPECT_EQ(t.counter, 2 * kRounds) << "no increment was lost";
    }
    for (int cpu = 0; cpu < 2; cpu++) {
      EXPECT_TRUE(krevo::llist_empty(&krevo::cpu_rq(cpu)->wake_list));
      EXPECT_EQ(krevo::cpu_rq(cpu)->nr_running, 0u);
    }
    EXPECT_TRUE(krevo::list_empty(&t.wq.head));
    reap(a);
    reap(b);
    boot_scheduler(env, 1);
  });
}

INSTANTIATE_TEST_SUITE_P(EveryKind, SleepAcrossCpus,
                         ::testing::Values(Kind{"WaitQueue", wait_queue_turn, true}, Kind{"SimpleWait", swait_turn, true},
                                           Kind{"Completion", completion_turn, true},
                                           Kind{"Semaphore", semaphore_turn, true}, Kind{"BitWait", bit_turn, true},
                                           Kind{"Mutex", mutex_turn, false}, Kind{"RwSem", rwsem_turn, false}),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

}  // namespace
