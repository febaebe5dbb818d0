// The ELF checks of a new program: the FP ABI it (and its interpreter) ask for, the NaN
// encoding, and what the loader sets up from them.
#include <krevo/fs.h>
#include <krevo/kernel.h>
#include <krevo/sched.h>

#include "asm/cpu-info.h"
#include "asm/elf.h"

namespace krevo {

unsigned long elf_hwcap;

int arch_elf_pt_proc(const Elf32_Ehdr* ehdr, const Elf32_Phdr* phdr, filp* elf, bool is_interp,
                     arch_elf_state* state) {
  if (ehdr->e_ident[EI_CLASS] != ELFCLASS32) return 0;
  int& abi = is_interp ? state->interp_fp_abi : state->fp_abi;
  if (ehdr->e_flags & EF_MIPS_FP64) abi = MIPS_ABI_FP_OLD_64;
  if (phdr->p_type != PT_MIPS_ABIFLAGS) return 0;
  mips_elf_abiflags_v0 flags;
  if (phdr->p_filesz < sizeof flags) return -EINVAL;
  int ret = kernel_read(elf, phdr->p_offset, reinterpret_cast<char*>(&flags), sizeof flags);
  if (ret < 0) return ret;
  if (ret != static_cast<int>(sizeof flags)) return -EIO;
  abi = flags.fp_abi;
  return 0;
}

int arch_check_elf(const Elf32_Ehdr* ehdr, bool has_interpreter, const Elf32_Ehdr* interp_ehdr,
                   arch_elf_state* state) {
  bool nan_2008 = ehdr->e_flags & EF_MIPS_NAN2008;
  if (!(nan_2008 ? mips_use_nan_2008 : mips_use_nan_legacy)) return -ENOEXEC;
  state->nan_2008 = nan_2008 ? 1 : 0;
  if (has_interpreter && interp_ehdr &&
      static_cast<bool>(interp_ehdr->e_flags & EF_MIPS_NAN2008) != nan_2008)
    return -ELIBBAD;
  return 0;
}

void mips_set_personality_fp(arch_elf_state*) {}

void mips_set_personality_nan(arch_elf_state* state) {
  const cpu_data_entry& c = boot_cpu_data();
  u32& fcr31 = current->thread.fpu.fcr31;
  fcr31 = c.fpu_csr31;
  switch (state->nan_2008) {
    case 0:
      break;
    case 1:
      if (!(c.fpu_msk31 & FPU_CSR_NAN2008)) fcr31 |= FPU_CSR_NAN2008;
      if (!(c.fpu_msk31 & FPU_CSR_ABS2008)) fcr31 |= FPU_CSR_ABS2008;
      break;
    default:
      BUG();
  }
}

int mips_elf_read_implies_exec(const Elf32_Ehdr*, int exstack) { return exstack != EXSTACK_DISABLE_X; }

}  // namespace krevo
