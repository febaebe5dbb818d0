// Interrupt controllers and dispatch: the level-1 controller's masks on both threads, the
// steering of sources between the threads, the processor lines, standby masks, and the
// entry glue around them (interrupt stacks, spurious count, bad interrupts).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krevo_test.h"
#include "log_capture.h"
#include "sim/devices.h"
#include "sim/intc.h"
#include "host_errno_off.h"

#include <krevo/cpumask.h>
#include <krevo/gfp.h>
#include <krevo/irq.h>
#include <krevo/irqdesc.h>
#include <krevo/preempt.h>
#include <krevo/seq_file.h>
#include "asm/brcmstb/irq.h"
#include "asm/io.h"
#include "asm/irq.h"
#include "asm/irqflags.h"
#include "asm/mipsregs.h"
#include "asm/page.h"

using namespace krevo;

namespace {

constexpr u32 L1_PHYS[2] = {0x10411400, 0x10411600};

u32 mask_status(unsigned thread, unsigned w) {
  return hw_io_read(L1_PHYS[thread] + L1_MASK_STATUS + 4 * w, 4);
}
// Whether source n is unmasked in the block of `thread`.
bool unmasked(unsigned thread, unsigned n) {
  return !(mask_status(thread, (n - 1) / 32) & (1u << ((n - 1) % 32)));
}

// What the handlers saw: interrupt and processor, in order.
struct Seen {
  unsigned irq;
  unsigned cpu;
};
Seen seen[64];
unsigned nseen;  // handlers of both processors add to it under seen_lock
DEFINE_SPINLOCK(seen_lock);
sim::Intc* intc;
bool drop_source;     // the handler lowers its level source (the device is served)
bool disable_itself;  // the handler disables its own interrupt

irqreturn_t record(int irq, void*) {
  {
    SpinLockGuard g(seen_lock);
    if (nseen < 64) seen[nseen++] = {static_cast<unsigned>(irq), smp_processor_id()};
  }
  if (drop_source && irq >= 1 && irq <= 96) intc->set_source(static_cast<unsigned>(irq), false);
  if (disable_itself) disable_irq_nosync(static_cast<unsigned>(irq));
  if (irq == 136) write_c0_compare(read_c0_compare());  // a Compare write clears IP7
  return IRQ_HANDLED;
}

std::vector<unsigned> seen_irqs() {
  std::vector<unsigned> v;
  for (unsigned i = 0; i < nseen; i++) v.push_back(seen[i].irq);
  return v;
}

// A board with the interrupt controllers set up as start-up leaves them: on CPU 0, and
// on CPU 1 with its own lines enabled as its bring-up does, CPU 1 offline until a test
// brings it online.
class IrqBoard {
 public:
  IrqBoard() {
    intc = &sim::l1_intc(env_.board());
    nseen = 0;
    drop_source = true;
    disable_itself = false;
    set_cpu_online(1, false);
    env_.run([] {
      early_irq_init();
      init_IRQ();
    });
  }
  ~IrqBoard() {
    env_.run([] {
      for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        free_pages(irq_stack[cpu], THREAD_SHIFT - PAGE_SHIFT);
        irq_stack[cpu] = 0;
      }
      for (unsigned n = 1; n <= NR_IRQS - 1; n++) next_cpu[n] = 0;
    });
    set_cpu_online(1, false);
  }
  krevo_test::KernelEnv& env() { return env_; }

 private:
  krevo_test::KernelEnv env_;
};

// Each entry into kernel code starts with the Status a fresh entry has, so the lines
// start-up enabled are enabled again: IM2 on CPU 0, IM3 (and the timer) on CPU 1.
void lines_on(unsigned cpu) { set_c0_status(cpu ? STATUSF_IP(3) | STATUSF_IP(7) : STATUSF_IP(2)); }

#define IRQ_TEST(suite, name)          \
  static void suite##_##name##_body(); \
  TEST(suite, name) {                  \
    IrqBoard b;                        \
    b.env().run([] {                   \
      lines_on(0);                     \
      suite##_##name##_body();         \
    });                                \
  }                                    \
  static void suite##_##name##_body()

