// The hosted processor glue: stack switching between kernel stacks with gp, and
// interrupts taken only at poll points.
#include <gtest/gtest.h>

#include <vector>

#include "asm/hosted.h"
#include "asm/hosted_stack.h"
#include "asm/irqflags.h"
#include "asm/mipsregs.h"
#include "asm/thread_info.h"
#include "krevo_test.h"

using namespace krevo;

namespace {

// Two "tasks" ping-pong through krevo_switch_stack; each keeps its own gp.
struct Ping {
  uintptr_t main_sp = 0, task_sp = 0;
  std::vector<int> trace;
  u32 task_gp = 0;
  u32 gp_seen_in_task = 0;
};
Ping ping;

void task_body(void*) {
  hosted_stack_switch_end(nullptr);
  for (int i = 0;; i++) {
    ping.gp_seen_in_task = hw_get_gp();
    ping.trace.push_back(100 + i);
    void* save;
    hosted_stack_switch_begin(&save, nullptr, 0);
    krevo_switch_stack(&ping.task_sp, ping.main_sp);
    hosted_stack_switch_end(save);
  }
}

TEST(Hosted, SwitchStacksKeepsEachTasksGp) {
  krevo_test::KernelEnv env;
  env.run([&] {
    ping = Ping{};
    // The second task's stack: a THREAD_SIZE block of RAM below the test's own.
    u32 phys = 0x04000000;
    auto* ti = static_cast<thread_info*>(env.board().ram_ptr(phys));
    ping.task_gp = static_cast<u32>(reinterpret_cast<uintptr_t>(ti));
    ping.task_sp = krevo_init_stack(reinterpret_cast<uintptr_t>(ti) + THREAD_SIZE, task_body, nullptr);
    u32 my_gp = hw_get_gp();
    for (int i = 0; i < 3; i++) {
      ping.trace.push_back(i);
      // A task switch saves and restores gp around the register switch.
      hw_set_gp(ping.task_gp);
      void* save;
      hosted_stack_switch_begin(&save, ti, THREAD_SIZE);
      krevo_switch_stack(&ping.main_sp, ping.task_sp);
      hosted_stack_switch_end(save);
      EXPECT_EQ(ping.gp_seen_in_task, ping.task_gp);
      hw_set_gp(my_gp);
    }
    EXPECT_EQ(ping.trace, (std::vector<int>{0, 100, 1, 101, 2, 102}));
    EXPECT_EQ(hw_get_gp(), my_gp);
  });
}

int interrupts_taken;
u32 status_in_handler;

void count_interrupt(u32) {
  interrupts_taken++;
  status_in_handler = read_c0_status();
  // Acknowledge: drop the software interrupt request.
  write_c0_cause(read_c0_cause() & ~0x100u);
}

TEST(Hosted, InterruptsArriveOnlyAtPollPoints) {
  krevo_test::KernelEnv env;
  env.run([&] {
    interrupts_taken = 0;
    u32 ebase = read_c0_ebase() & 0xFFFFF000u;
    hw_bind_gate(ebase + 0x180, count_interrupt);
    write_c0_status(ST0_CU0 | 0x100);  // IM0 unmasked, interrupts off
    write_c0_cause(read_c0_cause() | 0x100);  // software interrupt 0 pending
    hw_poll();
    EXPECT_EQ(interrupts_taken, 0);  // masked by Status.IE
    local_irq_enable();  // setting IE again is a poll point
    EXPECT_EQ(interrupts_taken, 1);
    EXPECT_TRUE(status_in_handler & ST0_EXL);
    EXPECT_FALSE(read_c0_status() & ST0_EXL);
    hw_poll();
    EXPECT_EQ(interrupts_taken, 1);  // acknowledged
    unsigned long flags = arch_local_irq_save();
    write_c0_cause(read_c0_cause() | 0x100);
    hw_poll();
    EXPECT_EQ(interrupts_taken, 1);
    arch_local_irq_restore(flags);
    EXPECT_EQ(interrupts_taken, 2);
    local_irq_disable();
    hw_unbind_gate(ebase + 0x180);
  });
}

}  // namespace
