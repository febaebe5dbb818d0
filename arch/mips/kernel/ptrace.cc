// Register access for debuggers: the MIPS ptrace requests (the legacy register blocks,
// the numbered user-area registers, the TLS pointer, the watch registers), the two
// register sets, the register names of probes, and the system-call trace hooks.
#include <krevo/errno.h>
#include <krevo/ptrace.h>
#include <krevo/regset.h>
#include <krevo/sched.h>
#include <krevo/seccomp.h>
#include <krevo/signal.h>
#include <krevo/string.h>

#include "asm/cpu-info.h"
#include "asm/elf.h"
#include "asm/fpu.h"
#include "asm/ptrace.h"
#include "asm/syscall.h"
#include "asm/uaccess.h"

namespace krevo {

namespace {

template <class T>
T __user* user_at(unsigned long addr) {
  return reinterpret_cast<T __user*>(static_cast<uintptr_t>(addr));
}

pt_regs* child_regs(task_struct* child) { return stack_pt_regs(child->stack); }

bool used_math(const task_struct* t) { return t->flags & PF_USED_MATH; }

// The tracer's own FP registers are read from the record: a live state goes there first.
void flush_fp(task_struct* child) {
  if (child == current) lose_fpu(1);
}

// A child that never used FP gets a context of all ones (FCSR as the program start set
// it) and becomes an FP user, before a first write.
void init_fp_ctx_ones(task_struct* target) {
  if (used_math(target)) return;
  for (u64& r : target->thread.fpu.fpr) r = ~0ull;
  target->flags |= PF_USED_MATH;
}

// FCSR as written by the tracer, the bits the processor holds fixed kept.
u32 masked_fcsr(u32 old_value, u32 new_value) {
  u32 fixed = boot_cpu_data().fpu_msk31;
  return (new_value & ~fixed) | (old_value & fixed);
}

int put_word(unsigned long data, u32 value) {
  u32 __user* p = user_at<u32>(data);
  if (!access_ok(VERIFY_WRITE, p, 4)) return -EFAULT;
  return __put_user(value, p);
}

// Bytes [pos, pos + count) of a kernel image of a set, clipped to its size, out to the
// kernel or the user buffer.
int regset_copyout(const void* image, unsigned size, unsigned pos, unsigned count, void* kbuf, void __user* ubuf) {
  if (pos >= size) return 0;
  unsigned n = count < size - pos ? count : size - pos;
  const char* from = static_cast<const char*>(image) + pos;
  if (kbuf) {
    memcpy(kbuf, from, n);
    return 0;
  }
  return copy_to_user(ubuf, from, n) ? -EFAULT : 0;
}

int regset_copyin(void* image, unsigned size, unsigned pos, unsigned count, const void* kbuf,
                  const void __user* ubuf) {
  if (pos >= size) return 0;
  unsigned n = count < size - pos ? count : size - pos;
  char* to = static_cast<char*>(image) + pos;
  if (kbuf) {
    memcpy(to, kbuf, n);
    return 0;
  }
  return copy_from_user(to, ubuf, n) ? -EFAULT : 0;
}

long peek_user(task_struct* child, unsigned long addr, unsigned long data) {
  pt_regs* regs = child_regs(child);
  u32 value;
  if (addr < FPR_BASE) {
    value = regs->regs[addr];
  } else if (addr < PC) {
    if (!used_math(child)) {
      value = 0xFFFFFFFFu;
    } else {
      flush_fp(child);
      value = get_fpr32(&child->thread.fpu, static_cast<unsigned>(addr - FPR_BASE), fp_regs_32bit(child));
    }
  } else {
    switch (addr) {
      case PC: value = regs->cp0_epc; break;
      case CAUSE: value = regs->cp0_cause; break;
      case BADVADDR: value = regs->cp0_badvaddr; break;
      case MMHI: value = regs->hi; break;
      case MMLO: value = regs->lo; break;
      case FPC_CSR: value = child->thread.fpu.fcr31; break;
      case FPC_EIR: value = boot_cpu_data().fpu_id; break;
      case DSP_CONTROL:
        if (!cpu_has_dsp()) return -EIO;
        value = child->thread.dsp.dspcontrol;
        break;
      default:
        if (addr < DSP_BASE || addr >= DSP_CONTROL || !cpu_has_dsp()) return -EIO;
        value = child->thread.dsp.dspr[addr - DSP_BASE];
        break;
    }
  }
  return put_word(data, value);
}

long poke_user(task_struct* child, unsigned long addr, unsigned long data) {
  pt_regs* regs = child_regs(child);
  u32 value = static_cast<u32>(data);
  if (addr < FPR_BASE) {
    regs->regs[addr] = value;
    return 0;
  }
  if (addr < PC) {
    flush_fp(child);
    init_fp_ctx_ones(child);
    unsigned idx = static_cast<unsigned>(addr - FPR_BASE);
    // With 64-bit registers a write is the whole register: its upper half becomes 0.
    if (fp_regs_32bit(child))
      set_fpr32(&child->thread.fpu, idx, true, value);
    else
      set_fpr64(&child->thread.fpu, idx, value);
    return 0;
  }
  switch (addr) {
    case PC: regs->cp0_epc = value; return 0;
    case MMHI: regs->hi = value; return 0;
    case MMLO: regs->lo = value; return 0;
    case FPC_CSR:
      flush_fp(child);
      child->thread.fpu.fcr31 = masked_fcsr(child->thread.fpu.fcr31, value);
      return 0;
    case DSP_CONTROL:
      if (!cpu_has_dsp()) return -EIO;
      child->thread.dsp.dspcontrol = value;
      return 0;
    default:
      if (addr < DSP_BASE || addr >= DSP_CONTROL || !cpu_has_dsp()) return -EIO;
      child->thread.dsp.dspr[addr - DSP_BASE] = value;
      return 0;
  }
}

bool watch_usable() {
  const cpu_data_entry& c = boot_cpu_data();
  return (c.options & MIPS_CPU_WATCH) && c.watch_reg_use_cnt;
}

// The 45-word image of the general register set.
void gpr32_image(task_struct* target, u32 (&uregs)[ELF_NGREG]) {
  const pt_regs* regs = child_regs(target);
  memset(uregs, 0, sizeof(uregs));
  for (unsigned i = 1; i < 32; i++) uregs[EF_R0 + i] = regs->regs[i];
  uregs[EF_R26] = uregs[EF_R27] = 0;
  uregs[EF_LO] = regs->lo;
  uregs[EF_HI] = regs->hi;
  uregs[EF_CP0_EPC] = regs->cp0_epc;
  uregs[EF_CP0_BADVADDR] = regs->cp0_badvaddr;
  uregs[EF_CP0_STATUS] = regs->cp0_status;
  uregs[EF_CP0_CAUSE] = regs->cp0_cause;
}

constexpr user_regset mips_regsets[] = {
    {NT_PRSTATUS, ELF_NGREG, 4, 4, gpr32_get, gpr32_set},
    {NT_PRFPREG, ELF_NFPREG, 8, 8, fpr_get, fpr_set},
};
constexpr user_regset_view user_mips_view = {"mips", EM_MIPS, mips_regsets, 2};
static_assert(ELF_NFPREG * 8 == sizeof(mips_fpu_struct), "the FP set is the thread's FP context");

struct RegOffset {
  const char* name;
  int offset;
};
constexpr int reg_word(unsigned i) { return static_cast<int>(offsetof(pt_regs, regs) + 4 * i); }
constexpr RegOffset regoffset_table[] = {
    {"r0", reg_word(0)},   {"r1", reg_word(1)},   {"r2", reg_word(2)},   {"r3", reg_word(3)},
    {"r4", reg_word(4)},   {"r5", reg_word(5)},   {"r6", reg_word(6)},   {"r7", reg_word(7)},
    {"r8", reg_word(8)},   {"r9", reg_word(9)},   {"r10", reg_word(10)}, {"r11", reg_word(11)},
    {"r12", reg_word(12)}, {"r13", reg_word(13)}, {"r14", reg_word(14)}, {"r15", reg_word(15)},
    {"r16", reg_word(16)}, {"r17", reg_word(17)}, {"r18", reg_word(18)}, {"r19", reg_word(19)},
    {"r20", reg_word(20)}, {"r21", reg_word(21)}, {"r22", reg_word(22)}, {"r23", reg_word(23)},
    {"r24", reg_word(24)}, {"r25", reg_word(25)}, {"r26", reg_word(26)}, {"r27", reg_word(27)},
    {"r28", reg_word(28)}, {"r29", reg_word(29)}, {"r30", reg_word(30)}, {"r31", reg_word(31)},
    {"c0_status", offsetof(pt_regs, cp0_status)},
    {"hi", offsetof(pt_regs, hi)},
    {"lo", offsetof(pt_regs, lo)},
    {"c0_badvaddr", offsetof(pt_regs, cp0_badvaddr)},
    {"c0_cause", offsetof(pt_regs, cp0_cause)},
    {"c0_epc", offsetof(pt_regs, cp0_epc)},
};

}  // namespace

const user_regset_view* task_user_regset_view(task_struct*) { return &user_mips_view; }

int regs_query_register_offset(const char* name) {
  for (const RegOffset& r : regoffset_table)
    if (!strcmp(name, r.name)) return r.offset;
  return -EINVAL;
}

int ptrace_getregs(task_struct* child, void __user* data) {
  if (!access_ok(VERIFY_WRITE, data, PTRACE_REGS_BYTES)) return -EIO;
  const pt_regs* regs = child_regs(child);
  s64 block[38];
  for (unsigned i = 0; i < 32; i++) block[i] = static_cast<s32>(regs->regs[i]);
  block[32] = static_cast<s32>(regs->lo);
  block[33] = static_cast<s32>(regs->hi);
  block[34] = static_cast<s32>(regs->cp0_epc);
  block[35] = static_cast<s32>(regs->cp0_badvaddr);
  block[36] = static_cast<s32>(regs->cp0_status);
  block[37] = static_cast<s32>(regs->cp0_cause);
  static_assert(sizeof(block) == PTRACE_REGS_BYTES);
  return __copy_to_user(data, block, sizeof(block)) ? -EIO : 0;
}

int ptrace_setregs(task_struct* child, const void __user* data) {
  if (!access_ok(VERIFY_READ, data, PTRACE_REGS_BYTES)) return -EIO;
  s64 block[38];
  if (__copy_from_user(block, data, sizeof(block))) return -EIO;
  pt_regs* regs = child_regs(child);
  for (unsigned i = 0; i < 32; i++) regs->regs[i] = static_cast<u32>(block[i]);
  regs->lo = static_cast<u32>(block[32]);
  regs->hi = static_cast<u32>(block[33]);
  regs->cp0_epc = static_cast<u32>(block[34]);
  // BadVAddr, Status and Cause are not the tracer's to set.
  return 0;
}

int ptrace_getfpregs(task_struct* child, void __user* data) {
  if (!access_ok(VERIFY_WRITE, data, PTRACE_FPREGS_BYTES)) return -EIO;
  u64 fpr[32];
  if (!used_math(child)) {
    for (u64& r : fpr) r = ~0ull;
  } else {
    flush_fp(child);
    memcpy(fpr, child->thread.fpu.fpr, sizeof(fpr));
  }
  u32 tail[2] = {child->thread.fpu.fcr31, boot_cpu_data().fpu_id};
  char* to = static_cast<char*>(data);
  if (__copy_to_user(to, fpr, sizeof(fpr)) || __copy_to_user(to + sizeof(fpr), tail, sizeof(tail))) return -EIO;
  return 0;
}

int ptrace_setfpregs(task_struct* child, const void __user* data) {
  if (!access_ok(VERIFY_READ, data, PTRACE_FPREGS_BYTES)) return -EIO;
  u64 fpr[32];
  u32 fcsr;
  const char* from = static_cast<const char*>(data);
  if (__copy_from_user(fpr, from, sizeof(fpr)) || __copy_from_user(&fcsr, from + sizeof(fpr), 4)) return -EIO;
  flush_fp(child);
  init_fp_ctx_ones(child);
  memcpy(child->thread.fpu.fpr, fpr, sizeof(fpr));
  child->thread.fpu.fcr31 = masked_fcsr(child->thread.fpu.fcr31, fcsr);
  return 0;
}

int ptrace_get_watch_regs(task_struct* child, void __user* addr) {
  if (!watch_usable() || !access_ok(VERIFY_WRITE, addr, sizeof(pt_watch_regs))) return -EIO;
  const cpu_data_entry& c = boot_cpu_data();
  pt_watch_regs block;
  memset(&block, 0, sizeof(block));
  block.style = pt_watch_style_mips32;
  for (unsigned i = 0; i < c.watch_reg_use_cnt && i < NUM_WATCH_REGS; i++) {
    block.mips32.watchlo[i] = child->thread.watch.watchlo[i];
    block.mips32.watchhi[i] = child->thread.watch.watchhi[i] & 0xFFF;
    block.mips32.watch_masks[i] = c.watch_reg_masks[i];
  }
  block.mips32.num_valid = c.watch_reg_use_cnt;
  // The style word and the MIPS32 layout; the rest of the caller's block is left alone.
  constexpr unsigned kWritten = offsetof(pt_watch_regs, mips32) + sizeof(mips32_watch_regs);
  char* to = static_cast<char*>(addr);
  if (__put_user(block.style, to) || __copy_to_user(to + offsetof(pt_watch_regs, mips32), &block.mips32,
                                                    kWritten - offsetof(pt_watch_regs, mips32)))
    return -EIO;
  return 0;
}

int ptrace_set_watch_regs(task_struct* child, const void __user* addr) {
  if (!watch_usable() || !access_ok(VERIFY_READ, addr, sizeof(pt_watch_regs))) return -EIO;
  mips32_watch_regs block;
  if (__copy_from_user(&block, static_cast<const char*>(addr) + offsetof(pt_watch_regs, mips32), sizeof(block)))
    return -EIO;
  unsigned n = boot_cpu_data().watch_reg_use_cnt;
  if (n > NUM_WATCH_REGS) n = NUM_WATCH_REGS;
  // A kernel address, or watchhi status or reserved bits, are refused before anything
  // is stored.
  for (unsigned i = 0; i < n; i++)
    if ((block.watchlo[i] & 0x80000000u) || (block.watchhi[i] & 0xF007u)) return -EINVAL;
  bool active = false;
  for (unsigned i = 0; i < n; i++) {
    active |= (block.watchlo[i] & 7) != 0;
    child->thread.watch.watchlo[i] = block.watchlo[i];
    child->thread.watch.watchhi[i] = block.watchhi[i];
  }
  if (active)
    set_ti_thread_flag(task_thread_info(child), TIF_LOAD_WATCH);
  else
    clear_ti_thread_flag(task_thread_info(child), TIF_LOAD_WATCH);
  return 0;
}

void ptrace_disable(task_struct* child) { clear_ti_thread_flag(task_thread_info(child), TIF_LOAD_WATCH); }

int gpr32_get(task_struct* target, const user_regset*, unsigned int pos, unsigned int count, void* kbuf,
              void __user* ubuf) {
  u32 uregs[ELF_NGREG];
  gpr32_image(target, uregs);
  return regset_copyout(uregs, sizeof(uregs), pos, count, kbuf, ubuf);
}

int gpr32_set(task_struct* target, const user_regset*, unsigned int pos, unsigned int count, const void* kbuf,
              const void __user* ubuf) {
  unsigned start = pos / 4, num = (pos + count) / 4;
  if (num > ELF_NGREG) return -EIO;
  u32 uregs[ELF_NGREG];
  memset(uregs, 0, sizeof(uregs));
  int err = regset_copyin(uregs, sizeof(uregs), pos, count, kbuf, ubuf);
  if (err) return err;
  pt_regs* regs = child_regs(target);
  for (unsigned i = start; i < num; i++) {
    if (i > EF_R0 && i <= EF_R31) {
      // Registers 26 and 27 are the kernel's.
      if (i != EF_R26 && i != EF_R27) regs->regs[i - EF_R0] = uregs[i];
    } else if (i == EF_LO) {
      regs->lo = uregs[i];
    } else if (i == EF_HI) {
      regs->hi = uregs[i];
    } else if (i == EF_CP0_EPC) {
      regs->cp0_epc = uregs[i];
    }
  }
  return 0;
}

int fpr_get(task_struct* target, const user_regset*, unsigned int pos, unsigned int count, void* kbuf,
            void __user* ubuf) {
  flush_fp(target);
  return regset_copyout(&target->thread.fpu, sizeof(mips_fpu_struct), pos, count, kbuf, ubuf);
}

int fpr_set(task_struct* target, const user_regset*, unsigned int pos, unsigned int count, const void* kbuf,
            const void __user* ubuf) {
  flush_fp(target);
  init_fp_ctx_ones(target);
  // FCSR comes in as given: the set writes the context as stored.
  return regset_copyin(&target->thread.fpu, sizeof(mips_fpu_struct), pos, count, kbuf, ubuf);
}

long arch_ptrace(task_struct* child, long request, unsigned long addr, unsigned long data) {
  switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA:
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA:
      return ptrace_request(child, request, addr, data);
    case PTRACE_PEEKUSR:
      return peek_user(child, addr, data);
    case PTRACE_POKEUSR:
      return poke_user(child, addr, data);
    case PTRACE_GETREGS:
      return ptrace_getregs(child, user_at<void>(data));
    case PTRACE_SETREGS:
      return ptrace_setregs(child, user_at<void>(data));
    case PTRACE_GETFPREGS:
      return ptrace_getfpregs(child, user_at<void>(data));
    case PTRACE_SETFPREGS:
      return ptrace_setfpregs(child, user_at<void>(data));
    case PTRACE_GET_THREAD_AREA:
      return put_word(data, task_thread_info(child)->tp_value);
    case PTRACE_GET_WATCH_REGS:
      return ptrace_get_watch_regs(child, user_at<void>(addr));
    case PTRACE_SET_WATCH_REGS:
      return ptrace_set_watch_regs(child, user_at<void>(addr));
    default:
      return ptrace_request(child, request, addr, data);
  }
}

namespace {

// A system-call stop of a traced task (thread flag 31): the report, then the signal the
// tracer left in the exit code. True when the task was stopped.
bool report_syscall() {
  task_struct* t = current;
  if (!test_ti_thread_flag(current_thread_info(), TIF_SYSCALL_TRACE) || !(t->ptrace & PT_PTRACED)) return false;
  ptrace_notify(SIGTRAP | ((t->ptrace & PT_TRACESYSGOOD) ? 0x80 : 0));
  if (t->exit_code) {
    send_sig(t->exit_code, t, 1);
    t->exit_code = 0;
  }
  return true;
}

}  // namespace

long syscall_trace_enter(pt_regs*, long syscall) {
  thread_info* ti = current_thread_info();
  ti->syscall = static_cast<s32>(syscall);
  if (report_syscall() && sigismember_pending(current, SIGKILL)) return -1;
  if (test_ti_thread_flag(ti, TIF_SECCOMP) && __secure_computing(nullptr) == -1) return -1;
  return syscall;
}

void syscall_trace_leave(pt_regs*) { (void)report_syscall(); }

}  // namespace krevo
