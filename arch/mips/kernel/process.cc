// Thread machine state: what fork, clone and exec do to a task's registers and thread
// record, the per-process FP register mode, and the stack unwinder behind call traces
// and the waiting channel of sleeping tasks.
#include <krevo/cpumask.h>
#include <krevo/dump_stack.h>
#include <krevo/init.h>
#include <krevo/kallsyms.h>
#include <krevo/kernel.h>
#include <krevo/preempt.h>
#include <krevo/mm.h>
#include <krevo/printk.h>
#include <krevo/random.h>
#include <krevo/sched.h>
#include <krevo/smp.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>

#include "asm/cpu-info.h"
#include "asm/fpu.h"
#include "asm/fpu_emulator.h"
#include "asm/hosted_stack.h"
#include "asm/irq.h"
#include "asm/mipsregs.h"
#include "asm/page.h"
#include "asm/processor.h"
#include "asm/ptrace.h"
#include "asm/smp.h"
#include "asm/stackframe.h"
#include "asm/stacktrace.h"
#include "asm/traps.h"
#include "asm/uaccess.h"

namespace krevo {

namespace {

constexpr unsigned long kCloneSetTls = 0x00080000;
constexpr u32 ST0_CU2 = 0x40000000, ST0_FR = 0x04000000;
// Status bits a new program loses: CU1, CU0, FR and the mode (KSU).
constexpr u32 kStartThreadKeep = 0xCBFFFFE7u;
// Thread flags 29 and 30: the MSA context (there is no MSA unit).
constexpr u32 kMsaFlags = (1u << 29) | (1u << 30);

u32 addr_of(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }
template <typename F>
u32 fn_addr(F* f) {
  return addr_of(reinterpret_cast<const void*>(f));
}

}  // namespace

// --- Creating and starting threads -------------------------------------------------------

int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long arg, task_struct* p,
                unsigned long tls) {
  thread_info* ti = task_thread_info(p);
  p->set_child_tid = p->clear_child_tid = nullptr;
  pt_regs* childregs = stack_pt_regs(p->stack);
  // The switch context: a native stack below the frame that starts where the new task
  // first runs.
  u32 status = read_c0_status() & ~(ST0_CU2 | ST0_CU1);
  p->thread.cp0_status = status;

  if (p->flags & PF_KTHREAD) {
    memset(childregs, 0, sizeof *childregs);
    ti->addr_limit = KERNEL_DS;
    p->thread.reg16 = static_cast<u32>(usp);
    p->thread.reg17 = static_cast<u32>(arg);
    p->thread.reg31 = fn_addr(&ret_from_kernel_thread);
    p->thread.reg29 = static_cast<u32>(
        krevo_init_stack(reinterpret_cast<uintptr_t>(childregs) - 16, ret_from_kernel_thread, nullptr));
    childregs->cp0_status = status | ST0_EXL;
    return 0;
  }

  *childregs = *stack_pt_regs(current->stack);
  childregs->regs[2] = 0;  // the child's result
  childregs->regs[7] = 0;  // and its success
  if (usp) childregs->regs[29] = static_cast<u32>(usp);
  ti->addr_limit = USER_DS;
  p->thread.reg31 = fn_addr(&ret_from_fork);
  p->thread.reg29 = static_cast<u32>(
      krevo_init_stack(reinterpret_cast<uintptr_t>(childregs) - 16, ret_from_fork, nullptr));
  childregs->cp0_status &= ~(ST0_CU2 | ST0_CU1);
  ti->flags &= ~(tif_bit(TIF_USEDFPU) | kMsaFlags);
  p->thread.bd_emu_frame = BD_EMUFRAME_NONE;
  if (clone_flags & kCloneSetTls) ti->tp_value = static_cast<u32>(tls);
  return 0;
}

void start_thread(pt_regs* regs, unsigned long pc, unsigned long sp) {
  regs->cp0_status = (regs->cp0_status & kStartThreadKeep) | ST0_UM;
  lose_fpu(0);
  thread_info* ti = current_thread_info();
  __atomic_fetch_and(&ti->flags, ~kMsaFlags, __ATOMIC_RELAXED);
  current->flags &= ~PF_USED_MATH;
  current->thread.bd_emu_frame = BD_EMUFRAME_NONE;
  if (cpu_has_dsp()) current->thread.dsp = mips_dsp_state{};
  regs->cp0_epc = static_cast<u32>(pc);
  regs->regs[29] = static_cast<u32>(sp);
}

