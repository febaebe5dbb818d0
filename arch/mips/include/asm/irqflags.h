// Local interrupt masking on Status bits 0-4.
#pragma once
#include "asm/mipsregs.h"

namespace krevo {

__always_inline unsigned long arch_local_save_flags() { return read_c0_status(); }

__always_inline unsigned long arch_local_irq_save() {
  u32 s = read_c0_status();
  write_c0_status(s & ~0x1Fu);
  return s & ST0_IE;
}

__always_inline void arch_local_irq_restore(unsigned long flags) {
  u32 s = read_c0_status();
  write_c0_status((s & ~ST0_IE) | (flags & ST0_IE));  // a poll point when IE comes back
}

__always_inline void arch_local_irq_disable() { write_c0_status(read_c0_status() & ~0x1Fu); }
__always_inline void arch_local_irq_enable() {
  write_c0_status((read_c0_status() & ~0x1Fu) | ST0_IE);
}
__always_inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & ST0_IE); }
__always_inline bool arch_irqs_disabled() { return arch_irqs_disabled_flags(read_c0_status()); }

#define local_irq_save(flags) ((flags) = ::krevo::arch_local_irq_save())
#define local_irq_restore(flags) ::krevo::arch_local_irq_restore(flags)
#define local_irq_disable() ::krevo::arch_local_irq_disable()
#define local_irq_enable() ::krevo::arch_local_irq_enable()
#define irqs_disabled() ::krevo::arch_irqs_disabled()

}  // namespace krevo
