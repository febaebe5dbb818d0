// Priority-inheritance mutexes with tasks the scheduler runs on one processor: waiters
// queue by priority then arrival and take the lock in that order, a free lock with
// waiters only goes to a task more urgent than the top waiter, owners run boosted and drop
// back on release (also through a chain of locks), and the chain walk finds deadlocks and
// overlong chains.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "sched_support.h"
#include <krevo/rtmutex.h>

namespace {

using namespace sched_test;
using krevo::rt_mutex;
using krevo::task_struct;

class RtMutex : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env{virtual_board()};
};

void make_fifo(task_struct* p, int prio) { set_policy(p, krevo::SCHED_FIFO, prio); }
void set_self(int policy, int prio) { set_policy(current, policy, prio); }

// The waiters of a lock, top first.
std::vector<task_struct*> waiters(rt_mutex* lock) {
  std::vector<task_struct*> out;
  for (krevo::rb_node* n = lock->waiters_leftmost; n; n = krevo::rb_next(n))
    out.push_back(container_of(n, krevo::rt_mutex_waiter, tree_entry)->task);
  return out;
}

// Lets every runnable thread run until all are asleep or dead.
void run_threads() { krevo::schedule(); }

struct Order {
  rt_mutex lock;
  volatile int release;
  task_struct* taken[4];
  volatile int n;
  unsigned long owner_after_unlock;
  int prio_after_unlock;
  int trylock_equal, trylock_higher;
  unsigned waiters_after_trylock;
};
Order* g_order;

int order_owner(void*) {
  Order& o = *g_order;
  krevo::rt_mutex_lock(&o.lock);
  sleep_until(&o.release);
  krevo::rt_mutex_unlock(&o.lock);
  o.owner_after_unlock = o.lock.owner.load(krevo::mo::relaxed);
  o.prio_after_unlock = current->prio;
  // Free with waiters: the top waiter has prio 5. Equal priority does not overtake it.
  set_self(krevo::SCHED_FIFO, 5);
  o.trylock_equal = krevo::rt_mutex_trylock(&o.lock);
  set_self(krevo::SCHED_FIFO, 4);
  o.trylock_higher = krevo::rt_mutex_trylock(&o.lock);
  o.waiters_after_trylock = static_cast<unsigned>(waiters(&o.lock).size());
  if (o.trylock_higher) krevo::rt_mutex_unlock(&o.lock);
  set_self(krevo::SCHED_NORMAL, 0);
  krevo::do_task_dead();
}

int order_waiter(void*) {
  Order& o = *g_order;
  krevo::rt_mutex_lock(&o.lock);
  o.taken[o.n] = current;
  o.n = o.n + 1;
  krevo::rt_mutex_unlock(&o.lock);
  krevo::do_task_dead();
}

TEST_F(RtMutex, WaitersQueueByPriorityThenArrivalAndTheOwnerIsBoostedByTheTop) {
  env.run([this] {
    boot_scheduler(env, 1);
    Order o{};
    krevo::rt_mutex_init(&o.lock);
    g_order = &o;
    Thread owner = spawn(order_owner, nullptr);
    run_threads();
    ASSERT_EQ(krevo::rt_mutex_owner(&o.lock), owner.task);
    EXPECT_EQ(o.lock.owner.load(krevo::mo::relaxed), reinterpret_cast<unsigned long>(owner.task));
    // Arrival order: 10, 5, 5.
    Thread w[3];
    const int prios[3] = {10, 5, 5};
    const int boosted[3] = {10, 5, 5};
    for (int i = 0; i < 3; i++) {
      w[i] = spawn(order_waiter, nullptr);
      make_fifo(w[i].task, prios[i]);
      run_threads();
      EXPECT_EQ(owner.task->prio, boosted[i]) << i;
      EXPECT_EQ(owner.task->sched_class, &krevo::rt_sched_class);
      EXPECT_EQ(owner.task->normal_prio, krevo::DEFAULT_PRIO);
    }
    EXPECT_EQ(waiters(&o.lock), (std::vector<task_struct*>{w[1].task, w[2].task, w[0].task}));
    EXPECT_EQ(o.lock.owner.load(krevo::mo::relaxed), reinterpret_cast<unsigned long>(owner.task) | 1);
    o.release = 1;
    krevo::wake_up_process(owner.task);
    while (o.n < 3) run_threads();
    EXPECT_EQ(o.owner_after_unlock, 1u);  // free, waiters queued, until the woken one takes it
    EXPECT_EQ(o.prio_after_unlock, krevo::DEFAULT_PRIO);
    EXPECT_EQ(o.trylock_equal, 0);
    EXPECT_EQ(o.trylock_higher, 1);
    EXPECT_EQ(o.waiters_after_trylock, 3u);
    EXPECT_EQ(o.taken[0], w[1].task);
    EXPECT_EQ(o.taken[1], w[2].task);
    EXPECT_EQ(o.taken[2], w[0].task);
    EXPECT_EQ(o.lock.owner.load(krevo::mo::relaxed), 0u);
    EXPECT_EQ(owner.task->prio, krevo::DEFAULT_PRIO);
    reap(owner);
    for (Thread& t : w) reap(t);
  });
}

