// The address-error handler: misaligned loads and stores of tasks that allow it are
// carried out byte by byte, everything else becomes a signal (or, in kernel code, an
// oops). Two debug files show and steer it.
#include <krevo/debugfs.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/uaccess.h>

#include "asm/bmips.h"
#include "asm/bootinfo.h"
#include "asm/branch.h"
#include "asm/extable.h"
#include "asm/fpu.h"
#include "asm/ptrace.h"
#include "asm/traps.h"
#include "asm/uaccess.h"
#include "asm/unaligned.h"

namespace krevo {

u32 unaligned_instructions;
u32 unaligned_action = UNALIGNED_ACTION_QUIET;

namespace {

// Primary opcodes of the accesses this handler knows.
enum : u32 {
  OP_COP1X = 0x13, OP_LH = 0x21, OP_LW = 0x23, OP_LHU = 0x25, OP_SH = 0x29, OP_SW = 0x2B,
  OP_LWC1 = 0x31, OP_LWC2 = 0x32, OP_LLD = 0x34, OP_LDC1 = 0x35, OP_LDC2 = 0x36, OP_SC = 0x38,
  OP_SWC1 = 0x39, OP_SWC2 = 0x3A, OP_SCD = 0x3C, OP_SDC1 = 0x3D, OP_SDC2 = 0x3E,
};

// How an emulation ends when it does not succeed.
enum class Outcome { kDone, kSignalled, kFault, kBusError, kIllegal };

void __user* uptr(u32 addr) { return reinterpret_cast<void __user*>(static_cast<uintptr_t>(addr)); }

// Whether the bytes can be reached: a kernel address that nothing backs is a fault, as the
// box's access would take one (natively it would end the host process).
bool reachable(u32 addr, unsigned n) {
  return kernel_page_backed(addr) && kernel_page_backed(addr + n - 1);
}

// Little-endian bytes at addr, one access each; false when one faults.
[[nodiscard]] bool load_bytes(u32 addr, unsigned n, u32* value) {
  if (!reachable(addr, n)) return false;
  u32 v = 0;
  for (unsigned i = 0; i < n; i++) {
    u8 b;
    if (__copy_from_user(&b, uptr(addr + i), 1)) return false;
    v |= static_cast<u32>(b) << (8 * i);
  }
  *value = v;
  return true;
}

[[nodiscard]] bool store_bytes(u32 addr, unsigned n, u32 value) {
  if (!reachable(addr, n)) return false;
  for (unsigned i = 0; i < n; i++) {
    u8 b = static_cast<u8>(value >> (8 * i));
    if (__copy_to_user(uptr(addr + i), &b, 1)) return false;
  }
  return true;
}

Outcome emulate_load(pt_regs* regs, u32 addr, u32 rt, unsigned n, bool sign) {
  if (!access_ok(uptr(addr), n)) return Outcome::kBusError;
  u32 value;
  if (!load_bytes(addr, n, &value)) return Outcome::kFault;
  if (sign && n == 2) value = static_cast<u32>(static_cast<s32>(static_cast<s16>(value)));
  if (compute_return_epc(regs) < 0) return Outcome::kSignalled;
  if (rt) regs->regs[rt] = value;
  return Outcome::kDone;
}

Outcome emulate_store(pt_regs* regs, u32 addr, u32 rt, unsigned n) {
  if (!access_ok(uptr(addr), n)) return Outcome::kBusError;
  u32 value = regs->regs[rt];
  if (compute_return_epc(regs) < 0) return Outcome::kSignalled;
  return store_bytes(addr, n, value) ? Outcome::kDone : Outcome::kFault;
}

Outcome emulate_fp(pt_regs* regs, u32 addr, const u32* insn) {
  // The access works on the thread's FP context: make sure there is one and it is current.
  init_fp_ctx(current);
  lose_fpu(1);
  int res = brcm_unaligned_fp(uptr(addr), insn, regs);
  if (res == -EINVAL) return Outcome::kBusError;
  if (res < 0) return Outcome::kFault;
  return compute_return_epc(regs) < 0 ? Outcome::kSignalled : Outcome::kDone;
}

Outcome emulate_load_store(pt_regs* regs, u32 addr, u32 insn) {
  u32 rt = (insn >> 16) & 31;
  switch (insn >> 26) {
    case OP_LH: return emulate_load(regs, addr, rt, 2, true);
    case OP_LHU: return emulate_load(regs, addr, rt, 2, false);
    case OP_LW: return emulate_load(regs, addr, rt, 4, false);
    case OP_SH: return emulate_store(regs, addr, rt, 2);
    case OP_SW: return emulate_store(regs, addr, rt, 4);
    case OP_LWC1: case OP_LDC1: case OP_SWC1: case OP_SDC1: case OP_COP1X:
      return emulate_fp(regs, addr, &insn);
    case OP_LWC2: cu2_notifier_call_chain(CU2_LWC2_OP, regs); break;
    case OP_LDC2: cu2_notifier_call_chain(CU2_LDC2_OP, regs); break;
    case OP_SWC2: cu2_notifier_call_chain(CU2_SWC2_OP, regs); break;
    case OP_SDC2: cu2_notifier_call_chain(CU2_SDC2_OP, regs); break;
    case OP_LLD: case OP_SC: case OP_SCD: return Outcome::kBusError;
    default: return Outcome::kIllegal;
  }
  return compute_return_epc(regs) < 0 ? Outcome::kSignalled : Outcome::kDone;
}

void sigbus(pt_regs* regs) {
  die_if_kernel("Kernel unaligned instruction access", regs);
  force_sig(SIGBUS, current);
}

}  // namespace

void do_ade(pt_regs* regs) {
  u32 badvaddr = regs->cp0_badvaddr;
  // A misaligned instruction fetch, a task that has not asked for emulation, or the
  // signal chosen instead of emulation.
  if (badvaddr == regs->cp0_epc ||
      (user_mode(regs) && !test_ti_thread_flag(current_thread_info(), TIF_FIXADE)) ||
      unaligned_action == UNALIGNED_ACTION_SIGNAL) {
    sigbus(regs);
    return;
  }
  if (unaligned_action == UNALIGNED_ACTION_SHOW) show_registers(regs);

  mm_segment_t seg = get_fs();
  if (!user_mode(regs)) set_fs(KERNEL_DS);
  u32 orig_epc = regs->cp0_epc, orig_ra = regs->regs[31];
  u32 pc = orig_epc + (delay_slot(regs) ? 4 : 0);
  u32 insn;
  Outcome out = Outcome::kFault;
  // Checked: a user branch in the last word of user space has its delay slot at the
  // kernel's first address. Interpreted kernel code's instruction must be reachable.
  if (reachable(pc, 4) && copy_from_user(&insn, uptr(pc), 4) == 0)
    out = emulate_load_store(regs, badvaddr, insn);
  set_fs(seg);

  switch (out) {
    case Outcome::kDone:
      unaligned_instructions++;
      return;
    case Outcome::kSignalled:
      return;
    case Outcome::kFault:
      regs->cp0_epc = orig_epc;
      regs->regs[31] = orig_ra;
      if (fixup_exception(regs)) return;
      die_if_kernel("Unhandled kernel unaligned access", regs);
      force_sig(SIGSEGV, current);
      return;
    case Outcome::kBusError:
      regs->cp0_epc = orig_epc;
      regs->regs[31] = orig_ra;
      die_if_kernel("Unhandled kernel unaligned access", regs);
      force_sig(SIGBUS, current);
      return;
    case Outcome::kIllegal:
      regs->cp0_epc = orig_epc;
      regs->regs[31] = orig_ra;
      die_if_kernel("Unhandled kernel unaligned access or invalid instruction", regs);
      force_sig(SIGILL, current);
      return;
  }
}

int debugfs_unaligned() {
  if (!mips_debugfs_dir) return -ENODEV;
  if (!debugfs_create_u32("unaligned_instructions", 0444, mips_debugfs_dir,
                          &unaligned_instructions))
    return -ENOMEM;
  if (!debugfs_create_u32("unaligned_action", 0644, mips_debugfs_dir, &unaligned_action))
    return -ENOMEM;
  return 0;
}
arch_initcall(debugfs_unaligned);

}  // namespace krevo
