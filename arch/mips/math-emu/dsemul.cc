// Delay-slot emulation frames: the frame page at the top of the user stack area holds 512
// frames of two words, shared by the threads of a process through a bitmap in the address
// space's MIPS context. A thread holds at most one frame, from the set-up until the
// frame's break brings it back, a signal rolls it back, or the thread exits.
#include <krevo/bitmap.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/sched.h>
#include <krevo/signal_types.h>
#include <krevo/slab.h>
#include <krevo/wait.h>

#include "asm/cacheflush.h"
#include "asm/dsemul.h"
#include "asm/fpu_emulator.h"
#include "asm/ptrace.h"
#include "asm/uaccess.h"

namespace krevo {

namespace {

constexpr int EMUFRAME_NONE = static_cast<int>(BD_EMUFRAME_NONE);

constexpr unsigned long frame_base(int idx) {
  return EMUFRAME_PAGE + static_cast<unsigned long>(idx) * sizeof(emuframe);
}

// The lowest free frame of the current address space, waiting (killably) while all are
// in use; EMUFRAME_NONE when the bitmap cannot be had or a fatal signal ends the wait.
int alloc_emuframe() {
  mm_struct* mm = current->mm;
  if (!mm) return EMUFRAME_NONE;
  mm_context_t& ctx = mm->context;
  for (;;) {
    {
      SpinLockGuard g(ctx.bd_emupage_lock);
      if (!ctx.bd_emupage_allocmap) {
        ctx.bd_emupage_allocmap = static_cast<unsigned long*>(
            kcalloc(BITS_TO_LONGS(EMUFRAME_COUNT), sizeof(unsigned long), GFP_ATOMIC));
        if (!ctx.bd_emupage_allocmap) return EMUFRAME_NONE;
      }
      int idx = bitmap_find_free_region(ctx.bd_emupage_allocmap, EMUFRAME_COUNT, 0);
      if (idx >= 0) return idx;
    }
    // Every frame is in use: sleep until one is released.
    if (wait_event_killable(ctx.bd_emupage_queue,
                            [&] { return !bitmap_full(ctx.bd_emupage_allocmap, EMUFRAME_COUNT); }))
      return EMUFRAME_NONE;
  }
}

}  // namespace

void free_emuframe(int idx, mm_struct* mm) {
  mm_context_t& ctx = mm->context;
  SpinLockGuard g(ctx.bd_emupage_lock);
  bitmap_clear(ctx.bd_emupage_allocmap, static_cast<unsigned>(idx), 1);
  wake_up_all(&ctx.bd_emupage_queue);
}

bool dsemul_thread_cleanup(task_struct* tsk) {
  int idx = static_cast<int>(
      __atomic_exchange_n(&tsk->thread.bd_emu_frame, BD_EMUFRAME_NONE, __ATOMIC_ACQ_REL));
  if (idx == EMUFRAME_NONE) return false;
  // An exiting task may have given its address space up already.
  task_lock(tsk);
  if (tsk->mm) free_emuframe(idx, tsk->mm);
  task_unlock(tsk);
  return true;
}

bool dsemul_thread_rollback(pt_regs* regs) {
  int idx = static_cast<int>(READ_ONCE(current->thread.bd_emu_frame));
  if (idx == EMUFRAME_NONE) return false;
  u32 epc = regs->cp0_epc;
  if (epc < EMUFRAME_PAGE || epc >= EMUFRAME_PAGE + 4096) return false;
  unsigned long base = frame_base(idx);
  if (epc == base)
    regs->cp0_epc = current->thread.bd_emu_branch_pc;  // not run yet: the branch again
  else if (epc == base + offsetof(emuframe, badinst))
    regs->cp0_epc = current->thread.bd_emu_cont_pc;  // run: on to the continuation
  // The thread's own frame only is released, and only once against exit.
  if (__atomic_exchange_n(&current->thread.bd_emu_frame, BD_EMUFRAME_NONE, __ATOMIC_ACQ_REL) !=
      BD_EMUFRAME_NONE)
    free_emuframe(idx, current->mm);
  return true;
}

void dsemul_mm_cleanup(mm_struct* mm) {
  kfree(mm->context.bd_emupage_allocmap);
  mm->context.bd_emupage_allocmap = nullptr;
}

int mips_dsemul(pt_regs* regs, u32 ir, unsigned long branch_pc, unsigned long cont_pc) {
  if (ir == 0) return -1;
  int idx = static_cast<int>(READ_ONCE(current->thread.bd_emu_frame));
  bool owned = idx != EMUFRAME_NONE;
  if (!owned) idx = alloc_emuframe();
  if (idx == EMUFRAME_NONE) return SIGBUS;

  unsigned long base = frame_base(idx);
  const emuframe frame = {ir, BREAK_MATH};
  // The frame is the kernel's own choice inside the frame page. The last one ends at the
  // user limit, which the range check of the user copies would refuse, so the copy goes
  // without it.
  if (__copy_to_user(reinterpret_cast<void __user*>(base), &frame, sizeof frame)) {
    fpuemu_count(&mips_fpu_emulator_stats::errors);
    // A frame the thread already held goes with its record, so that no later release
    // frees it a second time.
    if (owned)
      (void)dsemul_thread_cleanup(current);
    else
      free_emuframe(idx, current->mm);
    return SIGBUS;
  }

  current->thread.bd_emu_branch_pc = static_cast<u32>(branch_pc);
  current->thread.bd_emu_cont_pc = static_cast<u32>(cont_pc);
  __atomic_store_n(&current->thread.bd_emu_frame, static_cast<u32>(idx), __ATOMIC_RELEASE);
  regs->cp0_epc = static_cast<u32>(base);
  flush_cache_sigtramp(base);
  return 0;
}

bool do_dsemulret(pt_regs* xcp) {
  if (!dsemul_thread_cleanup(current)) {
    fpuemu_count(&mips_fpu_emulator_stats::errors);
    return false;
  }
  xcp->cp0_epc = current->thread.bd_emu_cont_pc;
  fpuemu_count(&mips_fpu_emulator_stats::ds_emul);
  return true;
}

}  // namespace krevo