IRQ_TEST(IrqSetup, ControllersAndStacksAsStartUpLeavesThem) {
  // Every level-1 source starts masked on thread 0; only IM2 is enabled on CPU 0, and
  // interrupts stay off.
  for (unsigned w = 0; w < 3; w++) EXPECT_EQ(mask_status(0, w), 0xFFFFFFFFu);
  write_c0_status(ST0_CU0 | ST0_IM);
  write_c0_cause(CAUSEF_IP);
  arch_init_irq();
  EXPECT_EQ(read_c0_status() & (ST0_IM | ST0_IE), STATUSF_IP(2));
  EXPECT_EQ(read_c0_cause() & 0x300u, 0u);  // the software lines cleared
  // The host-interface level-2 block: masked and cleared.
  EXPECT_EQ(hw_io_read(0x1041100C, 4), 0xFFFFFFFFu);
  EXPECT_EQ(hw_io_read(0x10406600, 4), 0x00070000u);

  EXPECT_STREQ(irq_get_irq_data(1)->chip->name, "BRCM L1");
  EXPECT_STREQ(irq_get_irq_data(128)->chip->name, "BRCM L1");
  EXPECT_EQ(irq_to_desc(128)->flow_handler, handle_level_irq);
  for (unsigned n = 129; n <= 136; n++) {
    EXPECT_STREQ(irq_get_irq_data(n)->chip->name, "MIPS");
    EXPECT_EQ(irq_get_irq_data(n)->hwirq, n - 129);
    EXPECT_EQ(irq_to_desc(n)->flow_handler, handle_percpu_irq);
  }
  EXPECT_EQ(irq_get_irq_data(0)->chip, &no_irq_chip);
  EXPECT_TRUE(irq_to_desc(0)->settings & IRQ_NOPROBE);
  EXPECT_TRUE(irq_to_desc(159)->settings & IRQ_NOPROBE);
  EXPECT_TRUE(cpumask_test_cpu(0, &irq_default_affinity));
  EXPECT_FALSE(cpumask_test_cpu(1, &irq_default_affinity));

  // One interrupt stack per processor, a kernel stack's size and alignment.
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
    EXPECT_NE(irq_stack[cpu], 0u);
    EXPECT_EQ(irq_stack[cpu] & THREAD_MASK, 0u);
  }
  EXPECT_NE(irq_stack[0], irq_stack[1]);
}

IRQ_TEST(IrqDispatch, SourcesLowestFirstThenTheTimerLine) {
  for (unsigned n : {1u, 4u, 70u}) ASSERT_EQ(request_irq(n, record, 0, "t", nullptr), 0);
  ASSERT_EQ(request_irq(136, record, IRQ_REQ_PERCPU | IRQ_REQ_TIMER, "timer", nullptr), 0);
  EXPECT_TRUE(read_c0_status() & STATUSF_IP(7));  // the line's start-up enables it
  EXPECT_TRUE(unmasked(0, 70));
  EXPECT_FALSE(unmasked(1, 70));
  // Word 2 bit 5, word 0 bits 3 and 0, and the timer.
  intc->set_source(70, true);
  intc->set_source(4, true);
  intc->set_source(1, true);
  write_c0_compare(read_c0_count() + 405000);  // 1 ms on
  while (!(read_c0_cause() & STATUSF_IP(7))) cpu_relax();
  ASSERT_TRUE(read_c0_cause() & STATUSF_IP(2));
  plat_irq_dispatch();
  EXPECT_EQ(seen_irqs(), (std::vector<unsigned>{1, 4, 70, 136}));
  EXPECT_TRUE(read_c0_status() & STATUSF_IP(2));  // IM2 set again after the pass
  EXPECT_TRUE(read_c0_status() & STATUSF_IP(7));  // per-CPU line: end of interrupt
  EXPECT_TRUE(unmasked(0, 70));                   // level flow: unmasked after the handler
  EXPECT_EQ(kstat_irqs_cpu(70, 0), 1u);
  nseen = 0;
  plat_irq_dispatch();  // nothing pending: nothing runs
  EXPECT_EQ(nseen, 0u);
  for (unsigned n : {1u, 4u, 70u, 136u}) free_irq(n, nullptr);
  EXPECT_FALSE(unmasked(0, 70));
  EXPECT_FALSE(read_c0_status() & STATUSF_IP(7));
}

