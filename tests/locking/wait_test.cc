// Wait queues and bit waits: wake counts, exclusive entries, the signal rules of
// prepare_to_wait_event, the bit-wait hash and filters, and sleeping and waking across
// the two processors.
#include <gtest/gtest.h>

#include "host_errno_off.h"

#include <krevo/errno.h>
#include <krevo/jiffies.h>
#include <krevo/wait.h>

#include "common.h"
#include "krevo_test.h"

namespace {

using namespace krevo;
using krevo_test::KernelEnv;
using locking_test::spin_until;

// Entries that record their wake-ups; `wakes` decides what the wake function answers.
struct probe {
  wait_queue_entry e;
  int calls = 0;
  int wake_flags = -1;
  bool wakes = true;
};
int probe_wake(wait_queue_entry* e, unsigned, int flags, void*) {
  auto* p = container_of(e, probe, e);
  p->calls++;
  p->wake_flags = flags;
  return p->wakes;
}
void add_probe(wait_queue_head* q, probe* p, bool exclusive) {
  p->e.private_ = current;
  p->e.func = probe_wake;
  p->e.flags = 0;
  INIT_LIST_HEAD(&p->e.entry);
  if (exclusive)
    add_wait_queue_exclusive(q, &p->e);
  else
    add_wait_queue(q, &p->e);
}

KERNEL_TEST(WaitQueue, WakeCountsExclusiveWaitersOnly) {
  struct Case {
    int nr;
    bool second_refuses;  // the first exclusive waiter's wake function declines
    int expect_calls[4];  // two non-exclusive, then three exclusive in queue order
  };
  const Case cases[] = {
      {1, false, {1, 1, 1, 0}},  // both non-exclusive and the first exclusive
      {2, false, {1, 1, 1, 1}},
      {0, false, {1, 1, 1, 1}},  // 0: everybody
      {1, true, {1, 1, 1, 1}},   // a refusing entry does not count
  };
  for (const Case& c : cases) {
    wait_queue_head q;
    init_waitqueue_head(&q);
    probe p[5];
    add_probe(&q, &p[2], true);
    add_probe(&q, &p[0], false);
    add_probe(&q, &p[3], true);
    add_probe(&q, &p[1], false);
    add_probe(&q, &p[4], true);
    p[2].wakes = !c.second_refuses;
    __wake_up(&q, TASK_NORMAL, c.nr, nullptr);
    for (int i = 0; i < 4; i++) EXPECT_EQ(p[i].calls, c.expect_calls[i]) << "nr " << c.nr << " entry " << i;
    EXPECT_EQ(p[4].calls, c.nr == 0 ? 1 : 0);
    for (auto& x : p) remove_wait_queue(&q, &x.e);
  }
}

KERNEL_TEST(WaitQueue, SyncHintOnlyForOneWaiter) {
  wait_queue_head q;
  init_waitqueue_head(&q);
  probe p;
  add_probe(&q, &p, true);
  __wake_up_sync_key(&q, TASK_NORMAL, 1, nullptr);
  EXPECT_EQ(p.wake_flags, WF_SYNC);
  __wake_up_sync(&q, TASK_NORMAL, 2);
  EXPECT_EQ(p.wake_flags, 0);
  __wake_up_sync_key(nullptr, TASK_NORMAL, 1, nullptr);  // nothing to do
  remove_wait_queue(&q, &p.e);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p.e.entry.next), LIST_POISON1);
}

KERNEL_TEST(WaitQueue, PrepareToWaitEventSignalRules) {
  struct Case {
    long state;
    bool kill;
    long expect;
  };
  const Case cases[] = {
      {TASK_INTERRUPTIBLE, false, -ERESTARTSYS}, {TASK_UNINTERRUPTIBLE, false, 0},
      {TASK_UNINTERRUPTIBLE, true, 0},           {TASK_KILLABLE, false, 0},
      {TASK_KILLABLE, true, -ERESTARTSYS},       {TASK_INTERRUPTIBLE, true, -ERESTARTSYS},
  };
  for (const Case& c : cases) {
    wait_queue_head q;
    init_waitqueue_head(&q);
    wait_queue_entry w;
    init_wait_entry(&w, WQ_FLAG_EXCLUSIVE);
    // Queued by a first pass without a signal, then the signal arrives.
    ASSERT_EQ(prepare_to_wait_event(&q, &w, c.state), 0);
    ASSERT_FALSE(list_empty(&q.head));
    if (c.kill)
      locking_test::set_kill_pending(current);
    else
      locking_test::set_signal_pending(current);
    EXPECT_EQ(prepare_to_wait_event(&q, &w, c.state), c.expect) << c.state << " " << c.kill;
    EXPECT_EQ(list_empty(&q.head), c.expect != 0);
    EXPECT_EQ(list_empty(&w.entry), c.expect != 0);
    locking_test::clear_signals(current);
    finish_wait(&q, &w);
    EXPECT_EQ(current->state, TASK_RUNNING);
    EXPECT_TRUE(list_empty(&q.head));
  }
}

