// The ELF program format: 32-bit little-endian MIPS executables and position-independent
// programs, their segments, their program interpreter, the initial stack with the
// argument, environment and auxiliary vectors, and single-segment libraries for uselib.
#include <krevo/binfmts.h>
#include <krevo/cred.h>
#include <krevo/elf.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/random.h>
#include <krevo/rwsem.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/uidgid.h>

#include "asm/cpu-info.h"
#include "asm/elf.h"
#include "asm/page.h"
#include "asm/processor.h"
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "asm/ucontext.h"
#include "asm/uaccess.h"
#include "asm/vdso.h"

namespace krevo {

namespace {

constexpr u16 ET_EXEC = 2, ET_DYN = 3;
constexpr u32 PT_GNU_STACK = 0x6474E551, PT_LOPROC = 0x70000000, PT_HIPROC = 0x7FFFFFFF;
constexpr u32 PF_X = 1, PF_W = 2, PF_R = 4;
constexpr unsigned long ELF_MIN_ALIGN = PAGE_SIZE;
constexpr unsigned long ELF_ET_DYN_BASE = TASK_SIZE / 3 * 2;
static_assert(ELF_ET_DYN_BASE == 0x55555554);
constexpr unsigned long STACK_TOP = 0x7FFFF000ul;  // one page below the top for delay-slot frames
constexpr unsigned long ELF_PLAT_MAX = 4096;       // PATH_MAX

// The auxiliary vector's entries.
enum : unsigned {
  AT_NULL = 0, AT_EXECFD = 2, AT_PHDR = 3, AT_PHENT = 4, AT_PHNUM = 5, AT_PAGESZ = 6, AT_BASE = 7,
  AT_FLAGS = 8, AT_ENTRY = 9, AT_UID = 11, AT_EUID = 12, AT_GID = 13, AT_EGID = 14, AT_PLATFORM = 15,
  AT_HWCAP = 16, AT_CLKTCK = 17, AT_SECURE = 23, AT_RANDOM = 25, AT_EXECFN = 31, AT_SYSINFO_EHDR = 33,
};

constexpr unsigned long ELF_PAGESTART(unsigned long v) { return v & ~(ELF_MIN_ALIGN - 1); }
constexpr unsigned long ELF_PAGEOFFSET(unsigned long v) { return v & (ELF_MIN_ALIGN - 1); }
constexpr unsigned long ELF_PAGEALIGN(unsigned long v) { return (v + ELF_MIN_ALIGN - 1) & ~(ELF_MIN_ALIGN - 1); }
bool bad_addr(unsigned long x) { return x >= TASK_SIZE; }

// The header's ABI checks: o32 (no n32 flag, no 64-bit FP registers, ABI field 0 or
// O32), MIPS, 32-bit class.
bool elf_check_arch(const Elf32_Ehdr* h) {
  if (h->e_flags & 0xE220) return false;
  if (h->e_machine != EM_MIPS) return false;
  return h->e_ident[EI_CLASS] == ELFCLASS32;
}

bool elf_magic(const Elf32_Ehdr* h) { return memcmp(h->e_ident, "\x7f" "ELF", 4) == 0; }

int make_prot(u32 p_flags) {
  int prot = 0;
  if (p_flags & PF_R) prot |= PROT_READ;
  if (p_flags & PF_W) prot |= PROT_WRITE;
  if (p_flags & PF_X) prot |= PROT_EXEC;
  return prot;
}

}  // namespace

namespace {

int set_brk(unsigned long start, unsigned long end) {
  start = ELF_PAGEALIGN(start);
  end = ELF_PAGEALIGN(end);
  if (end > start) {
    int error = vm_brk(start, end - start);
    if (error) return error;
  }
  current->mm->start_brk = current->mm->brk = end;
  return 0;
}

int padzero(unsigned long elf_bss) {
  unsigned long nbyte = ELF_PAGEOFFSET(elf_bss);
  if (nbyte) {
    nbyte = ELF_MIN_ALIGN - nbyte;
    if (clear_user(reinterpret_cast<void __user*>(elf_bss), nbyte)) return -EFAULT;
  }
  return 0;
}

unsigned long elf_map(filp* f, unsigned long addr, const Elf32_Phdr* eppnt, int prot, int type,
                      unsigned long total_size) {
  unsigned long size = eppnt->p_filesz + ELF_PAGEOFFSET(eppnt->p_vaddr);
  unsigned long off = eppnt->p_offset - ELF_PAGEOFFSET(eppnt->p_vaddr);
  addr = ELF_PAGESTART(addr);
  size = ELF_PAGEALIGN(size);
  if (!size) return addr;
  unsigned long map_addr;
  if (total_size) {
    total_size = ELF_PAGEALIGN(total_size);
    map_addr = vm_mmap(f, addr, total_size, static_cast<unsigned long>(prot), static_cast<unsigned long>(type),
                       off);
    if (!bad_addr(map_addr)) (void)vm_munmap(map_addr + size, total_size - size);
  } else {
    map_addr = vm_mmap(f, addr, size, static_cast<unsigned long>(prot), static_cast<unsigned long>(type), off);
  }
  return map_addr;
}

unsigned long total_mapping_size(const Elf32_Phdr* cmds, int nr) {
  int first_idx = -1, last_idx = -1;
  for (int i = 0; i < nr; i++) {
    if (cmds[i].p_type == PT_LOAD) {
      last_idx = i;
      if (first_idx == -1) first_idx = i;
    }
  }
  if (first_idx == -1) return 0;
  return cmds[last_idx].p_vaddr + cmds[last_idx].p_memsz - ELF_PAGESTART(cmds[first_idx].p_vaddr);
}

// The program headers, or null when they are not 1 to 128 headers of 32 bytes that read
// in full.
Elf32_Phdr* load_elf_phdrs(const Elf32_Ehdr* h, filp* f) {
  if (h->e_phentsize != sizeof(Elf32_Phdr)) return nullptr;
  unsigned size = sizeof(Elf32_Phdr) * h->e_phnum;
  if (size == 0 || size > 65536 || size > ELF_MIN_ALIGN) return nullptr;
  auto* phdrs = static_cast<Elf32_Phdr*>(kmalloc(size, GFP_KERNEL));
  if (!phdrs) return nullptr;
  int r = kernel_read(f, h->e_phoff, reinterpret_cast<char*>(phdrs), size);
  if (r != static_cast<int>(size)) {
    kfree(phdrs);
    return nullptr;
  }
  return phdrs;
}

// The initial stack below the strings: platform name, random bytes, then argc, the
// vectors and the auxiliary vector.
int create_elf_tables(binprm* bprm, const Elf32_Ehdr* exec, unsigned long load_addr, unsigned long interp_load_addr) {
  unsigned long p = bprm->p;
  int argc = bprm->argc, envc = bprm->envc;
  mm_struct* mm = current->mm;
  const cred* c = current_cred();

  p = arch_align_stack(p);
  unsigned long u_platform = 0;
  if (__elf_platform) {
    size_t len = strlen(__elf_platform) + 1;
    u_platform = p - len;
    p = u_platform;
  }
  unsigned char k_rand_bytes[16];
  get_random_bytes(k_rand_bytes, sizeof k_rand_bytes);
  unsigned long u_rand_bytes = p - sizeof k_rand_bytes;
  p = u_rand_bytes;

  unsigned long* elf_info = mm->saved_auxv;
  unsigned ei_index = 0;
  auto new_aux = [&](unsigned long id, unsigned long val) {
    elf_info[ei_index++] = id;
    elf_info[ei_index++] = val;
  };
  new_aux(AT_SYSINFO_EHDR, reinterpret_cast<unsigned long>(mm->context.vdso));
  new_aux(AT_HWCAP, elf_hwcap);
  new_aux(AT_PAGESZ, PAGE_SIZE);
  new_aux(AT_CLKTCK, 100);
  new_aux(AT_PHDR, load_addr + exec->e_phoff);
  new_aux(AT_PHENT, sizeof(Elf32_Phdr));
  new_aux(AT_PHNUM, exec->e_phnum);
  new_aux(AT_BASE, interp_load_addr);
  new_aux(AT_FLAGS, 0);
  new_aux(AT_ENTRY, exec->e_entry);
  new_aux(AT_UID, from_kuid_munged(&init_user_ns, c->uid));
  new_aux(AT_EUID, from_kuid_munged(&init_user_ns, c->euid));
  new_aux(AT_GID, from_kgid_munged(&init_user_ns, c->gid));
  new_aux(AT_EGID, from_kgid_munged(&init_user_ns, c->egid));
  new_aux(AT_SECURE, bprm->cap_elevated || !uid_eq(c->euid, c->uid) || !gid_eq(c->egid, c->gid));
  new_aux(AT_RANDOM, u_rand_bytes);
  new_aux(AT_EXECFN, bprm->exec);
  if (u_platform) new_aux(AT_PLATFORM, u_platform);
  if (bprm->interp_flags & BINPRM_FLAGS_EXECFD) new_aux(AT_EXECFD, bprm->interp_data);
  new_aux(AT_NULL, 0);
  for (unsigned i = ei_index; i < AT_VECTOR_SIZE; i++) elf_info[i] = 0;

  unsigned long items = static_cast<unsigned long>(argc + 1 + envc + 1 + 1);
  unsigned long sp = (p - ei_index * sizeof(unsigned long) - items * sizeof(unsigned long)) & ~15ul;
  bprm->p = sp;

  vm_area_struct* vma = find_extend_vma(mm, bprm->p);
  if (!vma) return -EFAULT;
  if (u_platform && copy_to_user(reinterpret_cast<void __user*>(u_platform), __elf_platform,
                                 strlen(__elf_platform) + 1))
    return -EFAULT;
  if (copy_to_user(reinterpret_cast<void __user*>(u_rand_bytes), k_rand_bytes, sizeof k_rand_bytes)) return -EFAULT;

  auto* out = reinterpret_cast<unsigned long __user*>(sp);
  if (__put_user(static_cast<unsigned long>(argc), out++)) return -EFAULT;
  p = current->mm->arg_end = current->mm->arg_start;
  // One vector's pointers, found by walking its strings from p.
  auto put_vector = [&](int n) {
    while (n-- > 0) {
      if (__put_user(p, out++)) return -EFAULT;
      long len = strnlen_user(reinterpret_cast<const char __user*>(p), static_cast<long>(MAX_ARG_STRLEN));
      if (!len || len > static_cast<long>(MAX_ARG_STRLEN)) return -EINVAL;
      p += static_cast<unsigned long>(len);
    }
    return __put_user(0ul, out++) ? -EFAULT : 0;
  };
  int r = put_vector(argc);
  if (r) return r;
  current->mm->arg_end = current->mm->env_start = p;
  r = put_vector(envc);
  if (r) return r;
  current->mm->env_end = p;
  if (copy_to_user(out, elf_info, ei_index * sizeof(unsigned long))) return -EFAULT;
  return 0;
}

// Maps the interpreter; its load address, or an error value.
unsigned long load_elf_interp(const Elf32_Ehdr* interp_elf_ex, filp* interpreter, unsigned long* interp_map_addr,
                              unsigned long no_base, const Elf32_Phdr* interp_elf_phdata) {
  unsigned long load_addr = 0, error = ~0ul, last_bss = 0, elf_bss = 0;
  bool load_addr_set = false;
  if (interp_elf_ex->e_type != ET_EXEC && interp_elf_ex->e_type != ET_DYN) return error;
  if (!elf_check_arch(interp_elf_ex)) return error;
  if (!interpreter->fops->mmap) return error;
  unsigned long total_size = total_mapping_size(interp_elf_phdata, interp_elf_ex->e_phnum);
  if (!total_size) return static_cast<unsigned long>(-EINVAL);
  const Elf32_Phdr* eppnt = interp_elf_phdata;
  for (int i = 0; i < interp_elf_ex->e_phnum; i++, eppnt++) {
    if (eppnt->p_type != PT_LOAD) continue;
    int elf_type = MAP_PRIVATE | MAP_DENYWRITE;
    int elf_prot = make_prot(eppnt->p_flags);
    unsigned long vaddr = eppnt->p_vaddr;
    if (interp_elf_ex->e_type == ET_EXEC || load_addr_set)
      elf_type |= MAP_FIXED;
    else if (no_base && interp_elf_ex->e_type == ET_DYN)
      load_addr = -vaddr;
    unsigned long map_addr = elf_map(interpreter, load_addr + vaddr, eppnt, elf_prot, elf_type, total_size);
    total_size = 0;
    if (!*interp_map_addr) *interp_map_addr = map_addr;
    if (bad_addr(map_addr)) return map_addr;
    if (!load_addr_set && interp_elf_ex->e_type == ET_DYN) {
      load_addr = map_addr - ELF_PAGESTART(vaddr);
      load_addr_set = true;
    }
    unsigned long k = load_addr + eppnt->p_vaddr;
    if (bad_addr(k) || eppnt->p_filesz > eppnt->p_memsz || eppnt->p_memsz > TASK_SIZE ||
        TASK_SIZE - eppnt->p_memsz < k)
      return static_cast<unsigned long>(-ENOMEM);
    k = load_addr + eppnt->p_vaddr + eppnt->p_filesz;
    if (k > elf_bss) elf_bss = k;
    k = load_addr + eppnt->p_memsz + eppnt->p_vaddr;
    if (k > last_bss) last_bss = k;
  }
  if (padzero(elf_bss)) return static_cast<unsigned long>(-EFAULT);
  elf_bss = ELF_PAGEALIGN(elf_bss);
  last_bss = ELF_PAGEALIGN(last_bss);
  if (last_bss > elf_bss) {
    int e = vm_brk(elf_bss, last_bss - elf_bss);
    if (e) return static_cast<unsigned long>(e);
  }
  return load_addr;
}

int load_elf_binary(binprm* bprm);
int load_elf_library(filp* f);
binfmt elf_format = {{nullptr, nullptr}, nullptr, load_elf_binary, load_elf_library, nullptr, ELF_MIN_ALIGN};

struct elf_headers {
  Elf32_Ehdr elf_ex;
  Elf32_Ehdr interp_elf_ex;
};

int load_elf_binary(binprm* bprm) {
  unsigned long load_addr = 0, load_bias = 0;
  bool load_addr_set = false;
  unsigned long elf_bss, elf_brk;
  int retval;
  unsigned long elf_entry;
  unsigned long interp_load_addr = 0;
  unsigned long start_code, end_code, start_data, end_data;
  int executable_stack = EXSTACK_DEFAULT;
  Elf32_Phdr* elf_phdata;
  Elf32_Phdr* interp_elf_phdata = nullptr;
  char* elf_interpreter = nullptr;
  filp* interpreter = nullptr;
  arch_elf_state arch_state;
  pt_regs* regs = stack_pt_regs(current->stack);

  auto* loc = static_cast<elf_headers*>(kmalloc(sizeof(elf_headers), GFP_KERNEL));
  if (!loc) return -ENOMEM;
  memcpy(&loc->elf_ex, bprm->buf, sizeof(Elf32_Ehdr));

  retval = -ENOEXEC;
  if (!elf_magic(&loc->elf_ex)) goto out;
  if (loc->elf_ex.e_type != ET_EXEC && loc->elf_ex.e_type != ET_DYN) goto out;
  if (!elf_check_arch(&loc->elf_ex)) goto out;
  if (!bprm->file->fops->mmap) goto out;
  elf_phdata = load_elf_phdrs(&loc->elf_ex, bprm->file);
  if (!elf_phdata) goto out;

  {
    const Elf32_Phdr* ph = elf_phdata;
    for (int i = 0; i < loc->elf_ex.e_phnum; i++, ph++) {
      if (ph->p_type != PT_INTERP) continue;
      retval = -ENOEXEC;
      if (ph->p_filesz > ELF_PLAT_MAX || ph->p_filesz < 2) goto out_free_ph;
      retval = -ENOMEM;
      elf_interpreter = static_cast<char*>(kmalloc(ph->p_filesz, GFP_KERNEL));
      if (!elf_interpreter) goto out_free_ph;
      retval = kernel_read(bprm->file, ph->p_offset, elf_interpreter, ph->p_filesz);
      if (retval != static_cast<int>(ph->p_filesz)) {
        if (retval >= 0) retval = -EIO;
        goto out_free_interp;
      }
      retval = -ENOEXEC;
      if (elf_interpreter[ph->p_filesz - 1] != '\0') goto out_free_interp;
      interpreter = open_exec(elf_interpreter);
      retval = static_cast<int>(PTR_ERR(interpreter));
      if (IS_ERR(interpreter)) {
        interpreter = nullptr;
        goto out_free_interp;
      }
      would_dump(bprm, interpreter);
      retval = kernel_read(interpreter, 0, reinterpret_cast<char*>(&loc->interp_elf_ex), sizeof(Elf32_Ehdr));
      if (retval != static_cast<int>(sizeof(Elf32_Ehdr))) {
        if (retval >= 0) retval = -EIO;
        goto out_free_dentry;
      }
      break;
    }
  }

  {
    const Elf32_Phdr* ph = elf_phdata;
    for (int i = 0; i < loc->elf_ex.e_phnum; i++, ph++) {
      if (ph->p_type == PT_GNU_STACK) {
        executable_stack = (ph->p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;
      } else if (ph->p_type >= PT_LOPROC && ph->p_type <= PT_HIPROC) {
        retval = arch_elf_pt_proc(&loc->elf_ex, ph, bprm->file, false, &arch_state);
        if (retval) goto out_free_dentry;
      }
    }
  }

  if (elf_interpreter) {
    retval = -ELIBBAD;
    if (!elf_magic(&loc->interp_elf_ex)) goto out_free_dentry;
    if (!elf_check_arch(&loc->interp_elf_ex)) goto out_free_dentry;
    interp_elf_phdata = load_elf_phdrs(&loc->interp_elf_ex, interpreter);
    if (!interp_elf_phdata) goto out_free_dentry;
    const Elf32_Phdr* ph = interp_elf_phdata;
    for (int i = 0; i < loc->interp_elf_ex.e_phnum; i++, ph++) {
      if (ph->p_type >= PT_LOPROC && ph->p_type <= PT_HIPROC) {
        retval = arch_elf_pt_proc(&loc->interp_elf_ex, ph, interpreter, true, &arch_state);
        if (retval) goto out_free_dentry;
      }
    }
  }

  retval = arch_check_elf(&loc->elf_ex, elf_interpreter != nullptr, &loc->interp_elf_ex, &arch_state);
  if (retval) goto out_free_dentry;

  retval = flush_old_exec(bprm);
  if (retval) goto out_free_dentry;
  // Past the point of no return: a failure from here on kills the process.

  if ((current->personality & 0xFF) != 0) current->personality = 0;
  clear_ti_thread_flag(current_thread_info(), TIF_HYBRID_FPREGS);
  set_ti_thread_flag(current_thread_info(), TIF_32BIT_FPREGS);
  current->thread.abi = &mips_abi_o32;
  mips_set_personality_fp(&arch_state);
  mips_set_personality_nan(&arch_state);
  if (mips_elf_read_implies_exec(&loc->elf_ex, executable_stack)) current->personality |= READ_IMPLIES_EXEC;
  if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space) current->flags |= PF_RANDOMIZE;

  setup_new_exec(bprm);
  install_exec_creds(bprm);

  {
    unsigned long top = STACK_TOP;
    if ((current->flags & PF_RANDOMIZE) && !(current->personality & ADDR_NO_RANDOMIZE))
      top -= (get_random_long() & 0x7FF) << PAGE_SHIFT;
    retval = setup_arg_pages(bprm, top, executable_stack);
    if (retval < 0) goto out_free_dentry;
  }
  current->mm->start_stack = bprm->p;

  elf_bss = 0;
  elf_brk = 0;
  start_code = ~0ul;
  end_code = 0;
  start_data = 0;
  end_data = 0;

  {
    const Elf32_Phdr* ph = elf_phdata;
    for (int i = 0; i < loc->elf_ex.e_phnum; i++, ph++) {
      if (ph->p_type != PT_LOAD) continue;
      if (elf_brk > elf_bss) {
        retval = set_brk(elf_bss + load_bias, elf_brk + load_bias);
        if (retval) goto out_free_dentry;
        unsigned long nbyte = ELF_PAGEOFFSET(elf_bss);
        if (nbyte) {
          nbyte = ELF_MIN_ALIGN - nbyte;
          if (nbyte > elf_brk - elf_bss) nbyte = elf_brk - elf_bss;
          (void)clear_user(reinterpret_cast<void __user*>(elf_bss + load_bias), nbyte);
        }
      }
      int elf_prot = make_prot(ph->p_flags);
      int elf_flags = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;
      unsigned long vaddr = ph->p_vaddr;
      unsigned long total_size = 0;
      if (loc->elf_ex.e_type == ET_EXEC || load_addr_set) {
        elf_flags |= MAP_FIXED;
      } else if (loc->elf_ex.e_type == ET_DYN) {
        load_bias = ELF_ET_DYN_BASE - vaddr;
        if (current->flags & PF_RANDOMIZE) load_bias += arch_mmap_rnd();
        load_bias = ELF_PAGESTART(load_bias);
        total_size = total_mapping_size(elf_phdata, loc->elf_ex.e_phnum);
        if (!total_size) {
          retval = -EINVAL;
          goto out_free_dentry;
        }
      }
      unsigned long error = elf_map(bprm->file, load_bias + vaddr, ph, elf_prot, elf_flags, total_size);
      if (bad_addr(error)) {
        retval = IS_ERR_VALUE(error) ? static_cast<int>(error) : -EINVAL;
        goto out_free_dentry;
      }
      if (!load_addr_set) {
        load_addr_set = true;
        load_addr = ph->p_vaddr - ph->p_offset;
        if (loc->elf_ex.e_type == ET_DYN) {
          load_bias += error - ELF_PAGESTART(load_bias + vaddr);
          load_addr += load_bias;
        }
      }
      unsigned long k = ph->p_vaddr;
      if (k < start_code) start_code = k;
      if (start_data < k) start_data = k;
      if (bad_addr(k) || ph->p_filesz > ph->p_memsz || ph->p_memsz > TASK_SIZE || TASK_SIZE - ph->p_memsz < k) {
        retval = -EINVAL;
        goto out_free_dentry;
      }
      k = ph->p_vaddr + ph->p_filesz;
      if (k > elf_bss) elf_bss = k;
      if ((ph->p_flags & PF_X) && end_code < k) end_code = k;
      if (end_data < k) end_data = k;
      k = ph->p_vaddr + ph->p_memsz;
      if (k > elf_brk) elf_brk = k;
    }
  }

  loc->elf_ex.e_entry += load_bias;
  elf_bss += load_bias;
  elf_brk += load_bias;
  start_code += load_bias;
  end_code += load_bias;
  start_data += load_bias;
  end_data += load_bias;

  retval = set_brk(elf_bss, elf_brk);
  if (retval) goto out_free_dentry;
  if (elf_bss != elf_brk && padzero(elf_bss)) {
    retval = -EFAULT;
    goto out_free_dentry;
  }

  if (elf_interpreter) {
    unsigned long interp_map_addr = 0;
    elf_entry = load_elf_interp(&loc->interp_elf_ex, interpreter, &interp_map_addr, load_bias, interp_elf_phdata);
    if (!IS_ERR_VALUE(elf_entry) && elf_entry != ~0ul) {
      interp_load_addr = elf_entry;
      elf_entry += loc->interp_elf_ex.e_entry;
    }
    if (bad_addr(elf_entry)) {
      retval = IS_ERR_VALUE(elf_entry) ? static_cast<int>(elf_entry) : -EINVAL;
      goto out_free_dentry;
    }
    allow_write_access(interpreter);
    fput(interpreter);
    interpreter = nullptr;
    kfree(elf_interpreter);
    elf_interpreter = nullptr;
  } else {
    elf_entry = loc->elf_ex.e_entry;
    if (bad_addr(elf_entry)) {
      retval = -EINVAL;
      goto out_free_dentry;
    }
  }
  kfree(interp_elf_phdata);
  interp_elf_phdata = nullptr;
  kfree(elf_phdata);
  elf_phdata = nullptr;

  set_binfmt(&elf_format);
  retval = arch_setup_additional_pages(bprm, interp_load_addr != 0 || elf_interpreter != nullptr);
  if (retval < 0) goto out;

  retval = create_elf_tables(bprm, &loc->elf_ex, load_addr, interp_load_addr);
  if (retval < 0) goto out;
  {
    mm_struct* mm = current->mm;
    mm->end_code = end_code;
    mm->start_code = start_code;
    mm->start_data = start_data;
    mm->end_data = end_data;
    mm->start_stack = bprm->p;
    if ((current->flags & PF_RANDOMIZE) && randomize_va_space > 1) {
      mm->brk = mm->start_brk = arch_randomize_brk(mm);
    }
  }
  if (current->personality & MMAP_PAGE_ZERO)
    (void)vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);
  for (unsigned r = 1; r <= 28; r++) regs->regs[r] = 0;
  regs->regs[30] = regs->regs[31] = 0;
  start_thread(regs, elf_entry, bprm->p);
  retval = 0;
out:
  kfree(loc);
  return retval;

out_free_dentry:
  kfree(interp_elf_phdata);
  if (interpreter) {
    allow_write_access(interpreter);
    fput(interpreter);
  }
out_free_interp:
  kfree(elf_interpreter);
out_free_ph:
  kfree(elf_phdata);
  goto out;
}

int load_elf_library(filp* f) {
  Elf32_Ehdr elf_ex;
  int retval = -ENOEXEC;
  if (kernel_read(f, 0, reinterpret_cast<char*>(&elf_ex), sizeof elf_ex) != static_cast<int>(sizeof elf_ex))
    return retval;
  if (!elf_magic(&elf_ex)) return retval;
  if (elf_ex.e_type != ET_EXEC || elf_ex.e_phnum > 2 || !elf_check_arch(&elf_ex) || !f->fops->mmap) return retval;
  unsigned j = sizeof(Elf32_Phdr) * elf_ex.e_phnum;
  auto* elf_phdata = static_cast<Elf32_Phdr*>(kmalloc(j, GFP_KERNEL));
  if (!elf_phdata) return -ENOMEM;
  const Elf32_Phdr* eppnt = elf_phdata;
  unsigned long error;
  if (kernel_read(f, elf_ex.e_phoff, reinterpret_cast<char*>(elf_phdata), j) != static_cast<int>(j)) goto out;
  {
    unsigned loads = 0;
    for (unsigned i = 0; i < elf_ex.e_phnum; i++)
      if (elf_phdata[i].p_type == PT_LOAD) loads++;
    if (loads != 1) goto out;
  }
  while (eppnt->p_type != PT_LOAD) eppnt++;
  error = vm_mmap(f, ELF_PAGESTART(eppnt->p_vaddr), eppnt->p_filesz + ELF_PAGEOFFSET(eppnt->p_vaddr),
                  PROT_READ | PROT_WRITE | PROT_EXEC, MAP_FIXED | MAP_PRIVATE | MAP_DENYWRITE,
                  eppnt->p_offset - ELF_PAGEOFFSET(eppnt->p_vaddr));
  if (error != ELF_PAGESTART(eppnt->p_vaddr)) {
    retval = static_cast<int>(error);
    goto out;
  }
  if (padzero(eppnt->p_vaddr + eppnt->p_filesz)) {
    retval = -EFAULT;
    goto out;
  }
  {
    unsigned long len = ELF_PAGEALIGN(eppnt->p_filesz + eppnt->p_vaddr);
    unsigned long bss = eppnt->p_memsz + eppnt->p_vaddr;
    if (bss > len) {
      retval = vm_brk(len, bss - len);
      if (retval) goto out;
    }
  }
  retval = 0;
out:
  kfree(elf_phdata);
  return retval;
}

}  // namespace

int init_elf_binfmt() {
  register_binfmt(&elf_format);
  return 0;
}
core_initcall(init_elf_binfmt);

void exit_elf_binfmt() { unregister_binfmt(&elf_format); }

}  // namespace krevo
