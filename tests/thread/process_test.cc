// Thread machine state: new kernel and user threads from copy_thread (a kernel thread
// runs its function with its argument through the real switch), a new program's frame,
// the FP register mode, and the FP context: first creation through the lazy-FP trap and
// the register-mode layouts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "host_errno_off.h"
#include <krevo/gfp.h>
#include <krevo/sched.h>
#include "kernel_memory.h"
#include "krevo_test.h"
#include "asm/cpu-info.h"
#include "asm/fpu.h"
#include "asm/hosted_stack.h"
#include "asm/mipsregs.h"
#include "asm/page.h"
#include "asm/processor.h"
#include "asm/ptrace.h"
#include "asm/stackframe.h"
#include "asm/traps.h"
#include "asm/uaccess.h"
#include "../support/queued_signals.h"

using namespace krevo;

namespace {

constexpr unsigned kOrder = THREAD_SHIFT - PAGE_SHIFT;
constexpr u32 kCloneSetTls = 0x00080000;

// A task of its own: a kernel stack with its thread information (copied from the running
// one) and the task record in kernel memory.
struct TestTask {
  unsigned long stack = __get_free_pages(GFP_KERNEL, kOrder);
  thread_info* ti = reinterpret_cast<thread_info*>(stack);
  task_struct* task = static_cast<task_struct*>(krevo_test::arena_alloc(sizeof(task_struct)));
  TestTask() {
    new (task) task_struct{};
    *ti = *current_thread_info();
    ti->task = task;
    ti->flags = 0;
    task->stack = ti;
  }
  ~TestTask() {
    hosted_stack_release(ti, THREAD_SIZE);
    free_pages(stack, kOrder);
    task->~task_struct();
    krevo_test::arena_free(task);
  }
  pt_regs* frame() { return stack_pt_regs(ti); }
};

// Runs fn with `as` as the current task (gp names its thread information), on the
// running native stack.
template <typename F>
void as_current(TestTask& as, F fn) {
  u32 saved = hw_get_gp();
  hw_set_gp(static_cast<u32>(as.stack));
  fn();
  hw_set_gp(saved);
}

// --- A kernel thread through the switch -----------------------------------------------

struct KthreadSeen {
  task_struct* self;
  task_struct* back;
  thread_info* back_ti;
  u32 arg;
  u32 addr_limit;
};
KthreadSeen* g_kthread;

int kthread_body(void* arg) {
  g_kthread->arg = static_cast<u32>(reinterpret_cast<uintptr_t>(arg));
  g_kthread->addr_limit = get_fs();
  resume(g_kthread->self, g_kthread->back, g_kthread->back_ti);
  return 0;  // never switched to again
}

KERNEL_TEST(CopyThread, KernelThreadRunsItsFunction) {
  TestTask child;
  child.task->flags = PF_KTHREAD;
  std::memset(child.frame(), 0xAA, sizeof(pt_regs));
  write_c0_status(read_c0_status() | ST0_CU1);
  ASSERT_EQ(copy_thread(0, reinterpret_cast<uintptr_t>(&kthread_body), 0x1234, child.task, 0), 0);
  write_c0_status(read_c0_status() & ~ST0_CU1);
  pt_regs* f = child.frame();
  pt_regs zero{};
  zero.cp0_status = f->cp0_status;
  EXPECT_EQ(std::memcmp(f, &zero, sizeof zero), 0) << "all zeros but Status";
  EXPECT_TRUE(f->cp0_status & ST0_EXL);
  EXPECT_FALSE(f->cp0_status & ST0_CU1);
  EXPECT_EQ(child.task->thread.cp0_status, f->cp0_status & ~ST0_EXL);
  EXPECT_EQ(child.task->thread.reg17, 0x1234u);
  EXPECT_EQ(child.ti->addr_limit, KERNEL_DS);

  KthreadSeen seen{child.task, current, current_thread_info(), 0, 1};
  g_kthread = &seen;
  EXPECT_EQ(resume(current, child.task, child.ti), child.task);
  EXPECT_EQ(seen.arg, 0x1234u);
  EXPECT_EQ(seen.addr_limit, KERNEL_DS);
}

KERNEL_TEST(CopyThread, UserThreadCopiesTheParentsFrame) {
  TestTask parent, child;
  pt_regs* pf = parent.frame();
  std::memset(pf, 0, sizeof *pf);
  for (unsigned r = 1; r < 32; r++) pf->regs[r] = 0x100 + r;
  pf->cp0_status = ST0_UM | ST0_EXL | ST0_CU1 | 0x40000000u | ST0_IE;
  pf->cp0_epc = 0x00400100;
  child.ti->flags = tif_bit(TIF_USEDFPU) | (1u << 29) | (1u << 30) | tif_bit(TIF_FIXADE);
  child.ti->tp_value = 0x77;
  child.task->set_child_tid = reinterpret_cast<int*>(0x1000);
  child.task->clear_child_tid = reinterpret_cast<int*>(0x2000);
  child.task->thread.bd_emu_frame = 3;
  as_current(parent, [&] {
    ASSERT_EQ(copy_thread(0, 0, 0, child.task, 0xABC), 0);
  });
  pt_regs* cf = child.frame();
  EXPECT_EQ(cf->regs[2], 0u);
  EXPECT_EQ(cf->regs[7], 0u);
  EXPECT_EQ(cf->regs[29], pf->regs[29]) << "no new stack: the parent's";
  EXPECT_EQ(cf->regs[4], pf->regs[4]);
  EXPECT_EQ(cf->cp0_epc, pf->cp0_epc);
  EXPECT_EQ(cf->cp0_status, ST0_UM | ST0_EXL | ST0_IE) << "CU1 and CU2 cleared";
  EXPECT_EQ(child.ti->flags, tif_bit(TIF_FIXADE));
  EXPECT_EQ(child.ti->addr_limit, USER_DS);
  EXPECT_EQ(child.ti->tp_value, 0x77u) << "TLS only with its clone flag";
  EXPECT_EQ(child.task->set_child_tid, nullptr);
  EXPECT_EQ(child.task->clear_child_tid, nullptr);
  EXPECT_EQ(child.task->thread.bd_emu_frame, BD_EMUFRAME_NONE);
  EXPECT_EQ(thread_saved_pc(child.task), reinterpret_cast<uintptr_t>(&ret_from_fork));

  as_current(parent, [&] {
    ASSERT_EQ(copy_thread(kCloneSetTls, 0x7FFF0000, 0, child.task, 0xABC), 0);
  });
  EXPECT_EQ(cf->regs[29], 0x7FFF0000u);
  EXPECT_EQ(child.ti->tp_value, 0xABCu);
}

// --- A new program --------------------------------------------------------------------

KERNEL_TEST(StartThread, FrameForANewProgram) {
  TestTask t;
  pt_regs* f = t.frame();
  std::memset(f, 0, sizeof *f);
  f->cp0_status = 0xFFFFFFFFu;
  t.task->flags = PF_USED_MATH;
  t.task->thread.bd_emu_frame = 5;
  t.ti->flags = (1u << 30) | tif_bit(TIF_FIXADE);
  as_current(t, [&] { start_thread(f, 0x00400080, 0x7FFF1000); });
  EXPECT_EQ(f->cp0_status, 0xCBFFFFF7u) << "CU0, CU1, FR off; user mode";
  EXPECT_EQ(f->cp0_epc, 0x00400080u);
  EXPECT_EQ(f->regs[29], 0x7FFF1000u);
  EXPECT_FALSE(t.task->flags & PF_USED_MATH);
  EXPECT_EQ(t.task->thread.bd_emu_frame, BD_EMUFRAME_NONE);
  EXPECT_EQ(t.ti->flags, tif_bit(TIF_FIXADE));
}

KERNEL_TEST(StartThread, AlignedStack) {
  unsigned saved = current->personality;
  current->personality = ADDR_NO_RANDOMIZE;
  EXPECT_EQ(arch_align_stack(0x7FFF100Fu), 0x7FFF1008u);
  current->personality = saved;
  for (int i = 0; i < 8; i++) {
    unsigned long sp = arch_align_stack(0x7FFF100Fu);
    EXPECT_EQ(sp & 7, 0u);
    EXPECT_LE(sp, 0x7FFF1008u);
    EXPECT_GT(sp, 0x7FFF100Fu - 4096);
  }
}

// --- The FP register mode -------------------------------------------------------------

KERNEL_TEST(FpMode, AcceptedModesAndEveryThreadOfTheGroup) {
  cpu_probe();
  TestTask a, b;
  signal_struct sig{};
  INIT_LIST_HEAD(&sig.thread_head);
  mm_struct mm{};
  atomic_set(&mm.mm_users, 2);
  for (TestTask* t : {&a, &b}) {
    t->task->signal = &sig;
    t->task->mm = &mm;
    list_add_tail(&t->task->thread_node, &sig.thread_head);
  }
  for (unsigned mode = 0; mode < 4; mode++) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(mips_set_process_fp_mode(a.task, mode), 0);
    EXPECT_EQ(mips_get_process_fp_mode(a.task), static_cast<int>(mode));
    EXPECT_EQ(mips_get_process_fp_mode(b.task), static_cast<int>(mode));
    EXPECT_EQ(test_ti_thread_flag(b.ti, TIF_32BIT_FPREGS), !(mode & 1));
    EXPECT_EQ(atomic_read(&mm.context.fp_mode_switching), 0);
  }
  EXPECT_EQ(mips_set_process_fp_mode(a.task, 4), -EOPNOTSUPP);
  EXPECT_EQ(mips_get_process_fp_mode(a.task), 3) << "unchanged";
}

