// Interrupts through the entry stubs and the return paths: the frame and the interrupt
// stack, the work done on the way back to user mode and never on the way back to kernel
// mode, and user programs on both processors at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "host_errno_off.h"
#include "user_task.h"
#include <krevo/interrupt.h>
#include <krevo/smp.h>
#include "asm/cpu-info.h"
#include "asm/smp.h"
#include "asm/time.h"

namespace {

using krevo::pt_regs;
using krevo_test::KernelEnv;
using krevo_test::UserExit;
using krevo_test::UserTask;

constexpr unsigned kBreak = 9;
constexpr std::uint32_t kIp0 = 0x100;  // software interrupt 0: Cause.IP0 / Status.IM0
constexpr std::uint32_t kPattern = 0x5A5A5A5Au;

// The board the user tasks need (256 MB: users live above the kernel's pools).
struct UserBoard {
  KernelEnv e{UserTask::board()};
  KernelEnv& env() { return e; }
};

std::string prog() { return std::string(KREVO_ENTRY_PROGS) + "/u_sys.elf"; }

struct IrqStack {
  unsigned long base = krevo::__get_free_pages(krevo::GFP_KERNEL, krevo::THREAD_SHIFT - krevo::PAGE_SHIFT);
  IrqStack() {
    auto* w = reinterpret_cast<std::uint32_t*>(base);
    for (unsigned i = 0; i < krevo::THREAD_SIZE / 4; i++) w[i] = kPattern;
    krevo::irq_stack[krevo::entry_cpu_slot()] = base;
  }
  ~IrqStack() {
    krevo::irq_stack[krevo::entry_cpu_slot()] = 0;
    krevo::free_pages(base, krevo::THREAD_SHIFT - krevo::PAGE_SHIFT);
  }
  bool used() const {
    auto* w = reinterpret_cast<const std::uint32_t*>(base);
    for (unsigned i = 0; i < krevo::THREAD_SIZE / 4; i++)
      if (w[i] != kPattern) return true;
    return false;
  }
};

}  // namespace

namespace {

KERNEL_TEST_ON(UserBoard, EntryReturn, InterruptFromUserModeRunsOnTheInterruptStack) {
  UserTask task(env);
  task.install();
  cputest::ElfImage img = task.load(prog());
  IrqStack irq;
  krevo::write_c0_status(krevo::read_c0_status() | kIp0);  // IM0 live: the return keeps it
  krevo::write_c0_cause(kIp0);                              // pending, taken in user mode
  pt_regs r{};
  r.regs[8] = 1000;  // t0: the spin count
  UserExit e = task.run(img.sym("u_spin"), r, krevo::ST0_IE);
  EXPECT_EQ(e.code, kBreak);
  EXPECT_EQ(e.regs.gpr[8], 0xFFFFFFFFu) << "the program ran to its end";
  EXPECT_EQ(krevo::read_c0_cause() & kIp0, 0u) << "the dispatch acknowledged the line";
  EXPECT_TRUE(irq.used());
  EXPECT_EQ(task.ti()->regs, nullptr) << "the current-frame pointer is restored";
  // The user frame holds the interrupted state: user mode, EPC inside the loop.
  EXPECT_TRUE(krevo::user_mode(task.frame()));
  EXPECT_GE(task.frame()->cp0_epc, img.sym("u_spin"));
  EXPECT_LE(task.frame()->cp0_epc, img.sym("u_spin") + 4);
  krevo::write_c0_status(krevo::read_c0_status() & ~kIp0);
}

KERNEL_TEST_ON(UserBoard, EntryReturn, WorkOnTheWayBackToUserModeOnly) {
  UserTask task(env);
  task.install();
  cputest::ElfImage img = task.load(prog());
  constexpr std::uint32_t kWork =
      1u << krevo::TIF_NOTIFY_RESUME | 1u << krevo::TIF_SIGPENDING | 1u << krevo::TIF_NEED_RESCHED;
  // An interrupt taken at a poll point of kernel code returns to it without the work.
  {
    krevo::thread_info* ti = krevo::current_thread_info();
    ti->flags |= kWork;
    krevo::write_c0_cause(kIp0);
    krevo::write_c0_status(krevo::read_c0_status() | kIp0 | krevo::ST0_IE);  // taken here
    krevo::write_c0_status(krevo::read_c0_status() & ~(kIp0 | krevo::ST0_IE));
    EXPECT_EQ(krevo::read_c0_cause() & kIp0, 0u) << "the interrupt was taken";
    EXPECT_EQ(ti->flags & kWork, kWork) << "no rescheduling or notification work for kernel mode";
    ti->flags &= ~kWork;
  }
  // A system call with work pending returns through the full restore: the temporaries
  // come back as they were, and the work is done.
  pt_regs r{};
  for (unsigned i = 1; i < 32; i++) r.regs[i] = 0x2000u + i;
  r.regs[2] = 4283;
  r.regs[29] = 0x01F00000u;
  r.hi = 0x11;
  r.lo = 0x22;
  task.ti()->flags |= kWork;
  UserExit e = task.run(img.sym("u_syscall"), r);
  ASSERT_EQ(e.code, kBreak);
  EXPECT_EQ(task.ti()->flags & kWork, 0u) << "the rescheduling and notification work ran";
  EXPECT_EQ(e.regs.gpr[2], 0u);
  EXPECT_EQ(e.regs.gpr[7], 0u);
  for (unsigned i : {1u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 23u, 24u, 30u})
    EXPECT_EQ(e.regs.gpr[i], 0x2000u + i) << "register " << i;
  EXPECT_EQ(e.regs.hi, 0x11u);
  EXPECT_EQ(e.regs.lo, 0x22u);
}

TEST(EntryReturn, SystemCallsOnBothProcessors) {
  KernelEnv env(UserTask::board());
  UserTask t0(env), t1(env);
  cputest::ElfImage img;
  env.run([&] {
    t0.install_shared();
    img = t0.load(prog());
  });
  auto body = [&img](UserTask& task, std::uint32_t tls) {
    task.prepare_task();
    pt_regs r{};
    r.regs[29] = 0x01F00000u - 0x1000u * krevo::entry_cpu_slot();
    for (unsigned n = 0; n < 50; n++) {
      r.regs[2] = 4283;
      r.regs[4] = tls + n;
      UserExit e = task.run(img.sym("u_syscall"), r);
      ASSERT_EQ(e.code, kBreak);
      ASSERT_EQ(e.regs.gpr[7], 0u);
      e = task.run(img.sym("u_rdhwr"), pt_regs{});
      ASSERT_EQ(e.regs.gpr[3], tls + n) << "each processor reads its own task's pointer";
    }
  };
  env.run_both([&] { body(t0, 0x10000000u); }, [&] {
    // CPU 1 sees the same exception base and mapping; its Wired keeps the shared entry.
    krevo::write_c0_wired(1);
    body(t1, 0x20000000u);
  });
}

}  // namespace

