// TLB flushes on the calling processor (interim: every flush empties the TLB entries
// above the wired ones and drops the address space's ASID here; the generated TLB
// handlers' code replaces this).
#include <krevo/sched.h>
#include "asm/cpu-info.h"
#include "asm/irqflags.h"
#include "asm/mipsregs.h"
#include "asm/tlbflush.h"

namespace krevo {

void local_flush_tlb_all() {
  unsigned long flags = arch_local_irq_save();
  u32 old_hi = read_c0_entryhi();
  u32 size = current_cpu_data().tlbsize ? current_cpu_data().tlbsize : 32;
  write_c0_entrylo0(0);
  write_c0_entrylo1(0);
  for (u32 i = read_c0_wired(); i < size; i++) {
    // A distinct unmapped address per entry: none of them can ever match.
    write_c0_entryhi(0x80000000u + (i << 13));
    write_c0_index(i);
    tlb_write_indexed();
  }
  write_c0_entryhi(old_hi);
  arch_local_irq_restore(flags);
}

void local_flush_tlb_mm(mm_struct* mm) {
  cpu_context(smp_processor_id(), mm) = 0;
  local_flush_tlb_all();
}

void local_flush_tlb_range(vm_area_struct* vma, unsigned long, unsigned long) {
  local_flush_tlb_mm(vma->vm_mm);
}

void local_flush_tlb_kernel_range(unsigned long, unsigned long) { local_flush_tlb_all(); }

void local_flush_tlb_page(vm_area_struct* vma, unsigned long) { local_flush_tlb_mm(vma->vm_mm); }

void local_flush_tlb_one(unsigned long) { local_flush_tlb_all(); }

}  // namespace krevo
