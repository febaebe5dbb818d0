// The generated TLB exception handlers: the refill handler at the exception base, the
// TLB-load, TLB-store and TLB-modify handlers (exception codes 2, 3 and 1) and the
// routine that records a processor's current page directory. Start-up writes them with
// the micro-assembler into code spaces of the image, for the processor description the
// probe filled in; they are MIPS code, run by the processor. What their fast paths
// cannot settle goes to the two slow-path stubs, native routines the handlers jump to.
#pragma once
#include <krevo/compiler.h>
#include <krevo/smp.h>
#include <krevo/types.h>
#include "asm/pgtable.h"
#include "asm/tlbflush.h"

namespace krevo {

struct cpu_data_entry;
struct pt_regs;

// Code spaces, in words.
constexpr unsigned SETUP_PGD_WORDS = 18, TLBCHANGE_WORDS = 128, REFILL_WORDS = 64;
constexpr unsigned TLB_HANDLER_WORDS = 128;

// The spaces start-up fills (until then: the set-up routine a jump to itself, the
// handlers zero). Each ends at its `_end` word.
extern u32 tlbmiss_handler_setup_pgd_space[SETUP_PGD_WORDS];
extern u32 handle_tlbl[TLBCHANGE_WORDS];
extern u32 handle_tlbs[TLBCHANGE_WORDS];
extern u32 handle_tlbm[TLBCHANGE_WORDS];
inline u32* const tlbmiss_handler_setup_pgd_end = tlbmiss_handler_setup_pgd_space + SETUP_PGD_WORDS;
inline u32* const handle_tlbl_end = handle_tlbl + TLBCHANGE_WORDS;
inline u32* const handle_tlbs_end = handle_tlbs + TLBCHANGE_WORDS;
inline u32* const handle_tlbm_end = handle_tlbm + TLBCHANGE_WORDS;

// The refill handler's work areas: where it is assembled and the copy installed.
extern u32 tlb_handler[TLB_HANDLER_WORDS];
extern u32 final_handler[REFILL_WORDS];

// Per processor: the directory it runs on, and the handlers' save slots for $1 and $2
// (64 bytes each).
extern u32 pgd_current[NR_CPUS];
extern u32 handler_reg_save[2 * 16];
// The lock every TLB write of the handlers takes where hardware threads share the TLB
// (0 free, 1 held); native code takes it with TlbLock (asm/tlbflush.h).
extern u32 tlb_shared_lock;

// The KScratch selects taken, and the ones saving $1 and holding the directory (-1:
// none).
extern u32 kscratch_used_mask;
extern int scratch_reg, pgd_reg;
// Whether the EntryLo conversion is the single rotate (the software bits land in fill
// bits the hardware ignores).
extern u8 fill_includes_sw_bits;

// Records `pgd` as this processor's page directory (runs the generated routine);
// setup_pgd_current is the address-space switch's name for it.
void tlbmiss_handler_setup_pgd(const pgd_t* pgd);
void setup_pgd_current(pgd_t* pgd);

// The slow paths of the handlers: reads (0) and writes (1). Native routines; the
// handlers reach them with j, so they lie in the handler spaces' 256 MB region.
void tlb_do_page_fault_0();
void tlb_do_page_fault_1();
// What the slow-path stubs call with the saved frame, the kind of access and the address.
void do_page_fault(pt_regs* regs, unsigned long write, unsigned long address);
// Binds the slow-path stubs' gates (the handlers' generation does it).
void bind_tlb_fault_gates();

// The boot option "noxpa": accepted, nothing to turn off.
int xpa_disable(char* s);

// ---- the generator, for any processor description ----

// The choices that one processor description (and the probed EntryLo width) makes.
struct tlbex_variant {
  bool fill_includes_sw_bits;
  int scratch_reg, pgd_reg;  // KScratch selects, -1 for none
  bool smp;                   // more than one possible processor
  bool r4kc;                  // a 4Kc: tlbp after the first test, nop before TLB writes
  bool r6;                    // ehb before TLB writes
  bool rixiex;                // separate inhibit exception codes
  bool htw;                   // a hardware page walker
  bool ldpte;                 // directory-load instructions
  bool shared_tlb;            // the possible processors are threads sharing one TLB
};
// The addresses the generated code names.
struct tlbex_addrs {
  u32 pgd_current, handler_reg_save, fault_0, fault_1, tlb_lock;
};

// The EntryLo width found by writing all ones to EntryLo0 and reading it back: whether
// the software bits fit in its fill bits.
[[nodiscard]] bool entrylo_fill_includes_sw_bits(u32 readback);
// The variant for a description: KScratch selects are taken from `*used_mask` (updated).
[[nodiscard]] tlbex_variant tlbex_choose(const cpu_data_entry& c, u32 entrylo_readback, bool smp,
                                         u32* used_mask);
// Each writes its routine at buf and returns the word after its last; `end` bounds the
// space (overflow stops the system with the routine's panic).
u32* build_setup_pgd(u32* buf, u32* end, const tlbex_variant& v, const tlbex_addrs& a);
u32* build_r4000_tlb_refill_handler(u32* buf, u32* end, const tlbex_variant& v, const tlbex_addrs& a);
u32* build_r4000_tlb_load_handler(u32* buf, u32* end, const tlbex_variant& v, const tlbex_addrs& a);
u32* build_r4000_tlb_store_handler(u32* buf, u32* end, const tlbex_variant& v, const tlbex_addrs& a);
u32* build_r4000_tlb_modify_handler(u32* buf, u32* end, const tlbex_variant& v, const tlbex_addrs& a);

}  // namespace krevo
