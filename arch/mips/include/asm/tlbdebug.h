// Printing the TLB: its control registers and its entries, to the kernel log.
#pragma once

namespace krevo {

void dump_tlb_regs();
// Every entry of the calling processor's TLB that is global or belongs to the current
// address space.
void dump_tlb_all();

}  // namespace krevo
