// This architecture's ELF details: the header flags, the ABI-flags segment and the FP ABI
// and NaN checks the program loader makes of a new program (and its interpreter).
#pragma once
#include <krevo/elf.h>
#include <krevo/types.h>

namespace krevo {

struct filp;

constexpr u16 EM_MIPS = 8;
// Header flags: the old 64-bit FP register flag and the 2008 NaN encoding.
constexpr u32 EF_MIPS_FP64 = 0x00000200, EF_MIPS_NAN2008 = 0x00000400;
// The segment of the ABI flags.
constexpr u32 PT_MIPS_ABIFLAGS = 0x70000003;

// The FP ABIs an object may ask for (the ABI flags' fp_abi byte).
enum : int {
  MIPS_ABI_FP_UNKNOWN = -1,
  MIPS_ABI_FP_ANY = 0,     // hard or soft float
  MIPS_ABI_FP_DOUBLE = 1,  // -mdouble-float
  MIPS_ABI_FP_SINGLE = 2,  // -msingle-float
  MIPS_ABI_FP_SOFT = 3,    // -msoft-float
  MIPS_ABI_FP_OLD_64 = 4,  // -mips32r2 -mfp64
  MIPS_ABI_FP_XX = 5,      // -mfpxx
  MIPS_ABI_FP_64 = 6,      // -mips32r2 -mfp64
  MIPS_ABI_FP_64A = 7,     // -mips32r2 -mfp64 -mno-odd-spreg
};

// The ABI-flags segment's contents (version 0).
struct mips_elf_abiflags_v0 {
  u16 version;
  u8 isa_level;
  u8 isa_rev;
  u8 gpr_size;
  u8 cpr1_size;
  u8 cpr2_size;
  u8 fp_abi;
  u32 isa_ext;
  u32 ases;
  u32 flags1;
  u32 flags2;
};
static_assert(sizeof(mips_elf_abiflags_v0) == 24 && offsetof(mips_elf_abiflags_v0, fp_abi) == 7);

// What the checks of one exec learn: the NaN encoding (0 legacy, 1 2008, -1 not yet
// known) and the FP ABIs of the program and its interpreter.
struct arch_elf_state {
  int nan_2008 = -1;
  int fp_abi = MIPS_ABI_FP_UNKNOWN;
  int interp_fp_abi = MIPS_ABI_FP_UNKNOWN;
  int overall_fp_mode = -1;
};

// The stack's executable flag a program asks for (its GNU stack header).
enum : int { EXSTACK_DEFAULT = 0, EXSTACK_DISABLE_X = 1, EXSTACK_ENABLE_X = 2 };

// The processor capability word programs get in their auxiliary vector (none on this
// core).
extern unsigned long elf_hwcap;

// Called for each program header of the program and of its interpreter: records the FP
// ABI; 0, -EINVAL for an ABI-flags segment too small, -EIO for a short read, or the read's
// error.
[[nodiscard]] int arch_elf_pt_proc(const Elf32_Ehdr* ehdr, const Elf32_Phdr* phdr, filp* elf,
                                   bool is_interp, arch_elf_state* state);
// Checks the program's (and interpreter's) NaN encoding: 0, -ENOEXEC when the kernel does
// not accept it, -ELIBBAD when the interpreter's differs.
[[nodiscard]] int arch_check_elf(const Elf32_Ehdr* ehdr, bool has_interpreter,
                                 const Elf32_Ehdr* interp_ehdr, arch_elf_state* state);
// The new program's FP mode (nothing to do here) and its FCSR for the NaN encoding.
void mips_set_personality_fp(arch_elf_state* state);
void mips_set_personality_nan(arch_elf_state* state);
// Whether readable mappings are also executable for the program.
int mips_elf_read_implies_exec(const Elf32_Ehdr* ehdr, int exstack);

}  // namespace krevo
