// The generated TLB handlers (interim: nothing is generated; kernel code reaches mapped
// windows through the mirrors of its entries, and tests bind their own handlers).
#include "asm/tlbflush.h"

namespace krevo {

void build_tlb_refill_handler() {}

}  // namespace krevo
