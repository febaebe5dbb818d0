// TLB flushes on the calling processor (the shoot-downs across processors are in
// asm/smp.h).
#pragma once

namespace krevo {

struct mm_struct;
struct vm_area_struct;

void local_flush_tlb_all();
void local_flush_tlb_mm(mm_struct* mm);
void local_flush_tlb_range(vm_area_struct* vma, unsigned long start, unsigned long end);
void local_flush_tlb_kernel_range(unsigned long start, unsigned long end);
void local_flush_tlb_page(vm_area_struct* vma, unsigned long page);
void local_flush_tlb_one(unsigned long vaddr);

}  // namespace krevo