int arch_dup_task_struct(task_struct* dst, task_struct* src) {
  // A live FP state goes to the record first (the DSP state has no live unit here).
  if (is_fpu_owner()) _save_fp(current);
  // A byte copy: the record's locks and counters are set up afresh by whoever makes the task.
  memcpy(static_cast<void*>(dst), src, sizeof(*dst));
  return 0;
}

void exit_thread(task_struct* tsk) {
  if (!(tsk->flags & PF_KTHREAD)) (void)dsemul_thread_cleanup(tsk);
}

unsigned long arch_align_stack(unsigned long sp) {
  if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
    sp -= prandom_u32() & ~PAGE_MASK;
  return sp & ~7ul;
}

// --- The FP register mode -----------------------------------------------------------------

namespace {

void prepare_for_fp_mode_switch(void* info) {
  // A processor running a thread of that address space gives up its FPU.
  if (current->mm == info) lose_fpu(1);
}

void set_fp_mode_flags(task_struct* t, unsigned value) {
  thread_info* ti = task_thread_info(t);
  if (value & MIPS_FP_MODE_FR)
    clear_ti_thread_flag(ti, TIF_32BIT_FPREGS);
  else
    set_ti_thread_flag(ti, TIF_32BIT_FPREGS);
  if (value & MIPS_FP_MODE_FRE)
    set_ti_thread_flag(ti, TIF_HYBRID_FPREGS);
  else
    clear_ti_thread_flag(ti, TIF_HYBRID_FPREGS);
}

}  // namespace

int mips_get_process_fp_mode(task_struct* task) {
  int value = 0;
  thread_info* ti = task_thread_info(task);
  if (!test_ti_thread_flag(ti, TIF_32BIT_FPREGS)) value |= MIPS_FP_MODE_FR;
  if (test_ti_thread_flag(ti, TIF_HYBRID_FPREGS)) value |= MIPS_FP_MODE_FRE;
  return value;
}

int mips_set_process_fp_mode(task_struct* task, unsigned int value) {
  if (value & ~(MIPS_FP_MODE_FR | MIPS_FP_MODE_FRE)) return -EOPNOTSUPP;
  if (cpu_has_fpu()) {
    // Without an FPU the emulator serves every mode.
    const cpu_data_entry& c = boot_cpu_data();
    if ((value & MIPS_FP_MODE_FR) && !(c.fpu_id & (1u << 22))) return -EOPNOTSUPP;
    if ((value & MIPS_FP_MODE_FRE) && !(c.options & MIPS_CPU_FRE)) return -EOPNOTSUPP;
    if (!(value & MIPS_FP_MODE_FR) && cpu_has_mips_r6()) return -EOPNOTSUPP;
  }
  if (task->signal == current->signal) lose_fpu(1);
  mm_struct* mm = task->mm;
  if (mm) {
    atomic_set(&mm->context.fp_mode_switching, 1);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    int max_users = (mm == current->mm) ? 1 : 0;
    if (num_online_cpus() > 1 && atomic_read(&mm->mm_users) > max_users)
      (void)smp_call_function(prepare_for_fp_mode_switch, mm, 1);
  }
  if (task->signal) {
    task_struct* t;
    for_each_thread(task, t) set_fp_mode_flags(t, value);
  } else {
    set_fp_mode_flags(task, value);
  }
  if (mm) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    atomic_set(&mm->context.fp_mode_switching, 0);
  }
  return 0;
}

// --- MIPS frames ----------------------------------------------------------------------------

mips_frame_info schedule_mfi = {nullptr, 0, 0, -1};

