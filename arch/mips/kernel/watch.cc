// Hardware watch registers (interim: the probe of the pairs present; installing, reading
// back and the watch exception come with the exception code).
#include "asm/cpu-info.h"
#include "asm/mipsregs.h"

namespace krevo {

namespace {

constexpr u32 MIPS_WATCHLO_IRW = 0x7;
constexpr u32 MIPS_WATCHHI_MASK = 0xFF8;
constexpr u32 MIPS_WATCHHI_M = 0x80000000u;  // another pair follows

}  // namespace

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

}  // namespace krevo
