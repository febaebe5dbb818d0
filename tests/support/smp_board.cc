#include "smp_board.h"

#include <krevo/spinlock.h>

#include "host_errno_off.h"
#include <krevo/cpumask.h>
#include <krevo/interrupt.h>
#include <krevo/irq.h>
#include <krevo/sched.h>
#include "asm/cpu-info.h"
#include "asm/hosted.h"
#include "asm/irq.h"
#include "asm/irqflags.h"
#include "asm/mipsregs.h"
#include "asm/smp.h"
#include "asm/time.h"
#include "asm/traps.h"

namespace krevo_test {

using namespace krevo;

std::atomic<int> ipi_interrupts[2];

namespace {

constexpr u32 IE_SW0 = 1u << 8, IE_SW1 = 1u << 9;

// The processor lines that are pending and enabled, handed to the interrupt core. Both
// threads read both software bits; software line k is CPU k's (thread 0 booted). As the
// interrupt entry does, the handlers run in kernel mode with interrupts off and EXL clear,
// and the Status of the interrupted code comes back before the return.
void interrupt_gate(u32) {
  u32 status = read_c0_status();
  u32 pending = read_c0_cause() & status & 0xFF00u;
  local_irq_disable();
  for (unsigned line = 0; line < 8; line++) {
    if (!(pending & (1u << (8 + line)))) continue;
    if (line < 2) {
      if (line != smp_processor_id()) continue;
      ipi_interrupts[line]++;
    }
    (void)generic_handle_irq(MIPS_CPU_IRQ_BASE + line);
  }
  write_c0_status((read_c0_status() & ~ST0_IRQ_BITS) | (status & ST0_IRQ_BITS));
}

}  // namespace

void smp_board_setup() {
  // The general vector, and the interrupt vector that per-CPU trap set-up selects: at
  // EBase, and 0x400 up once the exception-base set-up has relocated the threads'
  // vectors.
  for (u32 base : {0x80000000u, 0x80000400u}) {
    hw_bind_gate(base + 0x180u, interrupt_gate);
    hw_bind_gate(base + 0x200u, interrupt_gate);
  }
  early_irq_init();
  arch_init_irq();
  cpu_probe();
  mips_hpt_frequency = 405000000;
  mp_ops = nullptr;
  register_smp_ops(&bmips43xx_smp_ops);
  mp_ops->smp_setup();
  smp_prepare_boot_cpu();
  smp_prepare_cpus(2);
  ipi_interrupts[0] = ipi_interrupts[1] = 0;
}

void smp_board_teardown() {
  free_irq(MIPS_CPU_IRQ_BASE + 0, nullptr);
  free_irq(MIPS_CPU_IRQ_BASE + 1, nullptr);
  if (cp0_timer_irq_installed) remove_irq(c0_compare_irqaction.irq, &c0_compare_irqaction);
  set_cpu_online(1, false);
  cpumask_clear(&cpu_callin_map);
  cpumask_clear(&bmips_booted_mask);
  cpumask_clear(&cpu_sibling_setup_map);
  cpumask_clear(&cpu_core_setup_map);
  for (auto& m : cpu_sibling_map) cpumask_clear(&m);
  for (auto& m : cpu_core_map) cpumask_clear(&m);
  cp0_timer_irq_installed = 0;
  board_ebase_setup = nullptr;
  board_nmi_handler_setup = nullptr;
}

void smp_serve_ipis_on() {
  write_c0_status(read_c0_status() | IE_SW0 | IE_SW1);
  local_irq_enable();
}

void smp_serve_ipis_off() {
  local_irq_disable();
  write_c0_status(read_c0_status() & ~(IE_SW0 | IE_SW1));
}

SmpBoard::SmpBoard() { e.run(smp_board_setup); }
SmpBoard::~SmpBoard() { e.run(smp_board_teardown); }

void run_both_serving(KernelEnv& env, const std::function<void()>& fn0,
                      const std::function<void()>& fn1) {
  std::atomic<int> finished{0};
  auto side = [&finished](const std::function<void()>& fn) {
    return [&finished, &fn] {
      smp_serve_ipis_on();
      fn();
      finished.fetch_add(1);
      while (finished.load() < 2) cpu_relax();
      smp_serve_ipis_off();
    };
  };
  env.run([] { set_cpu_online(1, true); });
  env.run_both(side(fn0), side(fn1));
  env.run([] { set_cpu_online(1, false); });
}

}  // namespace krevo_test
