// Hardware watch points: the processor's WatchLo/WatchHi pairs, loaded with a task's
// watch points while it runs.
#pragma once
#include <krevo/types.h>
#include "asm/thread_info.h"

namespace krevo {

struct task_struct;
struct pt_regs;
struct cpu_data_entry;

// WatchLo: the doubleword address (bits 31-3) and the enables I (bit 2, fetch), R (bit 1,
// load), W (bit 0, store). WatchHi: M (bit 31: another pair follows), G (bit 30: any
// ASID), the ASID (bits 23-16), the address mask (bits 11-3) and the I, R, W status bits
// (bits 2-0, set by a match, cleared by writing ones).
constexpr u32 MIPS_WATCHLO_IRW = 0x7;
constexpr u32 MIPS_WATCHHI_G = 0x40000000u, MIPS_WATCHHI_M = 0x80000000u;
constexpr u32 MIPS_WATCHHI_MASK = 0xFF8, MIPS_WATCHHI_IRW = 0x7;

void mips_probe_watch_registers(cpu_data_entry* c);
void mips_install_watch_registers(task_struct* t);
void mips_read_watch_registers();
void mips_clear_watch_registers();
// The watch exception (ExcCode 23).
void do_watch(pt_regs* regs);

}  // namespace krevo