KERNEL_TEST(WaitQueue, FinishWaitAfterAutoremoveTakesNoLock) {
  wait_queue_head q;
  init_waitqueue_head(&q);
  wait_queue_entry w;
  init_wait_entry(&w, 0);
  prepare_to_wait(&q, &w, TASK_UNINTERRUPTIBLE);
  wake_up(&q);
  EXPECT_EQ(current->state, TASK_RUNNING);
  EXPECT_TRUE(list_empty(&w.entry));
  // With the queue's lock held, finish_wait would never return if it took the lock.
  spin_lock(&q.lock);
  finish_wait(&q, &w);
  spin_unlock(&q.lock);
  // An entry still queued is unlinked.
  prepare_to_wait_exclusive(&q, &w, TASK_INTERRUPTIBLE);
  EXPECT_EQ(q.head.next, &w.entry);
  finish_wait(&q, &w);
  EXPECT_TRUE(list_empty(&q.head));
}

KERNEL_TEST(WaitQueue, WaitWokenAfterAnEarlierWakeReturnsAtOnce) {
  wait_queue_head q;
  init_waitqueue_head(&q);
  wait_queue_entry w;
  init_waitqueue_entry(&w, current);
  w.func = woken_wake_function;
  add_wait_queue(&q, &w);
  wake_up(&q);
  EXPECT_TRUE(w.flags & WQ_FLAG_WOKEN);
  EXPECT_EQ(wait_woken(&w, TASK_INTERRUPTIBLE, 1234), 1234);
  EXPECT_FALSE(w.flags & WQ_FLAG_WOKEN);
  EXPECT_EQ(current->state, TASK_RUNNING);
  remove_wait_queue(&q, &w);
}

KERNEL_TEST(BitWait, HashPicksTheHeadFromTheTopEightBits) {
  static unsigned long words[64];
  wait_queue_head* base = bit_waitqueue(nullptr, 0);  // hash of 0 is entry 0
  for (unsigned i = 0; i < 64; i++) {
    for (int bit : {0, 5, 31}) {
      u32 v = (static_cast<u32>(reinterpret_cast<uintptr_t>(&words[i])) << 5) | static_cast<u32>(bit);
      u32 h = (v * 0x61C88647u) >> 24;
      EXPECT_EQ(bit_waitqueue(&words[i], bit) - base, static_cast<long>(h));
    }
  }
}

KERNEL_TEST(BitWait, ActionsAndTheLockBit) {
  unsigned long word = 1;
  wait_bit_key key{&word, 0, jiffies - 1};
  EXPECT_EQ(bit_wait_timeout(&key, TASK_UNINTERRUPTIBLE), -EAGAIN);
  EXPECT_EQ(bit_wait_io_timeout(&key, TASK_UNINTERRUPTIBLE), -EAGAIN);
  key.timeout = jiffies;
  EXPECT_EQ(bit_wait_timeout(&key, TASK_UNINTERRUPTIBLE), -EAGAIN);
  locking_test::set_signal_pending(current);
  EXPECT_EQ(bit_wait(&key, TASK_INTERRUPTIBLE), -EINTR);
  EXPECT_EQ(bit_wait(&key, TASK_UNINTERRUPTIBLE), 0);
  locking_test::clear_signals(current);

  // An action that fails while the bit comes free: the bit is still taken, with 0.
  static unsigned long* lock_word;
  lock_word = &word;
  auto failing = [](wait_bit_key*, int) {
    clear_bit(0, lock_word);
    return -EINTR;
  };
  wait_bit_queue w;
  w.key = {&word, 0, 0};
  init_waitqueue_entry(&w.wait, current);
  w.wait.func = wake_bit_function;
  wait_queue_head* q = bit_waitqueue(&word, 0);
  EXPECT_EQ(__wait_on_bit_lock(q, &w, failing, TASK_INTERRUPTIBLE), 0);
  EXPECT_EQ(word, 1ul);
  EXPECT_TRUE(list_empty(&w.wait.entry));
  // An action that fails with the bit still set gives its error.
  auto failing_held = [](wait_bit_key*, int) { return -EINTR; };
  EXPECT_EQ(__wait_on_bit_lock(q, &w, failing_held, TASK_INTERRUPTIBLE), -EINTR);
  EXPECT_TRUE(list_empty(&w.wait.entry));
  EXPECT_EQ(current->state, TASK_RUNNING);
}