namespace {

constexpr u32 SP = 29, RA = 31;
constexpr u32 OP_SPECIAL = 0x00, OP_J = 0x02, OP_JAL = 0x03, OP_ADDIU = 0x09, OP_DADDIU = 0x19,
              OP_SW = 0x2B, OP_SD = 0x3F;

bool is_jump_ins(u32 insn) {
  u32 op = insn >> 26;
  if (op == OP_J || op == OP_JAL) return true;
  return op == OP_SPECIAL && ((insn & 0x3F) == 0x08 || (insn & 0x3F) == 0x09);
}
u32 rs_of(u32 insn) { return (insn >> 21) & 31; }
u32 rt_of(u32 insn) { return (insn >> 16) & 31; }
s32 simm_of(u32 insn) { return static_cast<s16>(insn & 0xFFFF); }

bool is_sp_move_ins(u32 insn) {
  u32 op = insn >> 26;
  return (op == OP_ADDIU || op == OP_DADDIU) && rs_of(insn) == SP && rt_of(insn) == SP &&
         simm_of(insn) < 0;
}
bool is_ra_save_ins(u32 insn) {
  u32 op = insn >> 26;
  return (op == OP_SW || op == OP_SD) && rs_of(insn) == SP && rt_of(insn) == RA;
}

// A word of a kernel stack or of kernel code, read as it stands (another function's frame
// may lie in what the address sanitizer marks as its red zones).
__attribute__((no_sanitize("address"))) u32 kernel_word(unsigned long addr) {
  return *reinterpret_cast<const volatile u32*>(addr);
}

bool native_text(unsigned long pc) { return __kernel_text_address(pc); }

bool within(unsigned long addr, unsigned long size, unsigned long page, unsigned long limit) {
  return addr >= page && addr + size >= addr && addr + size <= page + limit;
}

}  // namespace

int get_frame_info(mips_frame_info* info) {
  u32 addr = addr_of(info->func);
  info->frame_size = 0;
  info->pc_offset = -1;
  if (!addr) return -1;
  unsigned max_insns = 128;
  if (info->func_size && info->func_size / 4 < max_insns) max_insns = info->func_size / 4;
  for (unsigned i = 0; i < max_insns; i++) {
    u32 insn = kernel_word(addr + 4 * i);
    if (is_jump_ins(insn)) break;
    if (!info->frame_size) {
      if (is_sp_move_ins(insn)) info->frame_size = -simm_of(insn);
      continue;
    }
    if (is_ra_save_ins(insn)) {
      info->pc_offset = simm_of(insn) / 4;
      break;
    }
  }
  if (info->frame_size && info->pc_offset >= 0) return 0;
  if (info->pc_offset < 0) return 1;
  return -1;
}

unsigned long unwind_stack_by_address(unsigned long stack_page, unsigned long* sp,
                                      unsigned long pc, unsigned long* ra) {
  constexpr unsigned long kLimit = THREAD_SIZE - PT_STACK_SPARE;
  if (!stack_page) return 0;

  // The exception return paths' frames are register frames: the walk goes on in the
  // interrupted kernel code, and ends at a frame from user mode.
  if (pc == fn_addr(&ret_from_irq) || pc == fn_addr(&ret_from_exception)) {
    if (!within(*sp, sizeof(pt_regs), stack_page, kLimit)) return 0;
    const pt_regs* regs = reinterpret_cast<const pt_regs*>(*sp);
    if (user_mode(regs)) return 0;
    unsigned long epc = regs->cp0_epc;
    if (!__kernel_text_address(epc)) return 0;
    *sp = regs->regs[29];
    *ra = regs->regs[31];
    return epc;
  }

  if (native_text(pc)) {
    // A native frame: *sp is its frame pointer, which holds the caller's frame pointer
    // and, above it, the return address.
    unsigned long fp = *sp;
    if ((fp & 3) || !within(fp, 8, stack_page, THREAD_SIZE)) return 0;
    unsigned long next = kernel_word(fp), ret = kernel_word(fp + 4);
    *sp = next > fp ? next : 0;
    *ra = 0;
    return native_text(ret) ? ret : 0;
  }

  // A MIPS frame.
  unsigned long size, ofs;
  if (!kallsyms_lookup_size_offset(pc, &size, &ofs)) return 0;
  if (ofs == 0) {
    // At the function's first instruction nothing is saved yet.
    pc = *ra;
    *ra = 0;
    return pc;
  }
  mips_frame_info info = {reinterpret_cast<void*>(pc - ofs), ofs, 0, -1};
  int leaf = get_frame_info(&info);
  if (leaf < 0) return 0;
  if (!within(*sp, static_cast<unsigned long>(info.frame_size), stack_page, kLimit)) return 0;
  if (leaf)
    pc = (pc != *ra) ? *ra : 0;
  else
    pc = kernel_word(*sp + 4 * static_cast<unsigned long>(info.pc_offset));
  *sp += static_cast<unsigned long>(info.frame_size);
  *ra = 0;
  return __kernel_text_address(pc) ? pc : 0;
}