// A chain: low holds A; mid holds B and waits for A; high waits for B. The boost of high
// reaches low through mid, and each drops back when it lets go.
struct Chain {
  rt_mutex a, b;
  volatile int release;
  volatile int low_prio_seen, low_prio_after, mid_prio_after;
  volatile int done;
};
Chain* g_chain;

int chain_low(void*) {
  krevo::rt_mutex_lock(&g_chain->a);
  sleep_until(&g_chain->release);
  g_chain->low_prio_seen = current->prio;
  krevo::rt_mutex_unlock(&g_chain->a);
  g_chain->low_prio_after = current->prio;
  krevo::do_task_dead();
}
int chain_mid(void*) {
  krevo::rt_mutex_lock(&g_chain->b);
  krevo::rt_mutex_lock(&g_chain->a);
  krevo::rt_mutex_unlock(&g_chain->a);
  krevo::rt_mutex_unlock(&g_chain->b);
  g_chain->mid_prio_after = current->prio;
  krevo::do_task_dead();
}
int chain_high(void*) {
  krevo::rt_mutex_lock(&g_chain->b);
  krevo::rt_mutex_unlock(&g_chain->b);
  g_chain->done = 1;
  krevo::do_task_dead();
}

TEST_F(RtMutex, PriorityInversionIsBoostedThroughAChainAndUndoneOnRelease) {
  env.run([this] {
    boot_scheduler(env, 1);
    Chain c{};
    krevo::rt_mutex_init(&c.a);
    krevo::rt_mutex_init(&c.b);
    g_chain = &c;
    Thread low = spawn(chain_low, nullptr);
    run_threads();
    Thread mid = spawn(chain_mid, nullptr);
    make_fifo(mid.task, 50);
    run_threads();
    EXPECT_EQ(low.task->prio, 50);
    Thread high = spawn(chain_high, nullptr);
    make_fifo(high.task, 10);
    run_threads();
    EXPECT_EQ(mid.task->prio, 10);
    EXPECT_EQ(low.task->prio, 10);
    EXPECT_EQ(low.task->sched_class, &krevo::rt_sched_class);
    c.release = 1;
    krevo::wake_up_process(low.task);
    while (!c.done || low.task->state != krevo::TASK_DEAD) run_threads();
    EXPECT_EQ(c.low_prio_seen, 10);  // it ran boosted
    EXPECT_EQ(c.low_prio_after, krevo::DEFAULT_PRIO);
    EXPECT_EQ(c.mid_prio_after, 50);
    EXPECT_EQ(low.task->sched_class, &krevo::fair_sched_class);
    reap(low);
    reap(mid);
    reap(high);
  });
}

// T1 holds A and waits for B; T2 holds B and asks for A with deadlock detection.
struct Deadlock {
  rt_mutex a, b;
  volatile int go;
  volatile int t2_result = 1;
  volatile int t1_done;
  unsigned a_waiters;
};
Deadlock* g_dead;

