// SMP bring-up of the two BMIPS threads: set-up and routing, IPIs and cross-CPU calls on
// both CPUs, TLB shoot-downs, and CPU 1 started through its relocated reset vector, taken
// offline into its wait loop and brought back.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "host_errno_off.h"
#include <krevo/cpuhotplug.h>
#include <krevo/cpumask.h>
#include <krevo/errno.h>
#include <krevo/interrupt.h>
#include <krevo/irq.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>
#include "krevo_test.h"
#include "log_capture.h"
#include "smp_board.h"
#include "asm/cpu-info.h"
#include "asm/io.h"
#include "asm/irq.h"
#include "asm/irqflags.h"
#include "asm/mipsregs.h"
#include "asm/smp.h"
#include "asm/time.h"
#include "asm/traps.h"

using namespace krevo;
using krevo_test::KernelEnv;

namespace {

constexpr u32 IE_SW0 = 1u << 8, IE_SW1 = 1u << 9, IE_IRQ5 = 1u << 15;
using krevo_test::ipi_interrupts;
using krevo_test::SmpBoard;

// Lets IPIs in on this CPU until *done is set.
void serve_ipis(std::atomic<bool>* done) {
  write_c0_status(read_c0_status() | IE_SW0 | IE_SW1);
  local_irq_enable();
  while (!done->load()) cpu_relax();
  local_irq_disable();
}

void record_cpu(void* info) {
  static_cast<std::atomic<int>*>(info)->store(smp_processor_id() + 10);
}

// --- Set-up ----------------------------------------------------------------------------

TEST(Smp, SetUpRoutesTheSoftwareInterruptsByTheBootThread) {
  struct Case {
    unsigned boot_thread;
    u32 route;
    int enabled;
  } cases[] = {{0, 0x02, 1}, {1, 0x1D, 1}, {0, 0x02, 0}};
  for (const Case& c : cases) {
    KernelEnv env;
    env.run_on(c.boot_thread, [&] {
      bmips_smp_enabled = c.enabled;
      board_ebase_setup = nullptr;
      write_c0(CP0_BRCM, 2, 0x31);
      mp_ops = nullptr;
      register_smp_ops(&bmips43xx_smp_ops);
      bmips43xx_smp_ops.smp_setup();
      u32 r1 = read_c0(CP0_BRCM, 1);
      EXPECT_EQ(r1 >> 27, c.route);
      EXPECT_EQ(r1 & 0x18000u, 0x18000u);
      EXPECT_EQ(read_c0(CP0_BRCM, 2) & 0x30u, 0u);
      EXPECT_EQ(read_c0(CP0_BRCM, 0) & 0x30000u, 0x30000u);
      EXPECT_EQ(cpu_logical_map(0), static_cast<int>(c.boot_thread));
      EXPECT_EQ(cpu_number_map(c.boot_thread), 0);
      EXPECT_EQ(num_possible_cpus(), c.enabled ? 2u : 1u);
      if (c.enabled) EXPECT_EQ(cpu_logical_map(1), static_cast<int>(1 - c.boot_thread));
      EXPECT_EQ(board_ebase_setup, bmips_ebase_setup);
      bmips_smp_enabled = 1;
      set_cpu_possible(1, true);
      set_cpu_present(1, true);
      board_ebase_setup = nullptr;
    });
  }
}

KERNEL_TEST(Smp, SecondTableOverridesTheFirstWithAWarning) {
  LogCapture log;
  mp_ops = nullptr;
  register_smp_ops(&bmips5000_smp_ops);
  EXPECT_EQ(log.text(), "");
  register_smp_ops(&bmips43xx_smp_ops);
  EXPECT_EQ(log.text(), "Overriding previously set SMP ops\n");
  EXPECT_EQ(mp_ops, &bmips43xx_smp_ops);
}

// --- IPIs and cross-CPU calls ------------------------------------------------------------

KERNEL_TEST_ON(SmpBoard, Smp, ForeignMapHoldsOneCpuPerCoreLessSiblings) {
  EXPECT_TRUE(cpumask_test_cpu(0, &cpu_callin_map));
  EXPECT_TRUE(cpumask_test_cpu(0, &cpu_sibling_map[0]));
  EXPECT_TRUE(cpumask_empty(&cpu_foreign_map[0]));  // the only core's CPU is itself
  EXPECT_TRUE(cpumask_equal(&cpu_coherent_mask, cpu_possible_mask));
}

TEST(Smp, CrossCpuCallsRunOnTheOtherCpuInItsIpi) {
  SmpBoard b;
  std::atomic<bool> done{false};
  std::atomic<int> on0{0}, on1{0};
  b.env().run([] { set_cpu_online(1, true); });
  b.env().run_both(
      [&] {
        write_c0_status(read_c0_status() | IE_SW0 | IE_SW1);
        local_irq_enable();
        EXPECT_EQ(smp_call_function_single(1, record_cpu, &on1, 1), 0);
        EXPECT_EQ(on1.load(), 11);
        EXPECT_EQ(smp_call_function_single(0, record_cpu, &on0, 1), 0);  // here
        EXPECT_EQ(on0.load(), 10);
        on1 = 0;
        EXPECT_EQ(smp_call_function(record_cpu, &on1, 1), 0);
        EXPECT_EQ(on1.load(), 11);
        local_irq_disable();
        done = true;
      },
      [&] { serve_ipis(&done); });
  EXPECT_GE(ipi_interrupts[1].load(), 2);
  EXPECT_EQ(ipi_interrupts[0].load(), 0);
  b.env().run([&] {
    set_cpu_online(1, false);
    EXPECT_EQ(smp_call_function_single(1, record_cpu, &on1, 1), -ENXIO);
  });
}

TEST(Smp, TwoActionsBeforeTheInterruptAreOneInterrupt) {
  SmpBoard b;
  std::atomic<bool> sent{false}, done{false};
  std::atomic<int> ran{0};
  b.env().run([] { set_cpu_online(1, true); });
  b.env().run_both(
      [&] {
        // Queue a call without raising the interrupt, then raise both actions.
        bmips43xx_smp_ops.send_ipi_single(1, SMP_RESCHEDULE_YOURSELF);
        EXPECT_EQ(smp_call_function_single(1, record_cpu, &ran, 0), 0);
        sent = true;
        while (ran.load() == 0) cpu_relax();
        done = true;
      },
      [&] {
        while (!sent.load()) cpu_relax();
        serve_ipis(&done);
      });
  EXPECT_EQ(ran.load(), 11);
  EXPECT_EQ(ipi_interrupts[1].load(), 1);
}

TEST(Smp, WakeUpIpiOnlyClearsThePendingBit) {
  SmpBoard b;
  std::atomic<bool> sent{false}, done{false};
  b.env().run([] { set_cpu_online(1, true); });
  b.env().run_both(
      [&] {
        bmips43xx_smp_ops.send_ipi_single(1, 0);
        sent = true;
        while (ipi_interrupts[1].load() == 0) cpu_relax();
        done = true;
      },
      [&] {
        while (!sent.load()) cpu_relax();
        serve_ipis(&done);
        EXPECT_EQ(read_c0_cause() & (1u << 9), 0u);
      });
  EXPECT_EQ(ipi_interrupts[1].load(), 1);
}

// --- TLB shoot-down --------------------------------------------------------------------

TEST(Smp, FlushOfTheCurrentTasksOnlySpaceSendsNoIpi) {
  SmpBoard b;
  b.env().run([] {
    set_cpu_online(1, true);  // CPU 1 serves nothing: an IPI would never be answered
    mm_struct mm{ATOMIC_INIT(1), nullptr, nullptr, {}, {}};
    vm_area_struct data{.start = 0x400000, .end = 0x401000, .owner = &mm, .flags = VM_READ | VM_WRITE};
    vm_area_struct text{.start = 0x400000, .end = 0x401000, .owner = &mm, .flags = VM_READ | VM_EXEC};
    mm_struct* saved = current->mm;
    current->mm = &mm;
    struct Case {
      void (*flush)(vm_area_struct*);
      vm_area_struct* vma;
      u32 asid_after;
      u32 here_after;  // a whole space is dropped here, one pair probed and killed
    } cases[] = {
        {[](vm_area_struct* v) { flush_tlb_mm(v->owner); }, &data, 0, 0},
        {[](vm_area_struct* v) { flush_tlb_page(v, 0x400000); }, &data, 1, 7},
        {[](vm_area_struct* v) { flush_tlb_range(v, 0x400000, 0x401000); }, &data, 1, 7},
        {[](vm_area_struct* v) { flush_tlb_range(v, 0x400000, 0x401000); }, &text, 0, 7},
    };
    for (const Case& c : cases) {
      cpu_context(0, &mm) = 7;
      cpu_context(1, &mm) = 9;
      c.flush(c.vma);
      EXPECT_EQ(cpu_context(1, &mm), c.asid_after);
      EXPECT_EQ(cpu_context(0, &mm), c.here_after);  // flushed here
      EXPECT_EQ(read_c0_cause() & 0x300u, 0u);
    }
    cpu_context(1, &mm) = 0;
    flush_tlb_mm(&mm);  // no ASID there: left at 0
    EXPECT_EQ(cpu_context(1, &mm), 0u);
    current->mm = saved;
    set_cpu_online(1, false);
  });
}

TEST(Smp, FlushOfASharedSpaceRunsOnTheOtherCpu) {
  SmpBoard b;
  std::atomic<bool> done{false};
  alignas(8) static mm_struct mm{ATOMIC_INIT(2)};
  b.env().run([] { set_cpu_online(1, true); });
  b.env().run_both(
      [&] {
        write_c0_status(read_c0_status() | IE_SW0 | IE_SW1);
        local_irq_enable();
        cpu_context(1, &mm) = 9;
        flush_tlb_mm(&mm);
        EXPECT_EQ(cpu_context(1, &mm), 0u);  // CPU 1 flushed it itself
        // A TLB entry both CPUs see goes with flush_tlb_all.
        write_c0_index(20);
        write_c0_entryhi(0x00400000);
        write_c0_entrylo0((0x100u << 6) | 0x7);
        write_c0_entrylo1(0);
        hw_tlbwi();
        flush_tlb_all();
        write_c0_entryhi(0x00400000);
        hw_tlbp();
        EXPECT_TRUE(read_c0_index() & 0x80000000u);
        local_irq_disable();
        done = true;
      },
      [&] { serve_ipis(&done); });
  EXPECT_GE(ipi_interrupts[1].load(), 2);
}

// --- Offline, and the thread's start through its reset vector ----------------------------

KERNEL_TEST_ON(SmpBoard, Smp, TheBootCpuCannotGoOffline) {
  EXPECT_EQ(bmips43xx_smp_ops.cpu_disable(), -EBUSY);
  EXPECT_TRUE(cpu_online(0));
}

std::atomic<int> disable_result{1};
void disable_this_cpu(void*) { disable_result = mp_ops->cpu_disable(); }

TEST(Smp, CpuOneStartsGoesOfflineAndComesBack) {
  SmpBoard b;
  std::string log_text;
  b.env().run([&] {
    LogCapture log;
    bmips_ebase_setup();
    EXPECT_EQ(ebase, 0x80000400ul);
    ASSERT_EQ(board_nmi_handler_setup, bmips_nmi_handler_setup);
    board_nmi_handler_setup();
    EXPECT_EQ(*reinterpret_cast<u32*>(0x80000380u), 0x401a6000u);  // mfc0 k0, Status
    write_c0_status(read_c0_status() | IE_SW0 | IE_SW1);
    local_irq_enable();

    krevo_test::bring_up_tasks();
    task_struct* idle = fork_idle(1);
    ASSERT_FALSE(IS_ERR(idle));
    EXPECT_EQ(__cpu_up(1, idle), 0);
    while (!cpu_online(1)) cpu_relax();  // online follows the call-in
    // The sibling maps follow its going online.
    while (!cpumask_test_cpu(1, &cpu_sibling_map[0]) || !cpumask_test_cpu(0, &cpu_sibling_map[1])) cpu_relax();
    EXPECT_TRUE(cpumask_test_cpu(1, &cpu_callin_map));
    EXPECT_TRUE(cpumask_test_cpu(1, &bmips_booted_mask));
    EXPECT_TRUE(cpumask_test_cpu(1, &cpu_sibling_map[0]));
    EXPECT_TRUE(cpumask_test_cpu(0, &cpu_sibling_map[1]));
    EXPECT_EQ(mips_clockevent_of(1)->irq, 136);

    // It serves calls, and its own clock events run.
    std::atomic<int> where{0};
    EXPECT_EQ(smp_call_function_single(1, record_cpu, &where, 1), 0);
    EXPECT_EQ(where.load(), 11);

    // Offline: it leaves the online mask and parks in its wait loop.
    EXPECT_EQ(smp_call_function_single(1, disable_this_cpu, nullptr, 1), 0);
    EXPECT_EQ(disable_result.load(), 0);
    EXPECT_FALSE(cpu_online(1));
    EXPECT_FALSE(cpumask_test_cpu(1, &cpu_callin_map));

    EXPECT_TRUE(cpu_wait_death(1, 5));  // parked in its wait

    // Back again through the path of a CPU started before: a wake-up IPI.
    EXPECT_EQ(__cpu_up(1, idle), 0);
    while (!cpu_online(1)) cpu_relax();  // online follows the call-in
    where = 0;
    EXPECT_EQ(smp_call_function_single(1, record_cpu, &where, 1), 0);
    EXPECT_EQ(where.load(), 11);
    u32 relo = __raw_readl(uintptr_t{(read_c0(CP0_BRCM, 6) & 0xFFFC0000u) + 0x80038000u});
    EXPECT_EQ(relo, BMIPS_RELO_VECTOR);
    local_irq_disable();
    log_text = log.text();
  });
  EXPECT_NE(log_text.find("SMP: Booting CPU1...\n"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("SMP: CPU1 is offline\n"), std::string::npos);
  // Booted twice.
  EXPECT_NE(log_text.rfind("SMP: Booting CPU1...\n"), log_text.find("SMP: Booting CPU1...\n"));
  EXPECT_NE(log_text.rfind("SMP: CPU1 is running\n"), log_text.find("SMP: CPU1 is running\n"));
}

}  // namespace

namespace {

TEST(Smp, StopLeavesTheOtherCpuSpinningOffline) {
  SmpBoard b;
  b.env().run([] {
    bmips_ebase_setup();
    board_nmi_handler_setup();
    krevo_test::bring_up_tasks();
    task_struct* idle = fork_idle(1);
    ASSERT_FALSE(IS_ERR(idle));
    EXPECT_EQ(__cpu_up(1, idle), 0);
    while (!cpu_online(1)) cpu_relax();
    smp_send_stop();
    while (cpu_online(1)) cpu_relax();
    std::atomic<int> where{0};
    EXPECT_EQ(smp_call_function_single(1, record_cpu, &where, 1), -ENXIO);
  });
  // The board stops the spinning thread when it goes away.
}

constexpr uintptr_t kL1[2] = {0x90411400u, 0x90411600u};
constexpr uintptr_t kMaskStatus = 0x0C, kMaskSet = 0x18, kMaskClear = 0x24;

TEST(Smp, OfflineThreadHandsItsUnmaskedSourcesToThreadZero) {
  SmpBoard b;
  b.env().run([] {
    set_cpu_online(1, true);
    // Thread 1 serves UART 0 (62) and source 5; 63 is masked on both.
    __raw_writel(1u << 4, kL1[1] + kMaskClear);
    __raw_writel(1u << 29, kL1[1] + kMaskClear + 4);
    next_cpu[5] = next_cpu[62] = 1;
    next_cpu[63] = 1;
  });
  int ret = 1;
  b.env().run_on(1, [&] {
    __cpu_logical_map[1] = 1;
    ret = bmips43xx_smp_ops.cpu_disable();
  });
  EXPECT_EQ(ret, 0);
  b.env().run([] {
    EXPECT_EQ(~__raw_readl(kL1[0] + kMaskStatus), 1u << 4);
    EXPECT_EQ(~__raw_readl(kL1[0] + kMaskStatus + 4), 1u << 29);
    EXPECT_EQ(~__raw_readl(kL1[0] + kMaskStatus + 8), 0u);
    for (unsigned w = 0; w < 3; w++) EXPECT_EQ(~__raw_readl(kL1[1] + kMaskStatus + 4 * w), 0u);
    EXPECT_EQ(next_cpu[5], 0u);
    EXPECT_EQ(next_cpu[62], 0u);
    EXPECT_EQ(next_cpu[63], 1u);  // masked on thread 1: left as it was
    next_cpu[63] = 0;
    EXPECT_FALSE(cpu_online(1));
  });
}

}  // namespace