// Disabling is lazy on this controller (it has no disable operation): the source stays
// unmasked until it fires, and is then masked and kept pending until enabled again.
IRQ_TEST(IrqDispatch, MaskedOrDisabledSourcesWaitWithoutRunning) {
  ASSERT_EQ(request_irq(33, record, 0, "t", nullptr), 0);
  disable_irq(33);
  EXPECT_TRUE(unmasked(0, 33));
  intc->set_source(33, true);
  plat_irq_dispatch();
  EXPECT_EQ(nseen, 0u);
  EXPECT_FALSE(unmasked(0, 33));
  plat_irq_dispatch();  // masked now: nothing pending
  EXPECT_EQ(nseen, 0u);
  enable_irq(33);
  EXPECT_TRUE(unmasked(0, 33));
  plat_irq_dispatch();
  EXPECT_EQ(seen_irqs(), (std::vector<unsigned>{33}));
  free_irq(33, nullptr);
}

// The affinity operation puts a source on thread 0 whenever CPU 0 is in the mask, else
// on thread 1; numbers without a register only record the thread.
IRQ_TEST(IrqAffinity, TargetThreadFollowsTheMask) {
  set_cpu_online(1, true);
  ASSERT_EQ(request_irq(20, record, 0, "t", nullptr), 0);
  struct Case {
    unsigned long mask;
    unsigned thread;
  } cases[] = {{2, 1}, {1, 0}, {2, 1}, {3, 0}};
  for (const Case& c : cases) {
    cpumask m = {{c.mask}};
    EXPECT_EQ(irq_set_affinity(20, &m), 0);
    EXPECT_EQ(next_cpu[20], c.thread) << c.mask;
    EXPECT_EQ(unmasked(c.thread, 20), true) << c.mask;
    EXPECT_EQ(unmasked(c.thread ^ 1, 20), false) << c.mask;
    EXPECT_EQ(irq_to_desc(20)->irq_common.affinity.bits[0], c.mask);
  }
  free_irq(20, nullptr);

  // Number 100: no register changes, the thread is recorded.
  u32 before[2][3];
  for (unsigned t = 0; t < 2; t++)
    for (unsigned w = 0; w < 3; w++) before[t][w] = mask_status(t, w);
  cpumask cpu1 = {{2}};
  EXPECT_EQ(brcm_intc_set_affinity(irq_get_irq_data(100), &cpu1, false), 0);
  EXPECT_EQ(next_cpu[100], 1u);
  brcm_intc_enable(irq_get_irq_data(100));
  brcm_intc_disable(irq_get_irq_data(100));
  for (unsigned t = 0; t < 2; t++)
    for (unsigned w = 0; w < 3; w++) EXPECT_EQ(mask_status(t, w), before[t][w]);
}

IRQ_TEST(IrqAffinity, MaskingWithCpu1OfflineTouchesOnlyThread0) {
  // Steered to thread 1 while CPU 1 was online, then CPU 1 goes away.
  set_cpu_online(1, true);
  cpumask cpu1 = {{2}};
  ASSERT_EQ(brcm_intc_set_affinity(irq_get_irq_data(40), &cpu1, false), 0);
  ASSERT_TRUE(unmasked(1, 40));
  brcm_intc_disable(irq_get_irq_data(40));
  EXPECT_FALSE(unmasked(1, 40));
  brcm_intc_enable(irq_get_irq_data(40));
  EXPECT_TRUE(unmasked(1, 40));
  set_cpu_online(1, false);
  brcm_intc_disable(irq_get_irq_data(40));
  EXPECT_FALSE(unmasked(0, 40));
  EXPECT_TRUE(unmasked(1, 40));  // thread 1's block was not written
}