KERNEL_TEST(BitWait, WakeFunctionsFilterByWordBitAndValue) {
  // Two records on one head (one for a word, one for a counter): a key that names
  // another word, another bit, or a bit still set wakes nobody.
  unsigned long word = 0;
  unsigned long other = 0;
  atomic_t counter = ATOMIC_INIT(1);
  wait_queue_head q;
  init_waitqueue_head(&q);
  wait_bit_queue wb, wa;
  wb.key = {&word, 3, 0};
  init_waitqueue_entry(&wb.wait, current);
  wb.wait.func = wake_bit_function;
  wa.key = {&counter, WAIT_ATOMIC_T_BIT_NR, 0};
  init_waitqueue_entry(&wa.wait, current);
  wa.wait.func = wake_atomic_t_function;
  add_wait_queue(&q, &wb.wait);
  add_wait_queue(&q, &wa.wait);
  auto wake_with = [&](void* w, int bit) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    __wake_up_bit(&q, w, bit);
    return current->state == TASK_RUNNING;
  };
  EXPECT_FALSE(wake_with(&other, 3));
  EXPECT_FALSE(wake_with(&word, 4));
  word = 1ul << 3;
  EXPECT_FALSE(wake_with(&word, 3));  // still set
  EXPECT_FALSE(wake_with(&counter, WAIT_ATOMIC_T_BIT_NR));  // counter not 0
  EXPECT_FALSE(list_empty(&wb.wait.entry));
  word = 0;
  EXPECT_TRUE(wake_with(&word, 3));
  EXPECT_TRUE(list_empty(&wb.wait.entry));
  atomic_set(&counter, 0);
  EXPECT_TRUE(wake_with(&counter, WAIT_ATOMIC_T_BIT_NR));
  EXPECT_TRUE(list_empty(&q.head));
  __set_current_state(TASK_RUNNING);
}

TEST(WaitQueue, SleepersOnTheOtherProcessorWake) {
  // CPU 1 sleeps in the event loop; CPU 0 changes the condition and wakes it.
  KernelEnv env;
  static wait_queue_head q;
  static Atomic<int> cond, queued;
  env.run([] { init_waitqueue_head(&q); });
  env.run_both(
      [] {
        for (int round = 1; round <= 200; round++) {
          spin_until([&] { return queued.load() == round; });
          cond.store(round);
          wake_up(&q);
        }
      },
      [] {
        for (int round = 1; round <= 200; round++) {
          queued.store(round);
          wait_event(q, [&] { return cond.load() == round; });
          EXPECT_EQ(current->state, TASK_RUNNING);
        }
      });
  EXPECT_TRUE(list_empty(&q.head));
}

TEST(WaitQueue, InterruptibleSleepEndsOnASignalFromTheOtherProcessor) {
  KernelEnv env;
  static wait_queue_head q;
  static task_struct* sleeper;
  static Atomic<long> result{1};
  env.run([] { init_waitqueue_head(&q); });
  env.run_both(
      [] {
        spin_until([] { return READ_ONCE(sleeper) != nullptr; });
        spin_until([] { return waitqueue_active(&q); });
        locking_test::set_signal_pending(sleeper);
        wake_up_interruptible(&q);
      },
      [] {
        WRITE_ONCE(sleeper, current);
        result.store(wait_event_interruptible(q, [] { return false; }));
        locking_test::clear_signals(current);
      });
  EXPECT_EQ(result.load(), -ERESTARTSYS);
  EXPECT_TRUE(list_empty(&q.head));
}

TEST(BitWait, WaitOnBitAndCounterAcrossProcessors) {
  KernelEnv env;
  static unsigned long word;
  static atomic_t counter;
  static Atomic<int> results[3];
  env.run([] {
    word = 1ul << 7;
    atomic_set(&counter, 3);
  });
  env.run_both(
      [] {
        spin_until([] { return waitqueue_active(bit_waitqueue(&word, 7)); });
        clear_bit(7, &word);
        smp_mb();
        wake_up_bit(&word, 7);
        // The lock bit: CPU 1 takes it again; release it once it waits for it.
        spin_until([] { return results[0].load() == 1; });
        spin_until([] { return waitqueue_active(bit_waitqueue(&word, 7)); });
        clear_bit_unlock(7, &word);
        smp_mb();
        wake_up_bit(&word, 7);
        while (atomic_read(&counter) > 0) {
          spin_until([] { return waitqueue_active(bit_waitqueue(&counter, 0)); });
          atomic_dec(&counter);
          wake_up_atomic_t(&counter);
        }
      },
      [] {
        results[0].store(wait_on_bit(&word, 7, TASK_UNINTERRUPTIBLE) == 0 ? 1 : -1);
        set_bit(7, &word);
        results[1].store(wait_on_bit_lock(&word, 7, TASK_UNINTERRUPTIBLE) == 0 ? 1 : -1);
        results[2].store(wait_on_atomic_t(&counter, atomic_t_wait, TASK_UNINTERRUPTIBLE) == 0 ? 1 : -1);
      });
  for (auto& r : results) EXPECT_EQ(r.load(), 1);
  EXPECT_EQ(word, 1ul << 7);  // taken by the lock wait
  EXPECT_EQ(atomic_read(&counter), 0);
}

}  // namespace
