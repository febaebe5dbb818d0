// The page lock and bit waits with tasks the scheduler runs: an unlock wakes one lock
// waiter and every plain waiter of that page, a page sharing the queue keeps its waiters
// and its flag, and a killable lock wait ends with -EINTR on SIGKILL without the lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "host_errno_off.h"
#include "../sched/sched_support.h"
#include <krevo/errno.h>
#include <krevo/pagemap.h>
#include <krevo/signal.h>

namespace {

using namespace sched_test;
using krevo::page;

struct Scene {
  page* p;
  page* q;  // another page whose waiters share p's queue
  std::vector<int> lock_order;
  volatile int plain_done = 0, q_done = 0;
  volatile int killable_result = 1;
};
Scene* g_scene;

int lock_waiter(void* arg) {
  krevo::lock_page(g_scene->p);
  g_scene->lock_order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
  krevo::unlock_page(g_scene->p);
  krevo::do_task_dead();
}

int plain_waiter(void*) {
  krevo::wait_on_page_locked(g_scene->p);
  g_scene->plain_done = g_scene->plain_done + 1;
  krevo::do_task_dead();
}

int q_waiter(void*) {
  krevo::wait_on_page_locked(g_scene->q);
  g_scene->q_done = 1;
  krevo::do_task_dead();
}

int killable_locker(void*) {
  g_scene->killable_result = krevo::__lock_page_killable(g_scene->p);
  krevo::do_task_dead();
}

unsigned queued(krevo::wait_queue_head* q) {
  unsigned n = 0;
  for (krevo::list_head* l = q->head.next; l != &q->head; l = l->next) n++;
  return n;
}

// A page after p whose record hashes to p's queue.
page* colliding_page(page* block, unsigned pages) {
  for (unsigned i = 1; i < pages; i++)
    if (krevo::page_waitqueue(block + i) == krevo::page_waitqueue(block)) return block + i;
  return nullptr;
}

TEST(PageLock, OneLockWaiterAtATimeAndSharedQueues) {
  krevo_test::KernelEnv env{virtual_board()};
  env.run([&] {
    boot_scheduler(env, 1);
    Scene s;
    g_scene = &s;
    // 2^10 records span well over 256 queues' worth of addresses.
    page* block = krevo::alloc_pages(krevo::GFP_KERNEL, 10);
    s.p = block;
    s.q = colliding_page(block, 1024);
    ASSERT_NE(s.q, nullptr);
    ASSERT_TRUE(krevo::trylock_page(s.p));
    ASSERT_TRUE(krevo::trylock_page(s.q));
    std::vector<Thread> threads;
    for (intptr_t i = 0; i < 3; i++) threads.push_back(spawn(lock_waiter, reinterpret_cast<void*>(i)));
    for (int i = 0; i < 2; i++) threads.push_back(spawn(plain_waiter, nullptr));
    threads.push_back(spawn(q_waiter, nullptr));
    krevo::schedule();  // all asleep now
    krevo::wait_queue_head* wq = krevo::page_waitqueue(s.p);
    EXPECT_EQ(queued(wq), 6u);
    EXPECT_TRUE(krevo::PageWaiters(s.p));
    EXPECT_TRUE(krevo::PageWaiters(s.q));

    krevo::unlock_page(s.p);
    // One lock waiter and both plain waiters are off the queue; two lock waiters and the
    // other page's waiter stay.
    EXPECT_EQ(queued(wq), 3u);
    while (s.lock_order.size() < 3 || s.plain_done < 2) krevo::schedule();
    std::sort(s.lock_order.begin(), s.lock_order.end());
    EXPECT_EQ(s.lock_order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(krevo::PageLocked(s.p));
    // The next wake of p finds only the other page's waiter: p's flag goes, q's stays.
    ASSERT_TRUE(krevo::trylock_page(s.p));
    krevo::unlock_page(s.p);
    EXPECT_FALSE(krevo::PageWaiters(s.p));
    EXPECT_TRUE(krevo::PageWaiters(s.q));
    EXPECT_EQ(s.q_done, 0);
    EXPECT_EQ(queued(wq), 1u);

    krevo::unlock_page(s.q);
    while (!s.q_done) krevo::schedule();
    EXPECT_FALSE(krevo::PageWaiters(s.q));
    EXPECT_EQ(queued(wq), 0u);
    for (Thread& t : threads) {
      while (t.task->state != krevo::TASK_DEAD) krevo::schedule();
      reap(t);
    }
    // Unlocking with nobody waiting does not touch the queue.
    ASSERT_TRUE(krevo::trylock_page(s.p));
    krevo::unlock_page(s.p);
    EXPECT_FALSE(krevo::PageWaiters(s.p));
    krevo::__free_pages(block, 10);
  });
}

TEST(PageLock, KillableLockWaitEndsOnSigkill) {
  krevo_test::KernelEnv env{virtual_board()};
  env.run([&] {
    boot_scheduler(env, 1);
    Scene s;
    g_scene = &s;
    s.p = krevo::alloc_page(krevo::GFP_KERNEL);
    ASSERT_TRUE(krevo::trylock_page(s.p));
    Thread t = spawn(killable_locker, nullptr);
    krevo::schedule();
    EXPECT_EQ(t.task->state, krevo::TASK_KILLABLE);
    ASSERT_EQ(krevo::send_sig(krevo::SIGKILL, t.task, 1), 0);
    while (t.task->state != krevo::TASK_DEAD) krevo::schedule();
    EXPECT_EQ(s.killable_result, -krevo::EINTR);
    EXPECT_TRUE(krevo::PageLocked(s.p));  // still the test's
    EXPECT_EQ(queued(krevo::page_waitqueue(s.p)), 0u);
    reap(t);
    krevo::unlock_page(s.p);
    krevo::__free_page(s.p);
  });
}

}  // namespace