// A source whose affinity holds both CPUs alternates between the threads, one occurrence
// each: masked on the thread that handled it, unmasked on the other.
TEST(IrqSteering, BothCpusTakeTurns) {
  IrqBoard b;
  krevo_test::KernelEnv& env = b.env();
  env.run([] {
    set_cpu_online(1, true);
    drop_source = false;  // the source stays asserted: each thread takes it in turn
    ASSERT_EQ(request_irq(62, record, 0, "uart", nullptr), 0);
    cpumask both = {{3}};
    ASSERT_EQ(irq_set_affinity(62, &both), 0);
    intc->set_source(62, true);
  });
  for (unsigned round = 0; round < 3; round++) {
    for (unsigned cpu = 0; cpu < 2; cpu++) {
      env.run_on(cpu, [cpu] {
        lines_on(cpu);
        EXPECT_TRUE(read_c0_cause() & STATUSF_IP(2 + cpu));
        plat_irq_dispatch();
        EXPECT_FALSE(unmasked(cpu, 62));
        EXPECT_TRUE(unmasked(cpu ^ 1, 62));
        EXPECT_EQ(next_cpu[62], cpu ^ 1);
      });
    }
  }
  env.run([] {
    ASSERT_EQ(nseen, 6u);
    for (unsigned i = 0; i < 6; i++) EXPECT_EQ(seen[i].cpu, i % 2) << i;
    intc->set_source(62, false);
    free_irq(62, nullptr);
  });
}

// Both threads dispatch at once, each the block that drives its own line.
TEST(IrqSteering, BothThreadsDispatchTogether) {
  IrqBoard b;
  krevo_test::KernelEnv& env = b.env();
  env.run([] {
    set_cpu_online(1, true);
    ASSERT_EQ(request_irq(10, record, 0, "a", nullptr), 0);
    ASSERT_EQ(request_irq(90, record, 0, "b", nullptr), 0);
    cpumask cpu1 = {{2}};
    ASSERT_EQ(irq_set_affinity(90, &cpu1), 0);
    intc->set_source(10, true);
    intc->set_source(90, true);
  });
  unsigned got[2] = {};
  auto serve = [&got](unsigned cpu) {
    lines_on(cpu);
    while (!(read_c0_cause() & STATUSF_IP(2 + cpu))) cpu_relax();
    plat_irq_dispatch();
    got[cpu] = kstat_irqs_cpu(cpu ? 90 : 10, cpu);
  };
  env.run_both([&] { serve(0); }, [&] { serve(1); });
  EXPECT_EQ(got[0], 1u);
  EXPECT_EQ(got[1], 1u);
  env.run([] {
    EXPECT_EQ(nseen, 2u);
    for (unsigned i = 0; i < nseen; i++) EXPECT_EQ(seen[i].cpu, seen[i].irq == 90 ? 1u : 0u);
    free_irq(10, nullptr);
    free_irq(90, nullptr);
  });
}

// The hand-over goes only to an online thread: with CPU 1 offline a source whose
// affinity holds both stays on thread 0, served.
IRQ_TEST(IrqSteering, NoHandOverToAnOfflineThread) {
  drop_source = false;
  ASSERT_EQ(request_irq(62, record, 0, "uart", nullptr), 0);
  cpumask both = {{3}};
  ASSERT_EQ(irq_set_affinity(62, &both), 0);
  intc->set_source(62, true);
  for (unsigned i = 0; i < 3; i++) plat_irq_dispatch();
  EXPECT_EQ(nseen, 3u);
  EXPECT_EQ(next_cpu[62], 0u);
  EXPECT_TRUE(unmasked(0, 62));
  EXPECT_FALSE(unmasked(1, 62));
  intc->set_source(62, false);
  free_irq(62, nullptr);
}

