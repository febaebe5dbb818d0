// The level-1 interrupt controller and the top-level interrupt dispatch.
//
// Each hardware thread has its own block of level-1 mask registers; a source is served
// by the thread whose block leaves it unmasked. `next_cpu` says which thread that is for
// each source: unmasking goes there, an affinity change moves it, and after each
// occurrence `flip_tp` may hand the source to the other thread.
#include <krevo/irq.h>
#include <krevo/kernel.h>
#include <krevo/bitops.h>
#include "asm/brcmstb/irq.h"
#include "asm/io.h"
#include "asm/irq.h"
#include "asm/irqflags.h"
#include "asm/mipsregs.h"

namespace krevo {

u32 next_cpu[161];
brcm_irq_save brcm_irq_state;

namespace {

constexpr uintptr_t REG_WINDOW = 0x90000000;  // register space at physical + 0x80000000
constexpr u32 L2_HIF_CLEAR = 0x411008, L2_HIF_MASK_SET = 0x411010;
constexpr u32 S3_IRQ_QUIET = 0x406600, S3_IRQ_QUIET_VALUE = 0x00070000;

u32 reg_read(u32 off) { return __raw_readl(REG_WINDOW + off); }

// Every mask write is read back, so that it has reached the controller before the code
// goes on.
void reg_write_sync(u32 off, u32 v) {
  __raw_writel(v, REG_WINDOW + off);
  (void)reg_read(off);
}

u32 word_off(unsigned irq) { return 4 * ((irq - 1) / 32); }
u32 bit_of(unsigned irq) { return 1u << ((irq - 1) % 32); }

void l1_mask(unsigned thread, unsigned irq) {
  reg_write_sync(BRCM_L1_BLOCK[thread] + L1_MASK_SET + word_off(irq), bit_of(irq));
}
void l1_unmask(unsigned thread, unsigned irq) {
  reg_write_sync(BRCM_L1_BLOCK[thread] + L1_MASK_CLEAR + word_off(irq), bit_of(irq));
}

irq_chip brcm_intc_type = {
    .name = "BRCM L1",
    .ack = brcm_intc_disable,
    .mask = brcm_intc_disable,
    .mask_ack = brcm_intc_disable,
    .unmask = brcm_intc_enable,
    .set_affinity = brcm_intc_set_affinity,
};

}  // namespace

void brcm_intc_enable(irq_data* d) {
  unsigned irq = d->irq;
  if (irq >= 1 && irq <= BRCM_L1_IRQS)
    l1_unmask(next_cpu[irq], irq);
  else
    BUG_ON(irq < 1 || irq > BRCM_L1_CHIP_IRQS);
}

void brcm_intc_disable(irq_data* d) {
  unsigned irq = d->irq;
  if (irq >= 1 && irq <= BRCM_L1_IRQS) {
    l1_mask(0, irq);
    if (cpu_online(1)) l1_mask(1, irq);
  } else {
    BUG_ON(irq < 1 || irq > BRCM_L1_CHIP_IRQS);
  }
}

int brcm_intc_set_affinity(irq_data* d, const cpumask* dest, bool) {
  unsigned irq = d->irq;
  unsigned long flags;
  local_irq_save(flags);
  unsigned target = cpumask_test_cpu(0, dest) ? 0 : 1;
  if (irq >= 1 && irq <= BRCM_L1_IRQS) {
    l1_mask(target ^ 1, irq);
    l1_unmask(target, irq);
    next_cpu[irq] = target;
  } else if (irq > BRCM_L1_IRQS && irq <= BRCM_L1_CHIP_IRQS) {
    next_cpu[irq] = target;
  }
  local_irq_restore(flags);
  return 0;
}

// Hands irq, just handled here, to the other thread when its affinity allows. Only an
// online thread takes it (an offline one would leave it unserved), and an interrupt the
// core left masked (disabled, or its handler not done with it) stays masked: the other
// thread gets it when the core unmasks it.
void flip_tp(unsigned irq) {
  unsigned other = smp_processor_id() ^ 1;
  irq_data* d = irq_get_irq_data(irq);
  if (!d || !cpumask_test_cpu(other, irq_data_get_affinity_mask(d))) return;
  if (!cpu_online(other)) return;
  next_cpu[irq] = other;
  if (irq > BRCM_L1_IRQS || irqd_irq_masked(d)) return;
  l1_mask(other ^ 1, irq);
  l1_unmask(other, irq);
}

void brcm_intc_dispatch(u32 block) {
  for (unsigned w = 0; w < 3; w++) {
    u32 pending = reg_read(block + L1_STATUS + 4 * w) & ~reg_read(block + L1_MASK_STATUS + 4 * w);
    while (pending) {
      unsigned b = static_cast<unsigned>(__ffs(pending));
      pending &= pending - 1;
      unsigned irq = 32 * w + b + 1;
      do_IRQ(irq);
      flip_tp(irq);
    }
  }
}

void plat_irq_dispatch() {
  u32 pending = ((read_c0_cause() & read_c0_status()) >> STATUSB_IP0) & 0xFF;
  while (pending) {
    unsigned k = static_cast<unsigned>(__ffs(pending));
    pending &= pending - 1;
    if (k == 2 || k == 3) {
      clear_c0_status(STATUSF_IP(k));
      brcm_intc_dispatch(BRCM_L1_BLOCK[k - 2]);
      set_c0_status(STATUSF_IP(k));
    } else {
      do_IRQ(MIPS_CPU_IRQ_BASE + k);
    }
  }
}

void arch_init_irq() {
  mips_cpu_irq_init();
  for (unsigned w = 0; w < 3; w++) {
    reg_write_sync(BRCM_L1_BLOCK[0] + L1_MASK_SET + 4 * w, 0xFFFFFFFF);
    if (cpu_online(1)) reg_write_sync(BRCM_L1_BLOCK[1] + L1_MASK_SET + 4 * w, 0xFFFFFFFF);
  }
  write_c0_status(read_c0_status() & 0xFFFF00FE);
  for (unsigned irq = 1; irq <= BRCM_L1_CHIP_IRQS; irq++)
    irq_set_chip_and_handler_name(irq, &brcm_intc_type, handle_level_irq, nullptr);
  cpumask_clear(&irq_default_affinity);
  cpumask_set_cpu(0, &irq_default_affinity);
  set_c0_status(STATUSF_IP(2));
  reg_write_sync(S3_IRQ_QUIET, S3_IRQ_QUIET_VALUE);
  reg_write_sync(L2_HIF_MASK_SET, 0xFFFFFFFF);
  reg_write_sync(L2_HIF_CLEAR, 0xFFFFFFFF);
}

void brcm_irq_standby_enter(unsigned wake_irq) {
  for (unsigned w = 0; w < 3; w++) {
    brcm_irq_state.mask[w] = reg_read(BRCM_L1_BLOCK[0] + L1_MASK_STATUS + 4 * w);
    reg_write_sync(BRCM_L1_BLOCK[0] + L1_MASK_SET + 4 * w, 0xFFFFFFFF);
  }
  brcm_irq_state.flag = 0;
  if (wake_irq >= 1 && wake_irq <= BRCM_L1_IRQS) l1_unmask(0, wake_irq);
}

void brcm_irq_standby_exit() {
  for (unsigned w = 0; w < 3; w++) {
    reg_write_sync(BRCM_L1_BLOCK[0] + L1_MASK_SET + 4 * w, 0xFFFFFFFF);
    reg_write_sync(BRCM_L1_BLOCK[0] + L1_MASK_CLEAR + 4 * w, ~brcm_irq_state.mask[w]);
  }
}

}  // namespace krevo
