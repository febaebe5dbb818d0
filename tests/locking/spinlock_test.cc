// Ticket spin locks and read-write spin locks: the word's halves, the variants'
// interrupt and soft-interrupt prologues, the lock text, and exclusion across both
// processors.
#include <gtest/gtest.h>

#include "host_errno_off.h"

#include <krevo/bottom_half.h>
#include <krevo/preempt.h>
#include <krevo/spinlock.h>

#include "common.h"
#include "krevo_test.h"

namespace {

using namespace krevo;
using krevo_test::KernelEnv;

KERNEL_TEST(SpinLock, TicketHalvesWrapTogether) {
  spinlock_t l;
  spin_lock_init(&l);
  for (int i = 0; i < 65536; i++) {
    spin_lock(&l);
    spin_unlock(&l);
  }
  EXPECT_EQ(l.lock.load(), 0u);
  // Near the wrap of the served half: the next half is untouched by its carry.
  l.lock.store(0xFFFFFFFFu);
  EXPECT_FALSE(spin_is_locked(&l));
  spin_lock(&l);
  EXPECT_EQ(l.lock.load(), 0x0000FFFFu);
  EXPECT_TRUE(spin_is_locked(&l));
  spin_unlock(&l);
  EXPECT_EQ(l.lock.load(), 0u);
}

KERNEL_TEST(SpinLock, TrylockLeavesAHeldWordAlone) {
  spinlock_t l;
  spin_lock_init(&l);
  ASSERT_EQ(_raw_spin_trylock(&l), 1);
  EXPECT_EQ(l.lock.load(), 0x00010000u);  // next = served + 1
  EXPECT_EQ(_raw_spin_trylock(&l), 0);
  EXPECT_EQ(l.lock.load(), 0x00010000u);
  spin_unlock(&l);
  EXPECT_EQ(l.lock.load(), 0x00010001u);
}

KERNEL_TEST(SpinLock, BottomHalfFormsCountTheSoftInterruptField) {
  spinlock_t l;
  spin_lock_init(&l);
  s32 before = preempt_count();
  spin_lock_bh(&l);
  EXPECT_EQ(preempt_count(), before + 0x200);
  // A failed try on a held lock leaves the count as it was before the try.
  EXPECT_EQ(_raw_spin_trylock_bh(&l), 0);
  EXPECT_EQ(preempt_count(), before + 0x200);
  spin_unlock_bh(&l);
  EXPECT_EQ(preempt_count(), before);
  ASSERT_EQ(_raw_spin_trylock_bh(&l), 1);
  EXPECT_EQ(preempt_count(), before + 0x200);
  spin_unlock_bh(&l);
  rwlock_t rw;
  rwlock_init(&rw);
  read_lock_bh(&rw);
  EXPECT_EQ(preempt_count(), before + 0x200);
  read_unlock_bh(&rw);
  write_lock_bh(&rw);
  EXPECT_EQ(preempt_count(), before + 0x200);
  write_unlock_bh(&rw);
  EXPECT_EQ(preempt_count(), before);
}

KERNEL_TEST(SpinLock, IrqSaveRestoresTheInterruptStateAsItWas) {
  spinlock_t l;
  spin_lock_init(&l);
  rwlock_t rw;
  rwlock_init(&rw);
  for (bool on : {false, true}) {
    if (on)
      local_irq_enable();
    else
      local_irq_disable();
    unsigned long flags;
    spin_lock_irqsave(&l, flags);
    EXPECT_TRUE(irqs_disabled());
    spin_unlock_irqrestore(&l, flags);
    EXPECT_EQ(irqs_disabled(), !on);
    read_lock_irqsave(&rw, flags);
    EXPECT_TRUE(irqs_disabled());
    read_unlock_irqrestore(&rw, flags);
    EXPECT_EQ(irqs_disabled(), !on);
    write_lock_irqsave(&rw, flags);
    EXPECT_TRUE(irqs_disabled());
    write_unlock_irqrestore(&rw, flags);
    EXPECT_EQ(irqs_disabled(), !on);
    // A failed try restores the state at once.
    spin_lock(&l);
    EXPECT_EQ(spin_trylock_irqsave(&l, flags), 0);
    EXPECT_EQ(irqs_disabled(), !on);
    spin_unlock(&l);
  }
  local_irq_disable();
  spin_lock_irq(&l);
  EXPECT_TRUE(irqs_disabled());
  spin_unlock_irq(&l);
  EXPECT_FALSE(irqs_disabled());
  local_irq_disable();
}

KERNEL_TEST(SpinLock, LockTextBounds) {
  auto addr = [](auto* f) { return reinterpret_cast<unsigned long>(f); };
  EXPECT_EQ(in_lock_functions(addr(&_raw_spin_lock)), 1);
  EXPECT_EQ(in_lock_functions(addr(&_raw_write_unlock_irqrestore)), 1);
  EXPECT_EQ(in_lock_functions(addr(&__raw_spin_lock_wait)), 1);
  EXPECT_EQ(in_lock_functions(reinterpret_cast<unsigned long>(__lock_text_start)), 1);
  EXPECT_EQ(in_lock_functions(reinterpret_cast<unsigned long>(__lock_text_end)), 0);
  EXPECT_EQ(in_lock_functions(addr(&in_lock_functions)), 0);
}

KERNEL_TEST(RwLock, TrylocksAgainstHolders) {
  rwlock_t rw;
  rwlock_init(&rw);
  ASSERT_EQ(write_trylock(&rw), 1);
  EXPECT_EQ(rw.lock.load(), 0x80000000u);
  EXPECT_EQ(read_trylock(&rw), 0);
  EXPECT_EQ(write_trylock(&rw), 0);
  write_unlock(&rw);
  ASSERT_EQ(read_trylock(&rw), 1);
  read_lock(&rw);
  EXPECT_EQ(rw.lock.load(), 2u);
  EXPECT_EQ(write_trylock(&rw), 0);
  read_unlock(&rw);
  read_unlock(&rw);
  EXPECT_EQ(rw.lock.load(), 0u);
}

TEST(SpinLock, ExcludesAcrossProcessorsInTicketOrder) {
  // Both processors add to one counter under the lock, with an unlocked
  // read-modify-write in the section that would lose updates without exclusion.
  KernelEnv env;
  static spinlock_t l;
  static u32 counter;
  static Atomic<int> inside;
  constexpr int N = 40000;
  env.run([] {
    spin_lock_init(&l);
    counter = 0;
  });
  auto work = [] {
    for (int i = 0; i < N; i++) {
      SpinLockGuard g(l);
      EXPECT_EQ(inside.fetch_add(1), 0);
      WRITE_ONCE(counter, READ_ONCE(counter) + 1);
      inside.fetch_sub(1);
    }
  };
  env.run_both(work, work);
  EXPECT_EQ(counter, 2u * N);
  EXPECT_FALSE(spin_is_locked(&l));
}

TEST(RwLock, ReadersKeepEnteringWhileAWriterSpins) {
  KernelEnv env;
  static rwlock_t rw;
  static Atomic<int> phase;
  env.run([] { rwlock_init(&rw); });
  env.run_both(
      [] {
        read_lock(&rw);
        phase.store(1);
        // The writer on CPU 1 is spinning: readers still get in.
        locking_test::spin_until([] { return phase.load() == 2; });
        for (int i = 0; i < 1000; i++) cpu_relax();
        EXPECT_EQ(read_trylock(&rw), 1);
        read_lock(&rw);
        EXPECT_EQ(rw.lock.load(), 3u);
        EXPECT_EQ(phase.load(), 2);
        read_unlock(&rw);
        read_unlock(&rw);
        read_unlock(&rw);
      },
      [] {
        locking_test::spin_until([] { return phase.load() == 1; });
        phase.store(2);
        write_lock(&rw);
        EXPECT_EQ(rw.lock.load(), 0x80000000u);
        phase.store(3);
        write_unlock(&rw);
      });
  EXPECT_EQ(phase.load(), 3);
  EXPECT_EQ(rw.lock.load(), 0u);
}

TEST(RwLock, WritersExcludeReadersAcrossProcessors) {
  KernelEnv env;
  static rwlock_t rw;
  static u32 a, b;
  constexpr int N = 20000;
  env.run([] { rwlock_init(&rw); a = b = 0; });
  env.run_both(
      [] {
        for (int i = 0; i < N; i++) {
          WriteLockGuard g(rw);
          WRITE_ONCE(a, a + 1);
          WRITE_ONCE(b, b + 1);
        }
      },
      [] {
        for (int i = 0; i < N; i++) {
          ReadLockGuard g(rw);
          EXPECT_EQ(READ_ONCE(a), READ_ONCE(b));
        }
      });
  EXPECT_EQ(a, u32{N});
}

}  // namespace
