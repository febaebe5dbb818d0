// The machine context a signal frame holds (o32): what the interrupted code had in its
// registers when the handler was entered, read back by sigreturn. 64-bit fields are two
// little-endian words; 32-bit values are stored zero-extended.
#pragma once
#include <cstddef>
#include <krevo/types.h>

namespace krevo {

struct sigcontext {
  u32 sc_regmask;  // not written by the kernel
  u32 sc_status;   // neither written nor read by the kernel
  aligned_u64 sc_pc;
  aligned_u64 sc_regs[32];    // register 0 stored as 0
  aligned_u64 sc_fpregs[32];  // with 32-bit FP registers only the even slots, each a pair
  u32 sc_acx;                 // unused
  u32 sc_fpc_csr;             // FCSR
  u32 sc_fpc_eir;             // unused
  u32 sc_used_math;           // USED_* bits
  u32 sc_dsp;                 // DSP control (with the DSP extension)
  u32 sc_pad;
  aligned_u64 sc_mdhi;
  aligned_u64 sc_mdlo;
  u32 sc_hi1, sc_lo1, sc_hi2, sc_lo2, sc_hi3, sc_lo3;  // DSP accumulators 1-3
};
static_assert(sizeof(sigcontext) == 592);
static_assert(offsetof(sigcontext, sc_status) == 4 && offsetof(sigcontext, sc_pc) == 8 &&
              offsetof(sigcontext, sc_regs) == 16 && offsetof(sigcontext, sc_fpregs) == 272 &&
              offsetof(sigcontext, sc_acx) == 528 && offsetof(sigcontext, sc_fpc_csr) == 532 &&
              offsetof(sigcontext, sc_fpc_eir) == 536 && offsetof(sigcontext, sc_used_math) == 540 &&
              offsetof(sigcontext, sc_dsp) == 544 && offsetof(sigcontext, sc_pad) == 548 &&
              offsetof(sigcontext, sc_mdhi) == 552 && offsetof(sigcontext, sc_mdlo) == 560 &&
              offsetof(sigcontext, sc_hi1) == 568 && offsetof(sigcontext, sc_lo3) == 588);

// The used-math word: an FP context is present, the registers are 64-bit (FR = 1), they
// are hybrid (FRE), an extended context follows the frame.
constexpr u32 USED_FP = 1u << 0, USED_FR1 = 1u << 1, USED_HYBRID_FPRS = 1u << 2, USED_EXTCONTEXT = 1u << 3;

// An extended context's header (a list ended by END_EXTCONTEXT_MAGIC), right after the
// frame's mask; MSA state is announced by MSA_EXTCONTEXT_MAGIC and not supported here.
struct extcontext {
  u32 magic;
  u32 size;
};
static_assert(sizeof(extcontext) == 8);
constexpr u32 END_EXTCONTEXT_MAGIC = 0x78454E44;  // "xEND"
constexpr u32 MSA_EXTCONTEXT_MAGIC = 0x784D5341;  // "xMSA"

}  // namespace krevo
