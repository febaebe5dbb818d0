// Trap handlers: processor exceptions become signals for user tasks, what the core lacks
// is emulated, kernel bus errors are recovered through fix-up tables, and an exception
// in kernel code ends in an oops report. Also the vector set-up, the register, stack and
// code dumps of every fatal path, and the boot options of the trap code.
#include <krevo/dump_stack.h>
#include <krevo/extable.h>
#include <krevo/init.h>
#include <krevo/kallsyms.h>
#include <krevo/kdebug.h>
#include <krevo/kernel.h>
#include <krevo/module.h>
#include <krevo/notifier.h>
#include <krevo/preempt.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>

#include "asm/bmips.h"
#include "asm/branch.h"
#include "asm/cacheflush.h"
#include "asm/cpu-info.h"
#include "asm/fpu.h"
#include "asm/fpu_emulator.h"
#include "asm/idle.h"
#include "asm/irqflags.h"
#include "asm/mipsregs.h"
#include "asm/module.h"
#include "asm/ptrace.h"
#include "asm/stackframe.h"
#include "asm/stacktrace.h"
#include "asm/tlbdebug.h"
#include "asm/tlbex.h"
#include "asm/traps.h"
#include "asm/uaccess.h"

namespace krevo {

// The vector code for cores with virtual-coherency exceptions, which this kernel does
// not carry, and the idle and TLB set-up routines: referenced weakly, set-up skips what
// the image does not hold. The entry stubs and the general vector (asm/stackframe.h) are
// referenced as they are, so that every image holds its exception entry.
extern const u32 except_vec3_r4000[] __attribute__((weak));
extern const u32 except_vec3_r4000_end[] __attribute__((weak));
void check_wait() __attribute__((weak));
void r4k_wait() __attribute__((weak));
void brcm_tlb_init() __attribute__((weak));

int raw_show_trace;
int rdhwr_noopt;
int noulri;
unsigned int ll_bit;
task_struct* ll_task;
int die_counter;
unsigned long ebase = 0x80000000ul;
unsigned long exception_handlers[32];
u32 hwrena;
int cp0_compare_irq;
int cp0_compare_irq_shift;
int cp0_perfcount_irq;
int cp0_fdc_irq;
raw_notifier_head nmi_chain;
unsigned long vced_count, vcei_count;

int (*board_be_handler)(pt_regs* regs, int is_fixup);
void (*board_be_init)();
void (*board_cache_error_setup)();
void (*board_nmi_handler_setup)();
void (*board_ejtag_handler_setup)();
void (*board_ebase_setup)();

namespace {

constexpr int kField = 8;  // hexadecimal digits of a register
constexpr u32 ST0_TS = 1u << 21, ST0_MX = 1u << 24, ST0_XX = 1u << 31;
constexpr u32 ST0_KX = 1u << 7, ST0_SX = 1u << 6, ST0_UX = 1u << 5;
constexpr u32 CAUSEB_CE = 28;
constexpr u32 FPU_CSR_UNI_X = 0x00020000;

DEFINE_SPINLOCK(die_lock);
raw_notifier_head cu2_chain;

// The frame is from user mode: KSU is user exactly (the rule "die if kernel" tests).
bool from_user_mode(const pt_regs* regs) { return (regs->cp0_status & ST0_KSU) == ST0_UM; }
u32 exc_code(const pt_regs* regs) { return (regs->cp0_cause & CAUSEF_EXCCODE) >> CAUSEB_EXCCODE; }
// The faulting instruction: EPC, or the one after the branch in a delay slot.
u32 exception_epc(const pt_regs* regs) {
  return regs->cp0_epc + ((regs->cp0_cause & CAUSEF_BD) ? 4 : 0);
}
void record_trap(const pt_regs* regs) { current->thread.trap_nr = exc_code(regs); }
int trap_nr() { return static_cast<int>(current->thread.trap_nr); }

template <typename T>
[[nodiscard]] bool get_user_word(T* out, u32 addr) {
  return copy_from_user(out, reinterpret_cast<const void __user*>(static_cast<uintptr_t>(addr)),
                        sizeof(T)) == 0;
}

// Sets the address limit to kernel for a kernel-mode frame while in scope.
class KernelDsForKernelFrame {
 public:
  explicit KernelDsForKernelFrame(const pt_regs* regs) : old_(get_fs()) {
    if (!from_user_mode(regs)) set_fs(KERNEL_DS);
  }
  ~KernelDsForKernelFrame() { set_fs(old_); }
  KernelDsForKernelFrame(const KernelDsForKernelFrame&) = delete;
  KernelDsForKernelFrame& operator=(const KernelDsForKernelFrame&) = delete;