// An interrupt the core left masked (its handler disabled it) is not unmasked on the
// other thread by the hand-over; the core's unmask later opens it there.
IRQ_TEST(IrqSteering, HandOverKeepsAnInterruptTheCoreLeftMasked) {
  set_cpu_online(1, true);
  drop_source = false;
  disable_itself = true;
  ASSERT_EQ(request_irq(62, record, 0, "uart", nullptr), 0);
  cpumask both = {{3}};
  ASSERT_EQ(irq_set_affinity(62, &both), 0);
  intc->set_source(62, true);
  plat_irq_dispatch();
  EXPECT_EQ(nseen, 1u);
  EXPECT_FALSE(unmasked(0, 62));
  EXPECT_FALSE(unmasked(1, 62));
  EXPECT_EQ(next_cpu[62], 1u);
  disable_itself = false;
  enable_irq(62);
  EXPECT_FALSE(unmasked(0, 62));
  EXPECT_TRUE(unmasked(1, 62));
  intc->set_source(62, false);
  free_irq(62, nullptr);
}

IRQ_TEST(IrqStandby, OnlyTheWakeSourceStaysOpenAndTheMasksComeBack) {
  for (unsigned n : {3u, 20u, 50u, 96u}) brcm_intc_enable(irq_get_irq_data(n));
  u32 before[3];
  for (unsigned w = 0; w < 3; w++) before[w] = mask_status(0, w);
  struct Case {
    unsigned wake;
    u32 word0;
  } cases[] = {{20, ~(1u << 19)}, {0, ~0u}, {100, ~0u}, {97, ~0u}};
  for (const Case& c : cases) {
    brcm_irq_standby_enter(c.wake);
    EXPECT_EQ(mask_status(0, 0), c.word0) << c.wake;
    EXPECT_EQ(mask_status(0, 1), 0xFFFFFFFFu) << c.wake;
    EXPECT_EQ(mask_status(0, 2), 0xFFFFFFFFu) << c.wake;
    EXPECT_EQ(brcm_irq_state.flag, 0u);
    brcm_irq_standby_exit();
    for (unsigned w = 0; w < 3; w++) EXPECT_EQ(mask_status(0, w), before[w]) << c.wake;
  }
}

IRQ_TEST(IrqGlue, SpuriousCountAndUnexpectedInterrupts) {
  char buf[64];
  seq_file m{};
  m.buf = buf;
  m.size = sizeof(buf);
  unsigned base = static_cast<unsigned>(atomic_read(&irq_err_count));
  spurious_interrupt();
  spurious_interrupt();
  ASSERT_EQ(arch_show_interrupts(&m, 3), 0);
  std::string want = "ERR: " + std::string(10 - std::to_string(base + 2).size(), ' ') +
                     std::to_string(base + 2) + "\n";
  EXPECT_EQ(std::string(buf, m.count), want);

  LogCapture log;
  do_IRQ(0);
  do_IRQ(135);  // a processor line nobody requested
  EXPECT_NE(log.text().find("unexpected IRQ # 0\n"), std::string::npos) << log.text();
  EXPECT_EQ(generic_handle_irq(NR_IRQS), -EINVAL);
  EXPECT_EQ(preempt_count() & HARDIRQ_MASK, 0);
}

IRQ_TEST(IrqCore, RequestRulesAndSharing) {
  int a, b;
  EXPECT_EQ(request_irq(0, record, 0, "t", nullptr), -ENOSYS);  // no controller
  EXPECT_EQ(request_irq(NR_IRQS, record, 0, "t", nullptr), -EINVAL);
  EXPECT_EQ(request_irq(5, nullptr, 0, "t", nullptr), -EINVAL);
  EXPECT_EQ(request_irq(5, record, IRQ_REQ_SHARED, "t", nullptr), -EINVAL);
  ASSERT_EQ(request_irq(5, record, IRQ_REQ_SHARED, "a", &a), 0);
  ASSERT_EQ(request_irq(5, record, IRQ_REQ_SHARED, "b", &b), 0);
  EXPECT_EQ(request_irq(5, record, 0, "c", nullptr), -EBUSY);
  intc->set_source(5, true);
  plat_irq_dispatch();
  EXPECT_EQ(nseen, 2u);  // both actions of the shared line
  free_irq(5, &a);
  EXPECT_TRUE(unmasked(0, 5));  // still in use by b
  free_irq(5, &b);
  EXPECT_FALSE(unmasked(0, 5));
}

}  // namespace
