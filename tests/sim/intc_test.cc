// The level-1 controllers of both threads, the level-2 blocks and the UART interrupt
// path, seen through the registers and the processors' Cause.IP bits.
#include <gtest/gtest.h>

#include <vector>

#include "asm/hosted.h"
#include "asm/irqflags.h"
#include "asm/mipsregs.h"
#include "krevo_test.h"
#include "sim/devices.h"
#include "sim/uart.h"

using namespace krevo;

namespace {

constexpr u32 L1[2] = {0x10411400, 0x10411600};
constexpr u32 STATUS = 0x00, MASK_STATUS = 0x0C, MASK_SET = 0x18, MASK_CLEAR = 0x24;
constexpr u32 IP2 = 1u << 10, IP3 = 1u << 11;

u32 rd(u32 phys) { return hw_io_read(phys, 4); }
void wr(u32 phys, u32 v) { hw_io_write(phys, 4, v); }
u32 word(unsigned n) { return 4 * ((n - 1) / 32); }
u32 bit(unsigned n) { return 1u << ((n - 1) % 32); }

// Cause as thread t reads it.
u32 cause_of(sim::Board& b, unsigned t) {
  sim::Cpu* was = sim::current_cpu();
  sim::set_current_cpu(&b.cpu(t));
  u32 c = hw_mfc0(CP0_CAUSE, 0);
  sim::set_current_cpu(was);
  return c;
}

TEST(L1Intc, SourceReachesOnlyTheThreadThatUnmasksIt) {
  krevo_test::KernelEnv env;
  sim::Intc& intc = sim::l1_intc(env.board());
  env.run([&] {
    for (unsigned n : {1u, 4u, 32u, 33u, 51u, 62u, 70u, 96u}) {
      SCOPED_TRACE(n);
      const u32 w = word(n), b = bit(n);
      intc.set_source(n, true);
      // Status shows the asserted source in both blocks, masked or not.
      EXPECT_EQ(rd(L1[0] + STATUS + w) & b, b);
      EXPECT_EQ(rd(L1[1] + STATUS + w) & b, b);
      // Everything starts masked: no line is raised.
      EXPECT_EQ(rd(L1[0] + MASK_STATUS + w), 0xFFFFFFFFu);
      EXPECT_EQ(cause_of(env.board(), 0) & (IP2 | IP3), 0u);
      EXPECT_EQ(cause_of(env.board(), 1) & (IP2 | IP3), 0u);

      // Unmasked for thread 0: IP2 of thread 0 only. The read-back of the mask-clear
      // register gives the new mask status.
      wr(L1[0] + MASK_CLEAR + w, b);
      EXPECT_EQ(rd(L1[0] + MASK_CLEAR + w), ~b);
      EXPECT_EQ(rd(L1[0] + MASK_STATUS + w), ~b);
      EXPECT_EQ(rd(L1[1] + MASK_STATUS + w), 0xFFFFFFFFu);
      EXPECT_EQ(cause_of(env.board(), 0) & (IP2 | IP3), IP2);
      EXPECT_EQ(cause_of(env.board(), 1) & (IP2 | IP3), 0u);

      // Handed to thread 1 (masked on 0, unmasked on 1): IP3 of thread 1 only.
      wr(L1[0] + MASK_SET + w, b);
      EXPECT_EQ(rd(L1[0] + MASK_SET + w), 0xFFFFFFFFu);
      wr(L1[1] + MASK_CLEAR + w, b);
      EXPECT_EQ(cause_of(env.board(), 0) & (IP2 | IP3), 0u);
      EXPECT_EQ(cause_of(env.board(), 1) & (IP2 | IP3), IP3);

      // The source drops: the line drops, the mask stays.
      intc.set_source(n, false);
      EXPECT_EQ(rd(L1[1] + STATUS + w) & b, 0u);
      EXPECT_EQ(cause_of(env.board(), 1) & IP3, 0u);
      EXPECT_EQ(rd(L1[1] + MASK_STATUS + w), ~b);
      wr(L1[1] + MASK_SET + w, b);
    }
  });
}

TEST(L1Intc, MaskRegistersActOnlyOnTheBitsWritten) {
  krevo_test::KernelEnv env;
  sim::Intc& intc = sim::l1_intc(env.board());
  env.run([&] {
    intc.set_source(3, true);
    intc.set_source(40, true);
    wr(L1[0] + MASK_CLEAR, 0x0000000F);
    wr(L1[0] + MASK_CLEAR + 4, 0x000000F0);
    // Another source's mask write leaves these alone (no read-modify-write needed).
    wr(L1[0] + MASK_SET, 0x00000001);
    EXPECT_EQ(rd(L1[0] + MASK_STATUS), 0xFFFFFFF1u);
    EXPECT_EQ(rd(L1[0] + MASK_STATUS + 4), 0xFFFFFF0Fu);
    EXPECT_EQ(rd(L1[0] + MASK_STATUS + 8), 0xFFFFFFFFu);
    EXPECT_TRUE(cause_of(env.board(), 0) & IP2);
    // Status and mask status are read-only.
    wr(L1[0] + STATUS, 0);
    wr(L1[0] + MASK_STATUS, 0);
    EXPECT_EQ(rd(L1[0] + STATUS), 1u << 2);
    EXPECT_EQ(rd(L1[0] + STATUS + 4), 1u << 7);
    EXPECT_EQ(rd(L1[0] + MASK_STATUS), 0xFFFFFFF1u);
    // Masking both pending sources drops the line; either one alone keeps it up.
    wr(L1[0] + MASK_SET, 1u << 2);
    EXPECT_TRUE(cause_of(env.board(), 0) & IP2);
    wr(L1[0] + MASK_SET + 4, 1u << 7);
    EXPECT_FALSE(cause_of(env.board(), 0) & IP2);
    // Source numbers outside 1-96 do not exist and change nothing.
    intc.set_source(0, true);
    intc.set_source(97, true);
    EXPECT_EQ(intc.status_word(0), 1u << 2);
    EXPECT_EQ(intc.status_word(2), 0u);
  });
}

// An interrupt through IP2 reaches the kernel's handler at a poll point, which finds
// its sources from status and mask status as the dispatch does.
std::vector<unsigned> handled;
void l1_handler(u32) {
  u32 pending = (read_c0_cause() & read_c0_status()) >> 8;
  if (!(pending & 0x4)) return;
  for (unsigned w = 0; w < 3; w++) {
    u32 p = rd(L1[0] + STATUS + 4 * w) & ~rd(L1[0] + MASK_STATUS + 4 * w);
    for (unsigned b = 0; b < 32; b++) {
      if (!(p & (1u << b))) continue;
      handled.push_back(32 * w + b + 1);
      wr(L1[0] + MASK_SET + 4 * w, 1u << b);
      (void)rd(L1[0] + MASK_SET + 4 * w);
    }
  }
}

TEST(L1Intc, UnmaskedSourcesInterruptThreadZeroInOrder) {
  krevo_test::KernelEnv env;
  sim::Intc& intc = sim::l1_intc(env.board());
  env.run([&] {
    handled.clear();
    u32 ebase = read_c0_ebase() & 0xFFFFF000u;
    hw_bind_gate(ebase + 0x180, l1_handler);
    write_c0_status(ST0_CU0 | 0x400);  // IM2, interrupts off
    for (unsigned n : {70u, 4u, 1u}) {
      intc.set_source(n, true);
      wr(L1[0] + MASK_CLEAR + word(n), bit(n));
    }
    hw_poll();
    EXPECT_TRUE(handled.empty());
    local_irq_enable();
    EXPECT_EQ(handled, (std::vector<unsigned>{1, 4, 70}));
    local_irq_disable();
    hw_unbind_gate(ebase + 0x180);
  });
}

TEST(L1Intc, UartsDriveTheirSources) {
  krevo_test::KernelEnv env;
  sim::Intc& intc = sim::l1_intc(env.board());
  const u32 uart_base[3] = {0x10406800, 0x10406840, 0x10406880};
  const unsigned irq[3] = {62, 63, 64};
  env.run([&] {
    for (unsigned i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      wr(L1[0] + MASK_CLEAR + word(irq[i]), bit(irq[i]));
      wr(uart_base[i] + 0x04, 0x01);  // receive interrupt on
      EXPECT_FALSE(intc.source(irq[i]));
      env.board().uart(i).receive("k", 1);
      for (unsigned j = 0; j < 3; j++) EXPECT_EQ(intc.source(irq[j]), j == i);
      EXPECT_TRUE(cause_of(env.board(), 0) & IP2);
      EXPECT_EQ(rd(uart_base[i] + 0x08) & 0x0F, 0x04u);  // receive data pending
      EXPECT_EQ(rd(uart_base[i]), static_cast<u32>('k'));
      EXPECT_FALSE(intc.source(irq[i]));
      EXPECT_FALSE(cause_of(env.board(), 0) & IP2);
      // The transmitter interrupt: raised when enabled with the holding register
      // empty, dropped when the identification register reports it.
      wr(uart_base[i] + 0x04, 0x02);
      EXPECT_TRUE(intc.source(irq[i]));
      EXPECT_EQ(rd(uart_base[i] + 0x08) & 0x0F, 0x02u);
      EXPECT_FALSE(intc.source(irq[i]));
      wr(uart_base[i] + 0x04, 0);
    }
  });
}

TEST(L2Intc, LatchedSourcesFeedTheirLevelOneSource) {
  krevo_test::KernelEnv env;
  sim::Intc& intc = sim::l1_intc(env.board());
  struct Block { sim::L2Intc& l2; u32 base; unsigned l1; unsigned bit; };
  Block blocks[] = {{sim::hif_l2(env.board()), 0x10411000, 31, 24},
                    {sim::pm_l2(env.board()), 0x10408440, 51, 3}};
  env.run([&] {
    for (Block& k : blocks) {
      SCOPED_TRACE(k.base);
      const u32 b = 1u << k.bit;
      EXPECT_EQ(rd(k.base + 0x0C), 0xFFFFFFFFu);  // all masked at reset
      k.l2.set_input(k.bit, true);
      k.l2.set_input(k.bit, false);  // a pulse is latched
      EXPECT_EQ(rd(k.base + 0x00), b);
      EXPECT_FALSE(intc.source(k.l1));
      wr(k.base + 0x14, b);  // mask clear
      EXPECT_EQ(rd(k.base + 0x14), ~b);
      EXPECT_TRUE(intc.source(k.l1));
      wr(k.base + 0x08, b);  // clear
      EXPECT_EQ(rd(k.base + 0x00), 0u);
      EXPECT_FALSE(intc.source(k.l1));
      // Software set, then masked again.
      wr(k.base + 0x04, b);
      EXPECT_TRUE(intc.source(k.l1));
      wr(k.base + 0x10, b);
      EXPECT_FALSE(intc.source(k.l1));
      EXPECT_EQ(rd(k.base + 0x00), b);
      wr(k.base + 0x08, 0xFFFFFFFF);
    }
    // The always-on block's PCI side latches the same events with its own mask and
    // drives nothing.
    sim::L2Intc& pm = sim::pm_l2(env.board());
    pm.set_input(3, true);
    EXPECT_EQ(rd(0x10408458), 0x8u);
    wr(0x10408460, 0x8);
    EXPECT_EQ(rd(0x10408458), 0u);
    EXPECT_EQ(rd(0x10408440), 0x8u);
    pm.set_input(3, false);
  });
}

}  // namespace