 private:
  mm_segment_t old_;
};

void send_fault(int sig, int code, u32 addr) {
  siginfo info{sig, code, 0, reinterpret_cast<void*>(static_cast<uintptr_t>(addr))};
  force_sig_info(sig, &info, current);
}

// FCSR bits an exception leaves to clear: the causes whose enables are set, and the
// unimplemented-operation cause.
constexpr u32 fcr31_clear_mask(u32 fcr31) { return ((fcr31 << 5) & 0x1F000u) | FPU_CSR_UNI_X; }

// A word of a stack being dumped. A kernel stack is read as it stands, whatever the
// sanitizers think of the frames' red zones; anything else through the user accessors.
__attribute__((no_sanitize("address", "undefined"))) bool read_stack_word(u32* out, u32 addr) {
  if (addr >= 0x80000000u && segment_eq(get_fs(), KERNEL_DS) && !(addr & 3)) {
    *out = *reinterpret_cast<const volatile u32*>(static_cast<uintptr_t>(addr));
    return true;
  }
  return get_user_word(out, addr);
}

void print_ip_sym(unsigned long ip) {
  void* p = reinterpret_cast<void*>(ip);
  printk("[<%p>] %pS\n", p, p);
}

bool kstack_end(unsigned long sp) { return (sp & (THREAD_SIZE - 4)) == 0; }

void show_raw_backtrace(unsigned long reg29) {
  unsigned long sp = reg29 & ~3ul;
  printk("Call Trace:");
  while (!kstack_end(sp)) {
    u32 addr;
    if (!read_stack_word(&addr, static_cast<u32>(sp))) {
      pr_cont(" (Bad stack address)");
      break;
    }
    sp += 4;
    if (__kernel_text_address(addr)) print_ip_sym(addr);
  }
  pr_cont("\n");
}

void show_backtrace(task_struct* task, const pt_regs* regs) {
  unsigned long sp = regs->regs[29], ra = regs->regs[31], pc = regs->cp0_epc;
  if (!task) task = current;
  if (raw_show_trace || from_user_mode(regs) || !__kernel_text_address(pc)) {
    show_raw_backtrace(sp);
    return;
  }
  printk("Call Trace:\n");
  do {
    print_ip_sym(pc);
    pc = unwind_stack(task, &sp, pc, &ra);
  } while (pc);
  pr_cont("\n");
}

// The words from the frame's sp up to the next 4 KB boundary (at most 40), then the call
// trace.
void show_stacktrace(task_struct* task, const pt_regs* regs) {
  u32 sp = regs->regs[29];
  printk("Stack :");
  int i = 0;
  while (sp & 0xFFF) {
    if (i && (i % 8) == 0) {
      pr_cont("\n");
      printk(KERN_CONT "       ");
    }
    if (i > 39) {
      pr_cont(" ...");
      break;
    }
    u32 word;
    if (!read_stack_word(&word, sp)) {
      pr_cont(" (Bad stack address)");
      break;
    }
    sp += 4;
    pr_cont(" %0*lx", kField, static_cast<unsigned long>(word));
    i++;
  }
  pr_cont("\n");
  show_backtrace(task, regs);
}

// --- Emulation of what the core lacks ----------------------------------------------------

constexpr u32 OPCODE = 0xFC000000u, FUNC = 0x0000003Fu;
constexpr u32 LL = 0x30u << 26, SC = 0x38u << 26;
constexpr u32 SPEC3 = 0x1Fu << 26, RDHWR = 0x3B, SYNC = 0x0F;
constexpr u32 RT = 0x001F0000u, RD = 0x0000F800u, BASE = 0x03E00000u, OFFSET = 0xFFFFu;

u32 ls_address(const pt_regs* regs, u32 opcode) {
  s32 offset = static_cast<s16>(opcode & OFFSET);
  return regs->regs[(opcode & BASE) >> 21] + static_cast<u32>(offset);
}

// Writes a general register of the frame; $zero stays zero (its frame word is the
// restart marker).
void set_gpr(pt_regs* regs, u32 reg, u32 value) {
  if (reg) regs->regs[reg] = value;
}

int simulate_ll(pt_regs* regs, u32 opcode) {
  u32 vaddr = ls_address(regs, opcode);
  if (vaddr & 3) return SIGBUS;
  u32 value;
  if (!__access_ok(vaddr, 4, USER_DS) || !get_user_word(&value, vaddr)) return SIGSEGV;
  preempt_disable();
  ll_bit = (ll_task == nullptr || ll_task == current) ? 1 : 0;
  ll_task = current;
  preempt_enable();
  set_gpr(regs, (opcode & RT) >> 16, value);
  return 0;
}

int simulate_sc(pt_regs* regs, u32 opcode) {
  u32 vaddr = ls_address(regs, opcode);
  u32 reg = (opcode & RT) >> 16;
  if (vaddr & 3) return SIGBUS;
  if (!__access_ok(vaddr, 4, USER_DS)) return SIGSEGV;
  preempt_disable();
  if (ll_bit == 0 || ll_task != current) {
    set_gpr(regs, reg, 0);
    preempt_enable();
    return 0;
  }
  preempt_enable();
  u32 value = regs->regs[reg];
  if (copy_to_user(reinterpret_cast<void __user*>(static_cast<uintptr_t>(vaddr)), &value, 4))
    return SIGSEGV;
  set_gpr(regs, reg, 1);
  return 0;
}

// RDHWR of the hardware registers user code may read.
int simulate_rdhwr(pt_regs* regs, u32 opcode) {
  if ((opcode & (OPCODE | FUNC)) != (SPEC3 | RDHWR)) return -1;
  u32 rd = (opcode & RD) >> 11, rt = (opcode & RT) >> 16;
  cpu_data_entry& c = current_cpu_data();
  switch (rd) {
    case 0: set_gpr(regs, rt, smp_processor_id()); break;
    case 1: set_gpr(regs, rt, min(c.dcache.linesz, c.icache.linesz)); break;
    case 2: set_gpr(regs, rt, read_c0_count()); break;
    case 3: set_gpr(regs, rt, 2); break;
    case 29: set_gpr(regs, rt, current_thread_info()->tp_value); break;
    default: break;
  }
  return 0;
}

int simulate_sync(pt_regs*, u32 opcode) {
  return (opcode & (OPCODE | FUNC)) == SYNC ? 0 : -1;
}

// Runs the FP emulator on the thread's context and hands its result on. Without an FPU
// the emulator runs the whole run of FP instructions, whichever trap brought it.
void emulate_fp(pt_regs* regs, int) {
  void __user* fault_addr = nullptr;
  mips_fpu_struct& fpu = current->thread.fpu;
  int sig = fpu_emulator_cop1Handler(regs, &fpu, cpu_has_fpu(), &fault_addr);
  u32 fcr31 = fpu.fcr31;
  fpu.fcr31 &= ~fcr31_clear_mask(fcr31);
  process_fpemu_return(sig, fault_addr, fcr31);
}

bool is_fp_insn(u32 opcode) {
  switch (opcode >> 26) {
    case 0x11: case 0x13: case 0x31: case 0x35: case 0x39: case 0x3D: return true;
    default: return false;
  }
}

int default_cu2_call(notifier_block*, unsigned long, void* data) {
  auto* regs = static_cast<pt_regs*>(data);
  die_if_kernel("COP2: Unhandled kernel unaligned access or invalid instruction", regs);
  force_sig(SIGILL, current);
  return NOTIFY_OK;
}

notifier_block default_cu2_notifier = {default_cu2_call, nullptr, static_cast<int>(0x80000000u)};

}  // namespace

// --- Dumps -------------------------------------------------------------------------------

void __show_regs(const pt_regs* regs) {
  show_regs_print_info(KERN_DEFAULT);
  for (int i = 0; i < 32;) {
    if ((i % 4) == 0) printk("$%2d   :", i);
    if (i == 0)
      pr_cont(" %0*lx", kField, 0ul);
    else if (i == 26 || i == 27)
      pr_cont(" %*s", kField, "");
    else
      pr_cont(" %0*lx", kField, static_cast<unsigned long>(regs->regs[i]));
    i++;
    if ((i % 4) == 0) pr_cont("\n");
  }
  printk("Hi    : %0*lx\n", kField, static_cast<unsigned long>(regs->hi));
  printk("Lo    : %0*lx\n", kField, static_cast<unsigned long>(regs->lo));
  void* epc = reinterpret_cast<void*>(static_cast<uintptr_t>(regs->cp0_epc));
  void* ra = reinterpret_cast<void*>(static_cast<uintptr_t>(regs->regs[31]));
  printk("epc   : %0*lx %pS\n", kField, static_cast<unsigned long>(regs->cp0_epc), epc);
  printk("ra    : %0*lx %pS\n", kField, static_cast<unsigned long>(regs->regs[31]), ra);

  u32 st = regs->cp0_status;
  printk("Status: %08x\t", st);
  if (current_cpu_data().options & MIPS_CPU_4KEX) {
    if (st & ST0_KX) pr_cont("KX ");
    if (st & ST0_SX) pr_cont("SX ");
    if (st & ST0_UX) pr_cont("UX ");
    switch (st & ST0_KSU) {
      case 0x10: pr_cont("USER "); break;
      case 0x08: pr_cont("SUPERVISOR "); break;
      case 0x00: pr_cont("KERNEL "); break;
      default: pr_cont("BAD_MODE "); break;
    }
    if (st & ST0_ERL) pr_cont("ERL ");
    if (st & ST0_EXL) pr_cont("EXL ");
    if (st & ST0_IE) pr_cont("IE ");
  } else {
    if (st & (1u << 5)) pr_cont("KUo ");
    if (st & (1u << 4)) pr_cont("IEo ");
    if (st & (1u << 3)) pr_cont("KUp ");
    if (st & (1u << 2)) pr_cont("IEp ");
    if (st & (1u << 1)) pr_cont("KUc ");
    if (st & (1u << 0)) pr_cont("IEc ");
  }
  pr_cont("\n");

  u32 exccode = exc_code(regs);
  printk("Cause : %08x (ExcCode %02x)\n", regs->cp0_cause, exccode);
  if (exccode >= 1 && exccode <= 5)
    printk("BadVA : %0*lx\n", kField, static_cast<unsigned long>(regs->cp0_badvaddr));
  printk("PrId  : %08x (%s)\n", read_c0_prid(), cpu_name_string());
}

void show_regs(pt_regs* regs) { __show_regs(regs); }

void show_code(unsigned int __user* pc) {
  u32 addr = static_cast<u32>(reinterpret_cast<uintptr_t>(pc));
  bool isa16 = addr & 1;
  u32 base = addr & ~1u;
  printk("Code:");
  for (int i = -3; i < 6; i++) {
    u32 insn;
    bool ok;
    if (isa16) {
      u16 half;
      ok = get_user_word(&half, base + static_cast<u32>(i * 2));
      insn = half;
    } else {
      ok = get_user_word(&insn, base + static_cast<u32>(i * 4));
    }
    if (!ok) {
      pr_cont(" (Bad address in epc)\n");
      break;
    }
    pr_cont("%c%0*x%c", i ? ' ' : '<', isa16 ? 4 : 8, insn, i ? ' ' : '>');
  }
}

void show_registers(pt_regs* regs) {
  mm_segment_t old_fs = get_fs();
  __show_regs(regs);
  print_modules();
  thread_info* ti = current_thread_info();
  printk("Process %s (pid: %d, threadinfo=%p, task=%p, tls=%0*lx)\n", current->comm, current->pid,
         static_cast<void*>(ti), static_cast<void*>(current), kField,
         static_cast<unsigned long>(ti->tp_value));
  if (cpu_has_userlocal()) {
    u32 tls = read_c0(CP0_CONTEXT, 2);
    if (tls != ti->tp_value) printk("*HwTLS: %0*lx\n", kField, static_cast<unsigned long>(tls));
  }
  if (!from_user_mode(regs)) set_fs(KERNEL_DS);
  show_stacktrace(current, regs);
  show_code(reinterpret_cast<unsigned int __user*>(static_cast<uintptr_t>(regs->cp0_epc)));
  printk("\n");
  set_fs(old_fs);
}

__attribute__((noinline)) void show_stack(task_struct* task, unsigned long* sp) {
  pt_regs regs{};
  if (sp) {
    regs.regs[29] = static_cast<u32>(reinterpret_cast<uintptr_t>(sp));
  } else if (task && task != current) {
    regs.regs[29] = task->thread.reg29;
    regs.cp0_epc = task->thread.reg31;
  } else {
    regs.regs[29] = static_cast<u32>(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    regs.regs[31] = static_cast<u32>(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
    regs.cp0_epc = static_cast<u32>(reinterpret_cast<uintptr_t>(&show_stack));
  }
  mm_segment_t old_fs = get_fs();
  set_fs(KERNEL_DS);
  show_stacktrace(task, &regs);
  set_fs(old_fs);
}

void die(const char* str, pt_regs* regs) {
  int sig = SIGSEGV;
  oops_enter();
  if (notify_die(DIE_OOPS, str, regs, 0, trap_nr(), SIGSEGV) == NOTIFY_STOP) sig = 0;
  console_verbose();
  spin_lock_irq(&die_lock);
  bust_spinlocks(1);
  printk("%s[#%d]:\n", str, ++die_counter);
  show_registers(regs);
  add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
  spin_unlock_irq(&die_lock);
  oops_exit();
  if (in_interrupt()) panic("Fatal exception in interrupt");
  if (panic_on_oops) panic("Fatal exception");
  do_exit(sig);
}

void die_if_kernel(const char* str, pt_regs* regs) {
  if (!from_user_mode(regs)) die(str, regs);
}

// --- Signals from the FP paths ------------------------------------------------------------

void force_fcr31_sig(unsigned long fcr31, void __user* fault_addr, task_struct* tsk) {
  int code = 0;
  if (fcr31 & 0x10000) code = FPE_FLTINV;
  else if (fcr31 & 0x8000) code = FPE_FLTDIV;
  else if (fcr31 & 0x4000) code = FPE_FLTOVF;
  else if (fcr31 & 0x2000) code = FPE_FLTUND;
  else if (fcr31 & 0x1000) code = FPE_FLTRES;
  siginfo info{SIGFPE, code, 0, fault_addr};
  force_sig_info(SIGFPE, &info, tsk);
}

int process_fpemu_return(int sig, void __user* fault_addr, unsigned long fcr31) {
  if (sig == 0) return 0;
  switch (sig) {
    case SIGFPE:
      force_fcr31_sig(fcr31, fault_addr, current);
      break;
    case SIGBUS: {
      siginfo info{SIGBUS, BUS_ADRERR, 0, fault_addr};
      force_sig_info(SIGBUS, &info, current);
      break;
    }
    case SIGSEGV: {
      unsigned long addr = reinterpret_cast<uintptr_t>(fault_addr);
      vm_area_struct* vma = find_vma(current->mm, addr);
      siginfo info{SIGSEGV, (vma && vma->start <= addr) ? SEGV_ACCERR : SEGV_MAPERR, 0,
                   fault_addr};
      force_sig_info(SIGSEGV, &info, current);
      break;
    }
    default:
      force_sig(sig, current);
      break;
  }
  return 1;
}

// --- Handlers --------------------------------------------------------------------------

void do_be(pt_regs* regs) {
  bool data = exc_code(regs) == EXCCODE_DBE;
  const exception_table_entry* fixup = nullptr;
  // The kernel's own bus-error table is empty in this image: only modules have fix-ups.
  if (data && !from_user_mode(regs)) fixup = search_module_dbetables(exception_epc(regs));
  int action = fixup ? MIPS_BE_FIXUP : MIPS_BE_FATAL;
  if (board_be_handler) action = board_be_handler(regs, fixup != nullptr);
  if (action == MIPS_BE_DISCARD) return;
  if (action == MIPS_BE_FIXUP && fixup) {
    regs->cp0_epc = fixup->fixup;
    return;
  }
  printk(KERN_ALERT "%s bus error, epc == %0*lx, ra == %0*lx\n", data ? "Data" : "Instruction",
         kField, static_cast<unsigned long>(regs->cp0_epc), kField,
         static_cast<unsigned long>(regs->regs[31]));
  if (notify_die(DIE_OOPS, "bus error", regs, 0, trap_nr(), SIGBUS) == NOTIFY_STOP) return;
  die_if_kernel("Oops", regs);
  force_sig(SIGBUS, current);
}

void do_ov(pt_regs* regs) {
  die_if_kernel("Integer overflow", regs);
  send_fault(SIGFPE, FPE_INTOVF, regs->cp0_epc);
}

void do_trap_or_bp(pt_regs* regs, unsigned int code, int si_code, const char* str) {
  char b[40];
  if (notify_die(DIE_TRAP, str, regs, code, trap_nr(), SIGTRAP) == NOTIFY_STOP) return;
  switch (code) {
    case BRK_OVERFLOW:
    case BRK_DIVZERO:
      scnprintf(b, sizeof(b), "%s instruction in kernel code", str);
      die_if_kernel(b, regs);
      send_fault(SIGFPE, code == BRK_DIVZERO ? FPE_INTDIV : FPE_INTOVF, regs->cp0_epc);
      break;
    case BRK_BUG:
      die_if_kernel("Kernel bug detected", regs);
      force_sig(SIGTRAP, current);
      break;
    case BRK_MEMU:
      if (do_dsemulret(regs)) return;
      die_if_kernel("Math emu break/trap", regs);
      force_sig(SIGTRAP, current);
      break;
    default:
      scnprintf(b, sizeof(b), "%s instruction in kernel code", str);
      die_if_kernel(b, regs);
      if (si_code) {
        siginfo info{SIGTRAP, si_code, 0, nullptr};
        force_sig_info(SIGTRAP, &info, current);
      } else {
        force_sig(SIGTRAP, current);
      }
      break;
  }
}

namespace {

// The preamble of the break and trap handlers (the caller holds the address limit for the
// frame): records the trap number and reads the instruction; false, after SIGSEGV, when
// it cannot be read.
bool read_trap_insn(pt_regs* regs, u32* opcode) {
  record_trap(regs);
  if (get_user_word(opcode, exception_epc(regs))) return true;
  force_sig(SIGSEGV, current);
  return false;
}

}  // namespace

void do_bp(pt_regs* regs) {
  KernelDsForKernelFrame ds(regs);
  u32 opcode;
  if (!read_trap_insn(regs, &opcode)) return;
  // The code field is bits 6-25; older assemblers put a short code in its upper half.
  u32 bcode = (opcode >> 6) & 0xFFFFF;
  if (bcode >= (1u << 10)) bcode = ((bcode << 10) & 0xFFC00) | (bcode >> 10);
  struct probe_event {
    u32 code;
    int event;
    const char* name;
  };
  static constexpr probe_event probes[] = {
      {BRK_KPROBE_BP, DIE_BREAK, "debug"},
      {BRK_KPROBE_SSTEPBP, DIE_SSTEPBP, "single_step"},
      {BRK_UPROBE, DIE_UPROBE, "uprobe"},
      {BRK_UPROBE_XOL, DIE_UPROBE_XOL, "uprobe_xol"},
  };
  for (const probe_event& p : probes)
    if (p.code == bcode &&
        notify_die(p.event, p.name, regs, bcode, trap_nr(), SIGTRAP) == NOTIFY_STOP)
      return;
  do_trap_or_bp(regs, bcode, TRAP_BRKPT, "Break");
}

void do_tr(pt_regs* regs) {
  KernelDsForKernelFrame ds(regs);
  u32 opcode;
  if (!read_trap_insn(regs, &opcode)) return;
  // Register traps carry a 10-bit code; immediate traps none.
  u32 tcode = (opcode < 0x04000000u) ? (opcode >> 6) & 0x3FF : 0;
  do_trap_or_bp(regs, tcode, 0, "Trap");
}

void do_ri(pt_regs* regs) {
  u32 epc = exception_epc(regs);
  u32 old_epc = regs->cp0_epc, old31 = regs->regs[31];
  record_trap(regs);
  if (notify_die(DIE_RI, "RI Fault", regs, 0, trap_nr(), SIGILL) == NOTIFY_STOP) return;
  die_if_kernel("Reserved instruction in kernel code", regs);
  if (compute_return_epc(regs) < 0) return;

  u32 opcode = 0;
  int status = -1;
  if (!__access_ok(epc, 4, get_fs()) || !get_user_word(&opcode, epc)) status = SIGSEGV;
  if (status < 0 && !cpu_has_llsc()) status = simulate_llsc(regs, opcode);
  if (status < 0) status = brcm_simulate_opcode(regs, opcode);
  if (status < 0) status = simulate_rdhwr(regs, opcode);
  if (status < 0) status = simulate_sync(regs, opcode);
  if (status < 0 && is_fp_insn(opcode)) {
    regs->cp0_epc = old_epc;
    regs->regs[31] = old31;
    emulate_fp(regs, 1);
    status = 0;
  }
  if (status < 0) status = SIGILL;
  if (status > 0) {
    regs->cp0_epc = old_epc;
    regs->regs[31] = old31;
    force_sig(status, current);
  }
}

int simulate_llsc(pt_regs* regs, unsigned int opcode) {
  if ((opcode & OPCODE) == LL) return simulate_ll(regs, opcode);
  if ((opcode & OPCODE) == SC) return simulate_sc(regs, opcode);
  return -1;
}

void do_cpu(pt_regs* regs) {
  unsigned cpid = (regs->cp0_cause >> CAUSEB_CE) & 3;
  if (cpid != 2) die_if_kernel("do_cpu invoked from kernel context!", regs);
  switch (cpid) {
    case 0: {
      u32 epc = exception_epc(regs);
      u32 old_epc = regs->cp0_epc, old31 = regs->regs[31];
      if (compute_return_epc(regs) < 0) break;
      u32 opcode = 0;
      int status = -1;
      if (!__access_ok(epc, 4, get_fs()) || !get_user_word(&opcode, epc)) status = SIGSEGV;
      if (status < 0 && !cpu_has_llsc()) status = simulate_llsc(regs, opcode);
      if (status < 0) status = SIGILL;
      if (status > 0) {
        regs->cp0_epc = old_epc;
        regs->regs[31] = old31;
        force_sig(status, current);
      }
      break;
    }
    case 3:
      // Processors of MIPS IV, V and release 6 without an FPU raise it for COP1X.
      if (cpu_has_fpu() ||
          !(current_cpu_data().isa_level & (MIPS_CPU_ISA_IV | MIPS_CPU_ISA_V | MIPS_CPU_ISA_R6))) {
        force_sig(SIGILL, current);
        break;
      }
      [[fallthrough]];
    case 1: {
      // Lazy FP: this core has no FPU, so the context stays in the thread record and the
      // emulator runs every FP instruction.
      init_fp_ctx(current);
      emulate_fp(regs, 0);
      break;
    }
    case 2:
      raw_notifier_call_chain(&cu2_chain, CU2_EXCEPTION, regs);
      break;
  }
}

void do_fpe(pt_regs* regs, unsigned long fcr31) {
  if (notify_die(DIE_FP, "FP exception", regs, 0, trap_nr(), SIGFPE) == NOTIFY_STOP) return;
  // The live FCSR would get fcr31 less the causes handled here; without an FPU there is
  // none, and the emulator keeps the thread's copy.
  local_irq_enable();
  die_if_kernel("FP exception in kernel code", regs);
  if (fcr31 & FPU_CSR_UNI_X) {
    emulate_fp(regs, 1);
    return;
  }
  process_fpemu_return(SIGFPE, reinterpret_cast<void __user*>(static_cast<uintptr_t>(regs->cp0_epc)),
                       fcr31);
}

void do_msa_fpe(pt_regs* regs, unsigned int) {
  if (notify_die(DIE_MSAFP, "MSA FP exception", regs, 0, trap_nr(), SIGFPE) == NOTIFY_STOP) return;
  // No MSA unit: there is no live control word to write back with its causes cleared.
  local_irq_enable();
  die_if_kernel("do_msa_fpe invoked from kernel context!", regs);
  force_sig(SIGFPE, current);
}

void do_msa(pt_regs*) { force_sig(SIGILL, current); }

void do_mdmx(pt_regs*) { force_sig(SIGILL, current); }

void do_mcheck(pt_regs* regs) {
  bool multi_match = regs->cp0_status & ST0_TS;
  __show_regs(regs);
  if (multi_match) {
    dump_tlb_regs();
    pr_info("\n");
    dump_tlb_all();
  }
  {
    KernelDsForKernelFrame ds(regs);
    show_code(reinterpret_cast<unsigned int __user*>(static_cast<uintptr_t>(regs->cp0_epc)));
  }
  panic("Caught Machine Check exception - %scaused by multiple matching entries in the TLB.",
        multi_match ? "" : "not ");
}

void do_mt(pt_regs* regs) {
  static const char* const subcodes[] = {
      "Thread Underflow\n",        "Thread Overflow\n",
      "Invalid YIELD Qualifier\n", "Gating Storage Exception\n",
      "YIELD Scheduler Exception\n", "Gating Storage Scheduler Exception\n",
  };
  unsigned subcode = (read_c0(CP0_RANDOM, 1) >> 16) & 7;  // VPEControl.EXCPT
  if (subcode < ARRAY_SIZE(subcodes))
    printk(KERN_DEBUG "%s", subcodes[subcode]);
  else
    printk(KERN_DEBUG "*** UNKNOWN THREAD EXCEPTION %d ***\n", subcode);
  die_if_kernel("MIPS MT Thread exception in kernel", regs);
  force_sig(SIGILL, current);
}

void do_dsp(pt_regs*) {
  if (cpu_has_dsp()) panic("Unexpected DSP exception");
  force_sig(SIGILL, current);
}

void do_reserved(pt_regs* regs) {
  __show_regs(regs);
  panic("Caught reserved exception %ld - should not happen.", static_cast<long>(exc_code(regs)));
}

namespace {

constexpr unsigned CP0_ERRCTL = 26, CP0_CACHEERR = 27;

const char* cache_level(u32 v) { return (v & (1u << 30)) ? "secondary" : "primary"; }
const char* cache_kind(u32 v) { return (v & (1u << 31)) ? "data" : "insn"; }

bool mips_company(u32 company) {
  return cpu_has_mips_r6() && (current_cpu_data().processor_id & PRID_COMP_MASK) == company;
}

}  // namespace

void do_ftlb() {
  if (mips_company(PRID_COMP_MIPS) || mips_company(PRID_COMP_LOONGSON)) {
    pr_err("FTLB error exception, cp0_ecc=0x%08x:\n", read_c0(CP0_ERRCTL, 0));
    pr_err("cp0_errorepc == %0*lx\n", kField, static_cast<unsigned long>(read_c0_errorepc()));
    u32 v = read_c0(CP0_CACHEERR, 0);
    pr_err("c0_cacheerr == %08x\n", v);
    if ((v & 0xC0000000u) == 0xC0000000u)
      pr_err("Decoded c0_cacheerr: FTLB parity error\n");
    else
      pr_err("Decoded c0_cacheerr: %s cache fault in %s reference.\n", cache_level(v), cache_kind(v));
  } else {
    pr_err("FTLB error exception\n");
  }
  cache_parity_error();
}

void cache_parity_error() {
  printk("Cache error exception:\n");
  printk("cp0_errorepc == %0*lx\n", kField, static_cast<unsigned long>(read_c0_errorepc()));
  u32 v = read_c0(CP0_CACHEERR, 0);
  printk("c0_cacheerr == %08x\n", v);
  printk("Decoded c0_cacheerr: %s cache fault in %s reference.\n", cache_level(v), cache_kind(v));
  auto bit = [v](unsigned b, const char* s) { return (v & (1u << b)) ? s : ""; };
  if (mips_company(PRID_COMP_MIPS))
    pr_err("Error bits: %s%s%s%s%s%s%s%s\n", bit(29, "ED "), bit(28, "ET "), bit(27, "ES "),
           bit(26, "EE "), bit(25, "EB "), bit(24, "EI "), bit(23, "E1 "), bit(22, "E0 "));
  else
    pr_err("Error bits: %s%s%s%s%s%s%s\n", bit(29, "ED "), bit(28, "ET "), bit(26, "EE "),
           bit(25, "EB "), bit(24, "EI "), bit(23, "E1 "), bit(22, "E0 "));
  printk("IDX: 0x%08x\n", v & ((1u << 22) - 1));
  if (v & (1u << 22))
    printk("DErrAddr0: 0x%0*lx\n", kField, static_cast<unsigned long>(read_c0(CP0_ERRCTL, 1)));
  if (v & (1u << 23))
    printk("DErrAddr1: 0x%0*lx\n", kField, static_cast<unsigned long>(read_c0(CP0_ERRCTL, 2)));
  panic("Can't handle the cache error!");
}

// --- Notifier chains ----------------------------------------------------------------------

int register_cu2_notifier(notifier_block* nb) { return raw_notifier_chain_register(&cu2_chain, nb); }

int cu2_notifier_call_chain(unsigned long val, void* v) {
  return raw_notifier_call_chain(&cu2_chain, val, v);
}

int register_nmi_notifier(notifier_block* nb) { return raw_notifier_chain_register(&nmi_chain, nb); }

// --- Vectors ------------------------------------------------------------------------------

namespace {

unsigned long stub(void (*fn)()) { return reinterpret_cast<uintptr_t>(fn); }
unsigned long address_of(const u32* code) { return reinterpret_cast<uintptr_t>(code); }

void set_handler_range(unsigned long offset, const u32* start, const u32* end) {
  if (start && end > start)
    set_handler(offset, start, static_cast<unsigned long>(end - start) * sizeof(u32));
}

// Installs an entry stub for an ExcCode; the stubs are native gates, bound where the
// general vector jumps.
void install(int n, void (*fn)()) {
  (void)bind_entry_gate(stub(fn));
  set_except_vector(n, stub(fn));
}

void configure_status() {
  cpu_data_entry& c = current_cpu_data();
  u32 set = ST0_CU0;
  if (c.isa_level & MIPS_CPU_ISA_IV) set |= ST0_XX;
  if (cpu_has_dsp()) set |= ST0_MX;
  constexpr u32 change = 0xF76000E0u;  // CU0-3, MX, RE, FR, BEV, TS, KX, SX, UX
  write_c0_status((read_c0_status() & ~change) | set);
}

void configure_hwrena() {
  u32 v = 0;
  if (cpu_has_mips_r6()) v = 0xF;  // CPUNum, SYNCI_Step, CC, CCRes
  if (cpu_has_userlocal() && !noulri) v |= 1u << 29;
  hwrena = v;
  if (v) write_c0_hwrena(v);
}

}  // namespace

void set_handler(unsigned long offset, const void* addr, unsigned long size) {
  memcpy(reinterpret_cast<void*>(ebase + offset), addr, size);
  local_flush_icache_range(ebase + offset, ebase + offset + size);
}

void set_uncached_handler(unsigned long offset, const void* addr, unsigned long size) {
  unsigned long uncached_ebase = (ebase & 0x1FFFFFFFul) | 0x80000000ul;
  if (!addr) panic("Trying to set NULL cache error exception handler");
  memcpy(reinterpret_cast<void*>(uncached_ebase + offset), addr, size);
}

unsigned long set_except_vector(int n, unsigned long addr) {
  unsigned long old = __atomic_exchange_n(&exception_handlers[n], addr, __ATOMIC_SEQ_CST);
  if (n == 0 && cpu_has_divec()) {
    u32* buf = reinterpret_cast<u32*>(ebase + 0x200);
    u32* p = buf;
    constexpr u32 K0 = 26;
    if ((addr & 0xF0000000ul) == ((ebase + 0x200) & 0xF0000000ul)) {
      *p++ = 0x08000000u | ((addr >> 2) & 0x03FFFFFFu);                  // j addr
    } else {
      *p++ = 0x3C000000u | (K0 << 16) | (addr >> 16);                      // lui k0, %hi
      *p++ = 0x34000000u | (K0 << 21) | (K0 << 16) | (addr & 0xFFFF);       // ori k0, k0, %lo
      *p++ = (K0 << 21) | 0x08;                                            // jr k0
    }
    *p++ = 0;  // nop in the delay slot
    local_flush_icache_range(ebase + 0x200, reinterpret_cast<uintptr_t>(p));
  }
  return old;
}

void set_vi_handler(int, unsigned long) { BUG(); }

void per_cpu_trap_init(bool is_boot_cpu) {
  unsigned cpu = smp_processor_id();
  configure_status();
  configure_hwrena();
  if (cpu_has_divec()) write_c0_cause(read_c0_cause() | CAUSEF_IV);
  // Before release 6 the timer is line 7 and nothing else has a line of its own.
  cp0_compare_irq = 7;
  cp0_compare_irq_shift = 7;
  cp0_perfcount_irq = -1;
  cp0_fdc_irq = -1;
  if (!cpu_data[cpu].asid_cache) cpu_data[cpu].asid_cache = 0x100;
  BUG_ON(current->mm);
  (void)is_boot_cpu;  // the caches of a secondary thread are the core's, already set up
  write_c0_context(cpu << 25);
  if (brcm_tlb_init) {
    brcm_tlb_init();  // which generates the TLB handlers and the directory set-up
    tlbmiss_handler_setup_pgd(swapper_pg_dir);
  }
}

void trap_init() {
  if (check_wait) check_wait();
  ebase = 0x80000000ul;
  if (board_ebase_setup) board_ebase_setup();
  per_cpu_trap_init(true);

  // The general vector first, so that exceptions during the rest are dispatched.
  set_handler_range(0x180, except_vec3_generic, except_vec3_generic_end);

  (void)bind_entry_gate(stub(handle_reserved));
  for (unsigned long& h : exception_handlers) h = stub(handle_reserved);
  cpu_data_entry& c = current_cpu_data();
  if ((c.options & MIPS_CPU_EJTAG) && board_ejtag_handler_setup) board_ejtag_handler_setup();
  if (cpu_has_watch()) install(EXCCODE_WATCH, handle_watch);
  if (cpu_has_divec()) set_handler_range(0x200, except_vec4, except_vec4_end);
  if (board_be_init) board_be_init();

  install(EXCCODE_INT, (r4k_wait && cpu_wait == r4k_wait) ? rollback_handle_int : handle_int);
  // The TLB handlers are generated MIPS code, entered from the general vector.
  set_except_vector(EXCCODE_MOD, address_of(handle_tlbm));
  set_except_vector(EXCCODE_TLBL, address_of(handle_tlbl));
  set_except_vector(EXCCODE_TLBS, address_of(handle_tlbs));
  if (c.options & MIPS_CPU_RIXIEX) {
    set_except_vector(EXCCODE_TLBRI, stub(tlb_do_page_fault_0));
    set_except_vector(EXCCODE_TLBXI, stub(tlb_do_page_fault_0));
  }
  install(EXCCODE_ADEL, handle_adel);
  install(EXCCODE_ADES, handle_ades);
  install(EXCCODE_IBE, handle_ibe);
  install(EXCCODE_DBE, handle_dbe);
  install(EXCCODE_SYS, handle_sys);
  install(EXCCODE_BP, handle_bp);
  install(EXCCODE_RI, rdhwr_noopt ? handle_ri : handle_ri_rdhwr);
  install(EXCCODE_CPU, handle_cpu);
  install(EXCCODE_OV, handle_ov);
  install(EXCCODE_TR, handle_tr);
  install(EXCCODE_MSAFPE, handle_msa_fpe);
  if (board_nmi_handler_setup) board_nmi_handler_setup();

  if (cpu_has_fpu()) install(EXCCODE_FPE, handle_fpe);
  install(16, handle_ftlb);
  install(EXCCODE_MSADIS, handle_msa);
  install(EXCCODE_MDMX, handle_mdmx);
  if (c.options & MIPS_CPU_MCHECK) install(EXCCODE_MCHECK, handle_mcheck);
  if (cpu_has_mipsmt()) install(EXCCODE_THREAD, handle_mt);
  install(EXCCODE_DSPDIS, handle_dsp);
  if (board_cache_error_setup) board_cache_error_setup();

  if (cpu_has_vce())
    set_handler_range(0x180, except_vec3_r4000, except_vec3_r4000_end);
  else if (c.options & MIPS_CPU_4KEX)
    set_handler_range(0x180, except_vec3_generic, except_vec3_generic_end);
  else
    set_handler_range(0x080, except_vec3_generic, except_vec3_generic_end);

  local_flush_icache_range(ebase, ebase + 0x400);
  sort_main_extable();
  register_cu2_notifier(&default_cu2_notifier);
}

// --- Boot options and start-up ------------------------------------------------------------

int set_rdhwr_noopt(char*) {
  rdhwr_noopt = 1;
  return 1;
}

int ulri_disable(char*) {
  pr_info("Disabling ulri\n");
  noulri = 1;
  return 1;
}

int nol1parity(char*) { return 1; }
int nol2parity(char*) { return 1; }

int set_raw_show_trace(char*) {
  raw_show_trace = 1;
  return 1;
}

namespace {
int trap_pm_init() { return 0; }
}  // namespace
arch_initcall(trap_pm_init);

}  // namespace krevo
