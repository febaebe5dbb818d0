// The periodic tick (interim: Compare re-armed every millisecond of Count, 405,000 counts
// at the board's default rate, calling the scheduler's tick; no jiffies, timers or clock
// events yet). Compare's line (IP7) is served through the interrupt core.
#include <krevo/errno.h>
#include <krevo/interrupt.h>
#include <krevo/kernel.h>
#include <krevo/sched.h>
#include <krevo/tick.h>

#include "asm/irq.h"
#include "asm/mipsregs.h"

namespace krevo {

namespace {

constexpr u32 kCountsPerTick = 405000;

irqreturn_t tick_interrupt(int, void*) {
  tick_interim_interrupt();
  return IRQ_HANDLED;
}

irq_action tick_action = {
    .handler = tick_interrupt,
    .flags = IRQ_REQ_TIMER | IRQ_REQ_PERCPU | IRQ_REQ_NO_THREAD,
    .name = "timer",
};

}  // namespace

void tick_interim_start() {
  // The action serves both processors' lines: the second start finds it installed.
  int err = setup_irq(MIPS_CPU_IRQ_BASE + 7, &tick_action);
  BUG_ON(err != 0 && err != -EBUSY);
  write_c0_compare(read_c0_count() + kCountsPerTick);
}

void tick_interim_interrupt() {
  u32 next = read_c0_compare() + kCountsPerTick;
  // A tick that came too late for the next deadline starts the period anew.
  if (static_cast<s32>(next - read_c0_count()) <= 0) next = read_c0_count() + kCountsPerTick;
  write_c0_compare(next);
  scheduler_tick();
}

}  // namespace krevo
