// The board's device models as other parts of the board reach them.
//
// `install_devices` (board.h) builds every model and maps it on the bus; these find a
// model again by the address it is mapped at. Adding a peripheral model: derive from
// `Device`, map it in `install_devices` (`board.bus().map(base, size, dev)` and
// `board.own(dev)`), and give it its interrupt output as an `IrqLine`: a level-1
// source (`l1_intc(board).line(n)`) or a level-2 input (`hif_l2(board).input(bit)`).
// A model that must act at a board time arms a clock event (clock.h).
#pragma once
#include "sim/board.h"
#include "sim/chip.h"
#include "sim/intc.h"
#include "sim/periph.h"
#include "sim/timers.h"

namespace sim {

Intc& l1_intc(Board& board);
L2Intc& hif_l2(Board& board);
L2Intc& pm_l2(Board& board);
WakeTimer& wake_timer(Board& board);
TimerBlock& timer_block(Board& board);
ChipCtrl& chip_ctrl(Board& board);
BmipsCore& bmips_core(Board& board);
RegStore& aon_pinmux(Board& board);
RegStore& power_block(Board& board);
RegStore& usb_block(Board& board);
SataBlock& sata_block(Board& board);
RegStore& ebi_block(Board& board);
RegStore& nand_cs_block(Board& board);

}  // namespace sim
