// What processor bring-up needs of trap set-up and of the level-1 interrupt controller
// until they land. Of the controller: which thread each source may be unmasked on.
// Of trap set-up: the
// exception base, the board hooks, the timer lines and per-processor set-up (here only
// its Status part: the exceptions leave the boot vectors). The trap code's own
// definitions take their place.
#include "asm/mipsregs.h"
#include "asm/smp.h"
#include "asm/traps.h"

namespace krevo {

[[gnu::weak]] unsigned long ebase = 0x80000000ul;
[[gnu::weak]] void (*board_nmi_handler_setup)();
[[gnu::weak]] void (*board_ebase_setup)();
[[gnu::weak]] int cp0_compare_irq = 7;
[[gnu::weak]] int cp0_perfcount_irq = -1;
[[gnu::weak]] u32 next_cpu[161];
[[gnu::weak]] void per_cpu_trap_init(bool) { write_c0_status(read_c0_status() & ~ST0_BEV); }

}  // namespace krevo
