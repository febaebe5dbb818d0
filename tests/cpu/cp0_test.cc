// Coprocessor 0 of one hardware thread: what the CPU probe reads, the timer, Random and
// Wired, the registers whose writable bits are fixed by the core.
#include <set>

#include "cpu_test.h"

namespace cputest {
namespace {

using namespace sim;

class Cp0 : public CpuTest {};

TEST_F(Cp0, IdentityAndConfigurationAsProbed) {
  run([&] {
    EXPECT_EQ(hw_mfc0(C0_PRID, 0), 0x0002A044u);
    std::uint32_t c0 = hw_mfc0(C0_CONFIG, 0), c1 = hw_mfc0(C0_CONFIG, 1);
    EXPECT_TRUE(c0 & 0x80000000u);            // Config1 present
    EXPECT_EQ((c0 >> 7) & 7, 1u);             // TLB MMU
    EXPECT_EQ((c0 >> 13) & 3, 0u);            // MIPS32
    EXPECT_EQ((c0 >> 15) & 1, 0u);            // little-endian
    EXPECT_EQ(((c1 >> 25) & 0x3F) + 1, 32u);  // TLB entries
    EXPECT_EQ(c1 & 1, 0u);                    // no FPU
    EXPECT_TRUE(c1 & (1u << 3));              // watch registers
    EXPECT_EQ(2u << ((c1 >> 19) & 7), 64u);   // I-cache line
    EXPECT_EQ(2u << ((c1 >> 10) & 7), 64u);   // D-cache line
    EXPECT_TRUE(hw_mfc0(C0_CONFIG, 2) & 0x80000000u);
    EXPECT_EQ(hw_mfc0(C0_CONFIG, 3) & 0x80000000u, 0u);
    // Read-only registers stay as they are.
    hw_mtc0(C0_PRID, 0, 0);
    hw_mtc0(C0_CONFIG, 1, 0);
    EXPECT_EQ(hw_mfc0(C0_PRID, 0), 0x0002A044u);
    EXPECT_EQ(hw_mfc0(C0_CONFIG, 1), c1);
    // Config0 K0 is writable, nothing else.
    hw_mtc0(C0_CONFIG, 0, 2);
    EXPECT_EQ(hw_mfc0(C0_CONFIG, 0), (c0 & ~7u) | 2u);
    // EBase: bits 29-12, bit 31 set, the thread number in CPUNum.
    hw_mtc0(C0_PRID, 1, 0xFFFFFFFFu);
    EXPECT_EQ(hw_mfc0(C0_PRID, 1), 0xBFFFF000u);
    // Register 22: select 6 names the core register block, select 3 bit 31 the thread.
    EXPECT_EQ(hw_mfc0(C0_BRCM, 6) & 0xFFFC0000u, sim::kBmipsCoreBase);
    EXPECT_EQ(hw_mfc0(C0_BRCM, 3) >> 31, 0u);
    hw_mtc0(C0_BRCM, 3, 0x1200);
    EXPECT_EQ(hw_mfc0(C0_BRCM, 3), 0x1200u);
    hw_io_write(sim::kBmipsCoreBase + 0x0C, 4, 0x07000000u);
    EXPECT_EQ(hw_io_read(sim::kBmipsCoreBase + 0x0C, 4), 0x07000000u);
  });
}

TEST_F(Cp0, CompareMatchRaisesIp7UntilCompareIsWritten) {
  run([&] {
    std::uint32_t now = hw_mfc0(C0_COUNT, 0);
    hw_mtc0(C0_COMPARE, 0, now + 1000);
    EXPECT_EQ(hw_mfc0(C0_CAUSE, 0) & (0x8000u | ca::TI), 0u);
    // Count runs at half the processor clock: 1000 ticks are 2000 cycles.
    board().clock().charge(2000ull * 1000 / board().settings().cpu_mhz + 10);
    std::uint32_t cause = hw_mfc0(C0_CAUSE, 0);
    EXPECT_TRUE(cause & 0x8000u) << std::hex << cause;
    EXPECT_TRUE(cause & ca::TI);
    // The interrupt stays pending until Compare is written, whatever the value.
    board().clock().charge(1000000);
    EXPECT_TRUE(hw_mfc0(C0_CAUSE, 0) & 0x8000u);
    hw_mtc0(C0_COMPARE, 0, hw_mfc0(C0_COMPARE, 0));
    EXPECT_EQ(hw_mfc0(C0_CAUSE, 0) & (0x8000u | ca::TI), 0u);
    // Count itself can be set.
    hw_mtc0(C0_COUNT, 0, 0xFFFFFF00u);
    std::uint32_t c = hw_mfc0(C0_COUNT, 0);
    EXPECT_GE(c, 0xFFFFFF00u);
  });
}

TEST_F(Cp0, TimerInterruptTakenAtPollPointThroughGate) {
  static unsigned hits;
  static std::uint32_t seen_cause, seen_epc;
  hits = 0;
  run([&] {
    hw_bind_gate(0x80000180u, [](std::uint32_t) {
      hits++;
      seen_cause = hw_mfc0(C0_CAUSE, 0);
      seen_epc = hw_mfc0(C0_EPC, 0);
      hw_mtc0(C0_COMPARE, 0, hw_mfc0(C0_COUNT, 0) - 1);  // acknowledge
      hw_eret();
    });
    hw_mtc0(C0_PRID, 1, 0x80000000u);
    hw_mtc0(C0_COMPARE, 0, hw_mfc0(C0_COUNT, 0) + 100);
    hw_mtc0(C0_STATUS, 0, st::CU0 | 0x8000u | st::IE);
    EXPECT_EQ(hits, 0u);
    board().clock().charge(1000);
    hw_poll();
    EXPECT_EQ(hits, 1u);
    EXPECT_EQ((seen_cause >> 2) & 0x1F, unsigned(EXC_INT));
    EXPECT_TRUE(seen_cause & 0x8000u);
    EXPECT_EQ(seen_epc, unsigned(HW_NATIVE_EPC));
    EXPECT_EQ(hw_mfc0(C0_STATUS, 0) & st::EXL, 0u);
    hw_poll();
    EXPECT_EQ(hits, 1u);
    hw_mtc0(C0_STATUS, 0, st::CU0);
    hw_unbind_gate(0x80000180u);
  });
}

TEST_F(Cp0, WaitSleepsUntilTheTimerWithTheVirtualClock) {
  run([&] {
    hw_mtc0(C0_STATUS, 0, st::CU0 | 0x8000u);  // IM7, interrupts off
    std::uint32_t start = hw_mfc0(C0_COUNT, 0);
    hw_mtc0(C0_COMPARE, 0, start + 50000);
    hw_wait();
    EXPECT_TRUE(hw_mfc0(C0_CAUSE, 0) & 0x8000u);
    EXPECT_GE(hw_mfc0(C0_COUNT, 0) - start, 50000u);
  });
}

// The software interrupt bits Cause.IP0/IP1: shared until register 22 select 1 routes
// them; routed, each thread sees its own bit, and a write can set the other thread's bit
// but never clear it (a stale read-modify-write or a clear of both bits on one thread
// must not take back an interrupt raised for the other).
TEST_F(Cp0, RoutedSoftwareInterruptBitsAreEachThreadsOwn) {
  auto sw = [] { return (hw_mfc0(C0_CAUSE, 0) >> 8) & 3; };
  auto write_sw = [](std::uint32_t bits) { hw_mtc0(C0_CAUSE, 0, (hw_mfc0(C0_CAUSE, 0) & ~0x300u) | bits << 8); };
  std::uint32_t seen = 0;
  run([&] { write_sw(2); });
  env_.run_on(1, [&] { seen = sw(); });
  EXPECT_EQ(seen, 2u) << "unrouted: both threads see both bits";
  run([&] { write_sw(0); });
  struct Case {
    std::uint32_t route;  // bits 31-27 of select 1
    unsigned own0;        // thread 0's bit
  };
  for (Case c : {Case{0x02, 0}, Case{0x1D, 1}}) {
    SCOPED_TRACE(c.route);
    const std::uint32_t b0 = 1u << c.own0, b1 = 1u << (c.own0 ^ 1);
    run([&] {
      hw_mtc0(C0_BRCM, 1, c.route << 27);
      write_sw(b1);  // raise thread 1's interrupt
      EXPECT_EQ(sw(), 0u) << "thread 0 sees only its own bit";
      write_sw(0);   // clears both as thread 0 sees them
    });
    env_.run_on(1, [&] {
      EXPECT_EQ(sw(), b1) << "still pending for thread 1";
      EXPECT_TRUE(board().cpu(1).pending_ip() & b1);
      write_sw(b0);  // raise thread 0's; this write also clears thread 1's own
      EXPECT_EQ(sw(), 0u);
    });
    run([&] {
      EXPECT_EQ(sw(), b0);
      EXPECT_EQ(cpu0().pending_ip() & 3, b0);
      write_sw(0);
      EXPECT_EQ(sw(), 0u);
      hw_mtc0(C0_BRCM, 1, 0);
    });
  }
}

TEST_F(Cp0, RandomStaysBetweenWiredAndTheTop) {
  run([&] {
    hw_mtc0(C0_WIRED, 0, 5);
    EXPECT_EQ(hw_mfc0(C0_RANDOM, 0), 31u);
    std::set<unsigned> used;
    for (int i = 0; i < 200; i++) {
      hw_mtc0(C0_ENTRYHI, 0, 0x80000000u + i * 0x2000u);
      hw_tlbwr();
      unsigned r = hw_mfc0(C0_RANDOM, 0);
      EXPECT_GE(r, 5u);
      EXPECT_LE(r, 31u);
    }
    // Every non-wired index was written, no wired one.
    for (unsigned i = 0; i < 32; i++) {
      hw_mtc0(C0_INDEX, 0, i);
      hw_tlbr();
      if (hw_mfc0(C0_ENTRYHI, 0) >= 0x80000000u) used.insert(i);
    }
    EXPECT_EQ(used.size(), 27u);
    EXPECT_EQ(*used.begin(), 5u);
    hw_mtc0(C0_WIRED, 0, 0);
  });
}

TEST_F(Cp0, WritableBitsOfTheTranslationRegisters) {
  struct Case {
    unsigned reg, sel;
    std::uint32_t write, read;
  } cases[] = {
      {C0_INDEX, 0, 0xFFFFFFFFu, 0x1Fu},
      {C0_PAGEMASK, 0, 0xFFFFFFFFu, 0x1FFFE000u},
      {C0_ENTRYHI, 0, 0xFFFFFFFFu, 0xFFFFE0FFu},
      {C0_CONTEXT, 0, 0xFFFFFFFFu, 0xFF800000u},
      {C0_WIRED, 0, 0xFFFFFFFFu, 0x1Fu},
      {C0_PAGEMASK, 1, 0xFFFFFFFFu, pg::RIE | pg::XIE},
      // With PageGrain's RIE and XIE set, EntryLo keeps RI and XI; bits 29-0 always.
      {C0_ENTRYLO0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {C0_PAGEMASK, 1, 0, 0},
      {C0_ENTRYLO1, 0, 0xFFFFFFFFu, 0x3FFFFFFFu},
      {C0_STATUS, 0, 0xFFFFFFFFu & ~(st::IE | st::UM | st::KSU), 0xFA78FF06u & ~st::TS},
      {C0_CAUSE, 0, 0xFFFFFFFFu, ca::IV | ca::DC | (3u << 8)},
      {C0_WATCHHI, 0, 0xFFFFFFFFu, 0x40FF0FF8u},
  };
  run([&] {
    for (const Case& k : cases) {
      hw_mtc0(k.reg, k.sel, k.write);
      std::uint32_t got = hw_mfc0(k.reg, k.sel);
      if (k.reg == C0_CAUSE) got &= ~0xFCu & ~(0xFCu << 8) & ~ca::TI;
      EXPECT_EQ(got, k.read) << "register " << k.reg << " select " << k.sel;
    }
    hw_mtc0(C0_CAUSE, 0, 0);
    hw_mtc0(C0_STATUS, 0, st::CU0);
  });
}

}  // namespace
}  // namespace cputest