unsigned long unwind_stack(task_struct* task, unsigned long* sp, unsigned long pc,
                           unsigned long* ra) {
  unsigned long stack_page = 0;
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
    unsigned long base = irq_stack[cpu];
    if (base && *sp >= base && *sp < base + THREAD_SIZE) {
      stack_page = base;
      break;
    }
  }
  if (!stack_page && task) stack_page = reinterpret_cast<unsigned long>(task->stack);
  return unwind_stack_by_address(stack_page, sp, pc, ra);
}

// --- Sleeping tasks ------------------------------------------------------------------------

namespace {

// The switch stack krevo_switch_stack leaves at the thread record's sp word: the saved
// edi, esi, ebx and frame pointer (the switching function's), then the return address.
constexpr unsigned kSwitchFramePointer = 12;

// The frame pointer of the function that called the switch, and where it resumes.
bool switch_caller(task_struct* tsk, unsigned long* fp, unsigned long* pc) {
  unsigned long stack = reinterpret_cast<unsigned long>(tsk->stack);
  unsigned long ssp = tsk->thread.reg29;
  if (!stack || !within(ssp, kSwitchFramePointer + 8, stack, THREAD_SIZE)) return false;
  unsigned long switch_fp = kernel_word(ssp + kSwitchFramePointer);
  if ((switch_fp & 3) || !within(switch_fp, 8, stack, THREAD_SIZE)) return false;
  *fp = kernel_word(switch_fp);
  *pc = kernel_word(switch_fp + 4);
  return native_text(*pc);
}

}  // namespace

unsigned long thread_saved_pc(task_struct* tsk) {
  thread_struct* t = &tsk->thread;
  if (t->reg31 == fn_addr(&ret_from_fork)) return t->reg31;
  unsigned long fp, pc;
  return switch_caller(tsk, &fp, &pc) ? pc : 0;
}

unsigned long get_wchan(task_struct* task) {
  if (!task || task == current || task->state == TASK_RUNNING || !task->stack) return 0;
  unsigned long sp, pc;
  if (!switch_caller(task, &sp, &pc)) return 0;
  unsigned long ra = 0;
  while (pc && in_sched_functions(pc)) pc = unwind_stack(task, &sp, pc, &ra);
  return pc;
}

int frame_info_init() {
  unsigned long addr = kallsyms_lookup_name("__schedule");
  if (!addr) addr = kallsyms_lookup_name("schedule");
  if (!addr) addr = fn_addr(&schedule);
  // Native code has no MIPS prologue to analyse: its frames are walked by frame pointer.
  if (native_text(addr)) return 0;
  unsigned long size = 0, ofs;
  if (!kallsyms_lookup_size_offset(addr, &size, &ofs)) size = 0;
  schedule_mfi.func = reinterpret_cast<void*>(addr);
  schedule_mfi.func_size = size;
  get_frame_info(&schedule_mfi);
  if (schedule_mfi.pc_offset < 0)
    printk("Can't analyze schedule() prologue at %p\n", reinterpret_cast<void*>(addr));
  return 0;
}
arch_initcall(frame_info_init);

// --- Processors ----------------------------------------------------------------------------

namespace {

// One processor's part of a backtrace of several: the interrupted frame, when an
// interrupt recorded one, then the stack.
void arch_dump_stack(void*) {
  if (pt_regs* regs = current_thread_info()->regs) show_regs(regs);
  dump_stack();
}

}  // namespace

void arch_trigger_cpumask_backtrace(const cpumask* mask, bool exclude_self) {
  preempt_disable();
  unsigned this_cpu = smp_processor_id();
  if (cpumask_test_cpu(this_cpu, mask) && !exclude_self) dump_stack();
  smp_call_function_many(mask, arch_dump_stack, nullptr, true);
  preempt_enable();
}

void arch_cpu_idle_dead() {
  if (!cpumask_test_cpu(smp_processor_id(), &cpu_callin_map)) play_dead();
}

}  // namespace krevo
