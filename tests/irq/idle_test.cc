// The idle wait: its choice ("nowait"), the wait that the timer interrupt ends, and the
// reschedule test that keeps a wait from sleeping through a reschedule.
#include <gtest/gtest.h>

#include <string>

#include "krevo_test.h"
#include "log_capture.h"
#include "host_errno_off.h"

#include <krevo/irq.h>
#include "asm/idle.h"
#include "asm/irq.h"
#include "asm/irqflags.h"
#include "asm/mipsregs.h"

using namespace krevo;

namespace {

constexpr u32 RESCHED = 1u << 2;
unsigned ticks;

irqreturn_t tick(int, void*) {
  ticks++;
  write_c0_compare(read_c0_compare());  // acknowledged
  current_thread_info()->flags |= RESCHED;
  return IRQ_HANDLED;
}

// The interrupt entry as the exception vector and the interrupt stub would run it: the
// handlers run with interrupts off.
void irq_gate(u32) {
  if (((read_c0_cause() >> 2) & 0x1F) != 0) return;
  u32 status = read_c0_status();
  write_c0_status(status & ~ST0_IE);
  plat_irq_dispatch();
  write_c0_status(status);
}

sim::Settings virtual_board() {
  sim::Settings s = krevo_test::KernelEnv::small_board();
  s.clock = sim::Clock::Mode::Virtual;
  return s;
}

// Interrupt set-up with the timer line requested, on a virtual clock.
void set_up_timer() {
  early_irq_init();
  arch_init_irq();
  hw_bind_gate((read_c0_ebase() & 0xFFFFF000u) + 0x180, irq_gate);
  ASSERT_EQ(request_irq(136, tick, IRQ_REQ_PERCPU | IRQ_REQ_TIMER, "timer", nullptr), 0);
  ticks = 0;
  current_thread_info()->flags &= ~RESCHED;
}

TEST(Idle, ChoiceOfTheWaitRoutine) {
  krevo_test::KernelEnv env(virtual_board());
  env.run([] {
    LogCapture log;
    nowait = false;
    check_wait();
    EXPECT_EQ(cpu_wait, r4k_wait);
    EXPECT_EQ(log.text(), "");

    char opt[] = "";
    EXPECT_EQ(wait_disable(opt), 1);
    cpu_wait = nullptr;
    check_wait();
    EXPECT_EQ(cpu_wait, nullptr);
    EXPECT_EQ(log.text(), "Wait instruction disabled.\n");
    // Without a routine the idle pass only enables interrupts (nothing is armed: a wait
    // would never end).
    arch_cpu_idle();
    EXPECT_TRUE(read_c0_status() & ST0_IE);
    nowait = false;
  });
}

TEST(Idle, TheTimerInterruptEndsTheWait) {
  krevo_test::KernelEnv env(virtual_board());
  env.run([] {
    set_up_timer();
    cpu_wait = r4k_wait;
    u32 start = read_c0_count();
    write_c0_compare(start + 405000);  // 1 ms on
    arch_cpu_idle();
    EXPECT_EQ(ticks, 1u);
    EXPECT_TRUE(read_c0_status() & ST0_IE);
    EXPECT_GE(read_c0_count() - start, 405000u);
    free_irq(136, nullptr);
  });
}

// A reschedule already due: neither routine waits (nothing is armed, so a wait would
// never end). An interrupt already pending when the wait starts ends it at once.
TEST(Idle, NoWaitWhenARescheduleIsDue) {
  krevo_test::KernelEnv env(virtual_board());
  env.run([] {
    set_up_timer();
    current_thread_info()->flags |= RESCHED;
    r4k_wait();
    EXPECT_TRUE(read_c0_status() & ST0_IE);
    local_irq_disable();
    r4k_wait_irqoff();
    EXPECT_TRUE(read_c0_status() & ST0_IE);
    EXPECT_EQ(ticks, 0u);

    // The timer fires while interrupts are off: the wait returns at once, and the
    // interrupt is taken when they are enabled.
    local_irq_disable();
    current_thread_info()->flags &= ~RESCHED;
    write_c0_compare(read_c0_count() + 4050);
    while (!(read_c0_cause() & STATUSF_IP(7))) cpu_relax();
    r4k_wait_irqoff();
    EXPECT_EQ(ticks, 1u);
    free_irq(136, nullptr);
  });
}

}  // namespace
