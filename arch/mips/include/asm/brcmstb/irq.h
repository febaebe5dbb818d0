// The chip's level-1 interrupt controller: one block of registers per hardware thread,
// reached in the register window.
#pragma once
#include <krevo/cpumask.h>
#include <krevo/types.h>

namespace krevo {

struct irq_data;

// Register-space offsets of the two blocks and the registers within a block (word w of
// each kind at + 4 w).
constexpr u32 BRCM_L1_BLOCK[2] = {0x411400, 0x411600};
constexpr u32 L1_STATUS = 0x00, L1_MASK_STATUS = 0x0C, L1_MASK_SET = 0x18, L1_MASK_CLEAR = 0x24;

// The thread (0 or 1) each level-1 interrupt may be unmasked on.
extern u32 next_cpu[161];

// The standby save area: thread 0's mask status words, and a flag word.
struct brcm_irq_save {
  u32 mask[3];
  u32 flag;
};
extern brcm_irq_save brcm_irq_state;

void brcm_intc_dispatch(u32 block);
void flip_tp(unsigned irq);
void brcm_intc_enable(irq_data* d);
void brcm_intc_disable(irq_data* d);
int brcm_intc_set_affinity(irq_data* d, const cpumask* dest, bool force);
void brcm_irq_standby_enter(unsigned wake_irq);
void brcm_irq_standby_exit();

}  // namespace krevo