int dead_t1(void*) {
  krevo::rt_mutex_lock(&g_dead->a);
  krevo::rt_mutex_lock(&g_dead->b);
  krevo::rt_mutex_unlock(&g_dead->b);
  krevo::rt_mutex_unlock(&g_dead->a);
  g_dead->t1_done = 1;
  krevo::do_task_dead();
}
int dead_t2(void*) {
  krevo::rt_mutex_lock(&g_dead->b);
  sleep_until(&g_dead->go);  // until T1 holds A and waits for B
  g_dead->t2_result = krevo::rt_mutex_timed_futex_lock(&g_dead->a, nullptr);
  g_dead->a_waiters = static_cast<unsigned>(waiters(&g_dead->a).size());
  krevo::rt_mutex_unlock(&g_dead->b);
  krevo::do_task_dead();
}

TEST_F(RtMutex, ADeadlockIsRefusedWithNoWaiterLeftQueued) {
  env.run([this] {
    boot_scheduler(env, 1);
    Deadlock d{};
    krevo::rt_mutex_init(&d.a);
    krevo::rt_mutex_init(&d.b);
    g_dead = &d;
    Thread t2 = spawn(dead_t2, nullptr);
    run_threads();  // T2 holds B
    Thread t1 = spawn(dead_t1, nullptr);
    run_threads();  // T1 holds A, blocks on B
    ASSERT_NE(t1.task->pi_blocked_on, nullptr);
    EXPECT_EQ(t1.task->pi_blocked_on->lock, &d.b);
    d.go = 1;
    krevo::wake_up_process(t2.task);
    while (!d.t1_done) run_threads();
    EXPECT_EQ(d.t2_result, -krevo::EDEADLK);
    EXPECT_EQ(d.a_waiters, 0u);
    EXPECT_EQ(d.a.owner.load(krevo::mo::relaxed), 0u);
    EXPECT_EQ(d.b.owner.load(krevo::mo::relaxed), 0u);
    reap(t1);
    reap(t2);
  });
}

// A chain of three locks: holder 0 holds L0 and sleeps, holder i holds Li and waits for
// L(i-1). A task that waits for L2 starts a walk at holder 2 that follows L1 (depth 1)
// and L0 (depth 2): below that limit the walk gives up with -EDEADLK, printing its message
// once per distinct limit.
struct Depth {
  rt_mutex l[3];
  volatile int release;
  volatile int result = 1;
  volatile int tries;
};
Depth* g_depth;

int depth_holder(void* arg) {
  int i = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  krevo::rt_mutex_lock(&g_depth->l[i]);
  if (i == 0) {
    sleep_until(&g_depth->release);
  } else {
    krevo::rt_mutex_lock(&g_depth->l[i - 1]);
    krevo::rt_mutex_unlock(&g_depth->l[i - 1]);
  }
  krevo::rt_mutex_unlock(&g_depth->l[i]);
  krevo::do_task_dead();
}
int depth_waiter(void*) {
  g_depth->result = krevo::rt_mutex_lock_interruptible(&g_depth->l[2]);
  if (g_depth->result == 0) krevo::rt_mutex_unlock(&g_depth->l[2]);
  g_depth->tries = g_depth->tries + 1;
  krevo::do_task_dead();
}

