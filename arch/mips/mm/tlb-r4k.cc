// TLB maintenance (interim: the start-up and the kernel-range flush that platform code
// needs; no address-space identifiers yet).
#include "asm/cpu-info.h"
#include "asm/irqflags.h"
#include "asm/mipsregs.h"
#include "asm/tlbflush.h"

namespace krevo {

namespace {

void invalidate_entry(unsigned index) {
  write_c0_index(index);
  write_c0_entryhi(unique_entryhi(index));
  write_c0_entrylo0(0);
  write_c0_entrylo1(0);
  tlb_write_indexed();
}

}  // namespace

void local_flush_tlb_all() {
  unsigned long flags;
  local_irq_save(flags);
  u32 old_hi = read_c0_entryhi();
  for (unsigned i = read_c0_wired(); i < current_cpu_data().tlbsize; i++) invalidate_entry(i);
  write_c0_entryhi(old_hi);
  local_irq_restore(flags);
}

void local_flush_tlb_kernel_range(unsigned long start, unsigned long end) {
  unsigned long flags;
  local_irq_save(flags);
  u32 old_hi = read_c0_entryhi();
  for (unsigned long a = start & ~0x1FFFul; a < end && a >= (start & ~0x1FFFul); a += 0x2000) {
    write_c0_entryhi(static_cast<u32>(a));
    tlb_probe();
    u32 index = read_c0_index();
    if (!(index & 0x80000000u)) invalidate_entry(index);
  }
  write_c0_entryhi(old_hi);
  local_irq_restore(flags);
}

// Every processor: until cross-processor calls reach the other one, the shared TLB is
// flushed from here (the entries are the other processor's too).
__attribute__((weak)) void flush_tlb_kernel_range(unsigned long start, unsigned long end) {
  local_flush_tlb_kernel_range(start, end);
}

void tlb_init() {
  write_c0_pagemask(0);
  write_c0_wired(0);
  local_flush_tlb_all();
  build_tlb_refill_handler();
}

}  // namespace krevo
