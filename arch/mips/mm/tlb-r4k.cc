// TLB maintenance (interim: the start-up, the kernel-range flush that platform code
// needs, and address-space flushes that empty the entries above the wired ones and drop
// the space's ASID on this processor).
#include <krevo/sched.h>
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

void tlb_init() {
  write_c0_pagemask(0);
  write_c0_wired(0);
  local_flush_tlb_all();
  build_tlb_refill_handler();
}

void local_flush_tlb_mm(mm_struct* mm) {
  cpu_context(smp_processor_id(), mm) = 0;
  local_flush_tlb_all();
}

void local_flush_tlb_range(vm_area_struct* vma, unsigned long, unsigned long) {
  local_flush_tlb_mm(vma->vm_mm);
}

void local_flush_tlb_page(vm_area_struct* vma, unsigned long) { local_flush_tlb_mm(vma->vm_mm); }

void local_flush_tlb_one(unsigned long vaddr) { local_flush_tlb_kernel_range(vaddr, vaddr + 1); }

}  // namespace krevo