namespace {

constexpr std::uint32_t kIm7 = 0x8000;          // Status.IM7: Count/Compare
constexpr std::uint32_t kTickCycles = 40500;    // 100 us of the 405 MHz counter
std::atomic<int> ticks[2], calls_taken[2];
std::atomic<bool> call_in_flight[2];

void take_call(void*) {
  unsigned cpu = krevo::smp_processor_id();
  calls_taken[cpu]++;
  call_in_flight[1 - cpu] = false;
}

// Each processor's timer: re-armed at every tick, and every other tick a call to the
// other processor (one at a time, so neither ever waits for the other in here).
krevo::irqreturn_t user_tick(int, void*) {
  unsigned cpu = krevo::smp_processor_id();
  krevo::write_c0_compare(krevo::read_c0_count() + kTickCycles);
  if (++ticks[cpu] % 2 == 0 && !call_in_flight[cpu].exchange(true))
    (void)krevo::smp_call_function_single(1 - cpu, take_call, nullptr, 0);
  return krevo::IRQ_HANDLED;
}

TEST(EntryReturn, TimerAndIpisInterruptUserProgramsOnBothProcessors) {
  KernelEnv env(UserTask::board());
  UserTask t0(env), t1(env);
  cputest::ElfImage img;
  env.run([&] {
    t0.install_shared();
    // The IPI lines as SMP bring-up serves them, instead of the plain acknowledgements.
    krevo::free_irq(krevo::MIPS_CPU_IRQ_BASE + 0, nullptr);
    krevo::free_irq(krevo::MIPS_CPU_IRQ_BASE + 1, nullptr);
    krevo::cpu_probe();
    krevo::mips_hpt_frequency = 405000000;
    krevo::mp_ops = nullptr;
    krevo::register_smp_ops(&krevo::bmips43xx_smp_ops);
    krevo::mp_ops->smp_setup();
    krevo::smp_prepare_boot_cpu();
    krevo::smp_prepare_cpus(2);
    ASSERT_EQ(krevo::request_irq(krevo::MIPS_CPU_IRQ_BASE + 7, user_tick, krevo::IRQ_REQ_PERCPU, "tick",
                                 nullptr),
              0);
    krevo::set_cpu_online(1, true);
    img = t0.load(prog());
  });
  UserExit exits[2];
  auto body = [&](UserTask& task) {
    unsigned cpu = krevo::entry_cpu_slot();
    task.prepare_task();
    // This processor's IPI line and its timer, taken in user mode.
    krevo::write_c0_status(krevo::read_c0_status() | (kIp0 << cpu) | kIm7);
    krevo::write_c0_compare(krevo::read_c0_count() + kTickCycles);
    pt_regs r{};
    r.regs[8] = 2000000;  // t0: the spin count
    exits[cpu] = task.run(img.sym("u_spin"), r, krevo::ST0_IE);
    krevo::write_c0_status(krevo::read_c0_status() & ~((kIp0 << cpu) | kIm7));
  };
  env.run_both([&] { body(t0); }, [&] {
    krevo::write_c0_wired(1);
    body(t1);
  });
  for (unsigned cpu = 0; cpu < 2; cpu++) {
    EXPECT_EQ(exits[cpu].code, kBreak) << "CPU " << cpu;
    EXPECT_EQ(exits[cpu].regs.gpr[8], 0xFFFFFFFFu) << "CPU " << cpu << "'s program ran to its end";
    EXPECT_GT(ticks[cpu].load(), 2) << "CPU " << cpu;
    EXPECT_GT(calls_taken[cpu].load(), 0) << "CPU " << cpu << " took calls in user mode";
  }
  env.run([] {
    krevo::free_irq(krevo::MIPS_CPU_IRQ_BASE + 7, nullptr);
    krevo::set_cpu_online(1, false);
  });
}

}  // namespace
