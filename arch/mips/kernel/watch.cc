// Hardware watch registers: probing the pairs present, loading a task's watch points,
// reading back which matched, and the watch exception.
#include <krevo/kernel.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include "asm/cpu-info.h"
#include "asm/irqflags.h"
#include "asm/mipsregs.h"
#include "asm/watch.h"

namespace krevo {

// Each pair of the first four: which of the I, R, W enables of WatchLo and which address
// mask bits of WatchHi stick make up its mask. Pairs past the fourth are only counted.
void mips_probe_watch_registers(cpu_data_entry* c) {
  if (!(c->options & MIPS_CPU_WATCH)) return;
  c->watch_reg_count = 0;
  c->watch_reg_use_cnt = 0;
  for (unsigned n = 0; n < NUM_WATCH_REGS; n++) {
    write_c0(CP0_WATCHLO, n, MIPS_WATCHLO_IRW);
    u32 lo = read_c0(CP0_WATCHLO, n);
    write_c0(CP0_WATCHLO, n, 0);
    c->watch_reg_masks[n] = static_cast<u16>(lo & MIPS_WATCHLO_IRW);
    c->watch_reg_count++;
    c->watch_reg_use_cnt++;
    write_c0(CP0_WATCHHI, n, MIPS_WATCHHI_MASK);
    u32 hi = read_c0(CP0_WATCHHI, n);
    c->watch_reg_masks[n] = static_cast<u16>(c->watch_reg_masks[n] | (hi & MIPS_WATCHHI_MASK));
    if (!(hi & MIPS_WATCHHI_M)) return;
  }
  // Pairs 5 to 8 are counted as WatchHi 4, 5 and 6 announce them.
  for (unsigned n = NUM_WATCH_REGS; n < 7; n++) {
    c->watch_reg_count++;
    if (!(read_c0(CP0_WATCHHI, n) & MIPS_WATCHHI_M)) return;
  }
  c->watch_reg_count++;
}

// Highest pair first; WatchHi gets the global match and ones in its status bits, which
// clears them.
void mips_install_watch_registers(task_struct* t) {
  const mips3264_watch_reg_state& w = t->thread.watch;
  unsigned used = current_cpu_data().watch_reg_use_cnt;
  BUG_ON(used < 1 || used > NUM_WATCH_REGS);
  for (unsigned n = used; n-- > 0;) {
    write_c0(CP0_WATCHLO, n, w.watchlo[n]);
    write_c0(CP0_WATCHHI, n, w.watchhi[n] | MIPS_WATCHHI_G | MIPS_WATCHHI_IRW);
  }
}

// The status bits say which kind of access matched. A single pair whose status bits read
// 0 reports the enables of its WatchLo instead.
void mips_read_watch_registers() {
  mips3264_watch_reg_state& w = current->thread.watch;
  unsigned used = current_cpu_data().watch_reg_use_cnt;
  BUG_ON(used < 1 || used > NUM_WATCH_REGS);
  for (unsigned n = used; n-- > 0;)
    w.watchhi[n] = static_cast<u16>(read_c0(CP0_WATCHHI, n) & 0xFFF);
  if (used == 1 && (w.watchhi[0] & MIPS_WATCHHI_IRW) == 0)
    w.watchhi[0] = static_cast<u16>(w.watchhi[0] | (w.watchlo[0] & MIPS_WATCHLO_IRW));
}

void mips_clear_watch_registers() {
  unsigned present = current_cpu_data().watch_reg_count;
  BUG_ON(present > 8);
  for (unsigned n = present; n-- > 0;) write_c0(CP0_WATCHLO, n, 0);
}

void do_watch(pt_regs*) {
  write_c0_cause(read_c0_cause() & ~CAUSEF_WP);
  if (__atomic_load_n(&current_thread_info()->flags, __ATOMIC_RELAXED) & (1u << TIF_LOAD_WATCH)) {
    mips_read_watch_registers();
    local_irq_enable();
    siginfo info{};
    info.si_signo = SIGTRAP;
    info.si_code = TRAP_HWBKPT;
    (void)force_sig_info(SIGTRAP, &info, current);
  } else {
    mips_clear_watch_registers();
    local_irq_enable();
  }
}

}  // namespace krevo
