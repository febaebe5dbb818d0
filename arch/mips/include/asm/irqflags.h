// Local interrupt masking on Status bits 0-4 (IE, EXL, ERL and the two mode bits).
//
// Disabling clears all five bits; the flags are the whole previous Status word; restoring
// clears the five bits again and sets IE from bit 0 of the flags only. On the box each
// write is followed by the hazard barrier; the hosted processor has no hazard, and a
// write that sets IE again is a poll point.
#pragma once
#include "asm/mipsregs.h"

namespace krevo {

constexpr u32 ST0_IRQ_BITS = 0x1Fu;

__always_inline unsigned long arch_local_save_flags() { return read_c0_status(); }

__always_inline void arch_local_irq_disable() { write_c0_status(read_c0_status() & ~ST0_IRQ_BITS); }

__always_inline unsigned long arch_local_irq_save() {
  u32 s = read_c0_status();
  write_c0_status(s & ~ST0_IRQ_BITS);
  return s;
}

__always_inline void arch_local_irq_restore(unsigned long flags) {
  u32 s = read_c0_status() & ~ST0_IRQ_BITS;
  write_c0_status(s | (static_cast<u32>(flags) & ST0_IE));
}

__always_inline void arch_local_irq_enable() {
  write_c0_status((read_c0_status() & ~ST0_IRQ_BITS) | ST0_IE);
}

__always_inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & ST0_IE); }
__always_inline bool arch_irqs_disabled() { return arch_irqs_disabled_flags(read_c0_status()); }

#define local_irq_save(flags) ((flags) = ::krevo::arch_local_irq_save())
#define local_irq_restore(flags) ::krevo::arch_local_irq_restore(flags)
#define local_irq_disable() ::krevo::arch_local_irq_disable()
#define local_irq_enable() ::krevo::arch_local_irq_enable()
#define local_save_flags(flags) ((flags) = ::krevo::arch_local_save_flags())
#define irqs_disabled() ::krevo::arch_irqs_disabled()
#define irqs_disabled_flags(flags) ::krevo::arch_irqs_disabled_flags(flags)

}  // namespace krevo