TEST_F(RtMutex, AChainLongerThanTheDepthLimitIsRefusedWithOneMessagePerLimit) {
  env.run([this] {
    boot_scheduler(env, 1);
    LogCapture log;
    Depth d{};
    for (rt_mutex& m : d.l) krevo::rt_mutex_init(&m);
    g_depth = &d;
    Thread h[3];
    for (int i = 0; i < 3; i++) {
      h[i] = spawn(depth_holder, reinterpret_cast<void*>(static_cast<intptr_t>(i)));
      if (i) make_fifo(h[i].task, 50);
      run_threads();
    }
    ASSERT_EQ(h[0].task->prio, 50);
    int saved = krevo::max_lock_depth;
    struct Case {
      int limit;
      int result;
      bool message;
    };
    const Case cases[] = {{1, -krevo::EDEADLK, true}, {1, -krevo::EDEADLK, false}, {0, -krevo::EDEADLK, true},
                          {1, -krevo::EDEADLK, true}, {2, 0, false}};
    std::vector<Thread> ws;
    for (const Case& k : cases) {
      krevo::max_lock_depth = k.limit;
      log.clear();
      d.result = 1;
      int tries = d.tries;
      Thread w = spawn(depth_waiter, nullptr);
      make_fifo(w.task, 10);
      ws.push_back(w);
      run_threads();
      if (k.result == 0) {
        EXPECT_EQ(h[0].task->prio, 10) << "the boost reaches the chain's end";
        d.release = 1;
        krevo::wake_up_process(h[0].task);
      }
      while (d.tries == tries) run_threads();
      EXPECT_EQ(d.result, k.result) << k.limit;
      std::string expect = "Maximum lock depth " + std::to_string(k.limit) + " reached task: " + w.task->comm +
                           " (" + std::to_string(w.task->pid) + ")\n";
      EXPECT_EQ(log.text().find(expect) != std::string::npos, k.message) << k.limit << ": " << log.text();
      if (k.result != 0) {
        EXPECT_EQ(h[2].task->prio, 50) << "the boost of a refused waiter is undone";
        EXPECT_EQ(krevo::rt_mutex_has_waiters(&d.l[2]), false);
      }
    }
    krevo::max_lock_depth = saved;
    for (Thread& t : h)
      while (t.task->state != krevo::TASK_DEAD) run_threads();
    for (Thread& t : h) reap(t);
    for (Thread& w : ws) reap(w);
  });
}

// The futex code's proxy operations: taking a free lock for another task, and queueing it
// as a waiter that it then finishes itself.
struct Proxy {
  rt_mutex lock;
  krevo::rt_mutex_waiter waiter;
  volatile int go;
  volatile int result = 1;
};
Proxy* g_proxy;

int proxy_waiter(void*) {
  sleep_until(&g_proxy->go);
  g_proxy->result = krevo::rt_mutex_finish_proxy_lock(&g_proxy->lock, nullptr, &g_proxy->waiter);
  krevo::rt_mutex_unlock(&g_proxy->lock);
  krevo::do_task_dead();
}
int proxy_owner(void*) {
  sleep_until(&g_proxy->go);
  krevo::rt_mutex_unlock(&g_proxy->lock);
  krevo::do_task_dead();
}

TEST_F(RtMutex, ProxyLockingTakesAFreeLockForATaskOrQueuesIt) {
  env.run([this] {
    boot_scheduler(env, 1);
    Proxy px{};
    g_proxy = &px;
    Thread w = spawn(proxy_waiter, nullptr);
    Thread o = spawn(proxy_owner, nullptr);
    run_threads();
    krevo::rt_mutex_init(&px.lock);
    krevo::rt_mutex_init_waiter(&px.waiter);
    EXPECT_EQ(krevo::rt_mutex_start_proxy_lock(&px.lock, &px.waiter, o.task), 1);
    EXPECT_EQ(krevo::rt_mutex_owner(&px.lock), o.task);
    make_fifo(w.task, 20);
    EXPECT_EQ(krevo::rt_mutex_start_proxy_lock(&px.lock, &px.waiter, w.task), 0);
    EXPECT_EQ(krevo::rt_mutex_next_owner(&px.lock), w.task);
    EXPECT_EQ(o.task->prio, 20);
    px.go = 1;
    krevo::wake_up_process(w.task);
    krevo::wake_up_process(o.task);
    while (px.result == 1 || o.task->state != krevo::TASK_DEAD) run_threads();
    EXPECT_EQ(px.result, 0);
    EXPECT_EQ(px.lock.owner.load(krevo::mo::relaxed), 0u);
    // Initialised as owned by a task, and let go by proxy.
    krevo::rt_mutex_init_proxy_locked(&px.lock, w.task);
    EXPECT_EQ(krevo::rt_mutex_owner(&px.lock), w.task);
    krevo::rt_mutex_proxy_unlock(&px.lock, w.task);
    EXPECT_EQ(px.lock.owner.load(krevo::mo::relaxed), 0u);
    while (w.task->state != krevo::TASK_DEAD) run_threads();
    reap(w);
    reap(o);
  });
}

}  // namespace