// --- The FP context -------------------------------------------------------------------

// A first FP instruction (the lazy-FP trap) finds every register 0x7FF800007FF80000 and
// the default FCSR.
KERNEL_TEST(FpContext, FirstUseThroughTheTrap) {
  cpu_probe();
  current->flags &= ~PF_USED_MATH;
  for (u64& r : current->thread.fpu.fpr) r = 0;
  current->thread.fpu.fcr31 = 0xDEAD;
  pt_regs regs{};
  regs.cp0_status = ST0_UM | ST0_EXL;
  regs.cp0_cause = (EXCCODE_CPU << CAUSEB_EXCCODE) | (1u << 28);
  regs.cp0_epc = 0x00400000;
  do_cpu(&regs);
  EXPECT_TRUE(current->flags & PF_USED_MATH);
  for (u64 r : current->thread.fpu.fpr) EXPECT_EQ(r, 0x7FF800007FF80000ull);
  EXPECT_EQ(current->thread.fpu.fcr31, boot_cpu_data().fpu_csr31);
  EXPECT_FALSE(init_fp_ctx(current)) << "a second use keeps the context";
  EXPECT_FALSE(is_fpu_owner());
  krevo::flush_signals(current);
}

// Single registers: odd ones are the upper halves of the even slots with 32-bit
// registers, each its own slot's lower half with 64-bit ones.
TEST(FpContext, SingleRegisterLayouts) {
  mips_fpu_struct ctx{};
  set_fpr32(&ctx, 2, true, 0x11111111);
  set_fpr32(&ctx, 3, true, 0x33333333);
  EXPECT_EQ(ctx.fpr[2], 0x3333333311111111ull);
  EXPECT_EQ(ctx.fpr[3], 0u);
  EXPECT_EQ(get_fpr32(&ctx, 3, true), 0x33333333u);
  set_fpr32(&ctx, 3, false, 0x44444444);
  EXPECT_EQ(ctx.fpr[3], 0x44444444ull);
  EXPECT_EQ(get_fpr32(&ctx, 2, false), 0x11111111u);
  EXPECT_EQ(get_fpr64(&ctx, 2), 0x3333333311111111ull);
}

// The register-level routines need an FPU, which this core does not have.
TEST(FpContextDeathTest, HardwareRoutinesNeedAnFpu) {
  krevo_test::set_death_test_style();
  EXPECT_DEATH(
      {
        krevo_test::KernelEnv env;
        env.exit_on_kernel_stop();
        env.run([] {
          cpu_probe();
          _save_fp(current);
        });
      },
      "");
}

}  // namespace
