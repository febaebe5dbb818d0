// Every interpreted instruction counts once, whichever way the interpreter leaves a run
// of straight-line code (a move to coprocessor 0, ei, wait, eret, an exception, a gate,
// a page boundary inside a branch, the end of a budget), and under the virtual clock
// board time moves by one processor cycle per instruction.
#include "cpu_test.h"

namespace cputest {
namespace {

using namespace sim;

// 1000 MHz: one instruction is one nanosecond of board time.
Settings one_ns_per_instruction() {
  Settings s = krevo_test::KernelEnv::small_board();
  s.clock = Clock::Mode::Virtual;
  s.cpu_mhz = 1000;
  return s;
}

class Retire : public CpuTest {
 protected:
  Retire() : CpuTest(one_ns_per_instruction()) {}
  void SetUp() override {
    run([&] {
      img_ = load("k_retire");
      hw_mtc0(C0_PRID, 1, 0x80000000u);
    });
  }
  // Copies the handler between symbols `from` and `to` to EBase + 0x180.
  void install_handler(const char* from, const char* to) {
    std::uint32_t a = img_.sym(from), b = img_.sym(to);
    ASSERT_TRUE(a && b > a) << from;
    std::memcpy(phys(0x180), phys(a - 0x80000000u), b - a);
    hw_icache_invalidate(0x80000180u, b - a);
  }
  struct Delta {
    std::uint64_t insns, ns;
  };
  template <typename Fn>
  Delta measure(Fn&& fn) {
    std::uint64_t i0 = cpu0().instructions(), t0 = board().clock().now_ns();
    fn();
    return {cpu0().instructions() - i0, board().clock().now_ns() - t0};
  }
  ElfImage img_;
};

std::uint32_t g_gate_hits;
void return_gate(std::uint32_t) {
  g_gate_hits++;
  hw_get_regs()->pc = hw_get_regs()->gpr[31];
}
void eret_gate(std::uint32_t) {
  g_gate_hits++;
  hw_eret();
}

struct Seq {
  const char* name;
  std::uint64_t insns;
};

TEST_F(Retire, EveryWayOutOfARunCountsEachInstructionOnce) {
  const Seq kSeqs[] = {
      {"r_plain", 10}, {"r_mtc0", 5}, {"r_ei", 6},      {"r_wait", 5},
      {"r_loop", 9004}, {"r_syscall", 8}, {"r_gate", 6}, {"r_cross", 5},
  };
  run([&] {
    install_handler("r_skip_handler", "r_skip_handler_end");
    hw_bind_gate(0x80000f00u, return_gate);
    for (const Seq& s : kSeqs) {
      bool wait = std::string(s.name) == "r_wait";
      if (wait) {
        // Software interrupt 0 pending and enabled in IM, interrupts off: wait returns.
        hw_mtc0(C0_CAUSE, 0, 1u << 8);
        hw_mtc0(C0_STATUS, 0, st::CU0 | (1u << 8));
      }
      g_gate_hits = 0;
      Delta d = measure([&] { hw_call_mips(img_.sym(s.name), 0, 0, 0, 0); });
      EXPECT_EQ(d.insns, s.insns) << s.name;
      EXPECT_EQ(d.ns, s.insns) << s.name;
      if (std::string(s.name) == "r_gate") {
        EXPECT_EQ(g_gate_hits, 1u);
      }
      if (wait) {
        hw_mtc0(C0_CAUSE, 0, 0);
        hw_mtc0(C0_STATUS, 0, st::CU0);
      }
    }
    // The same sequences back to back add up: nothing is left uncounted in between.
    std::uint64_t total = 0;
    Delta all = measure([&] {
      for (const Seq& s : kSeqs) {
        if (std::string(s.name) == "r_wait") continue;
        hw_call_mips(img_.sym(s.name), 0, 0, 0, 0);
        total += s.insns;
      }
    });
    EXPECT_EQ(all.insns, total);
    EXPECT_EQ(all.ns, total);
  });
}

// Count, which runs at half the processor clock, moves with the instructions before each
// read: 10 cycles and one read's cost (20 ns) between the two reads are 15 ticks at
// 1000 MHz.
TEST_F(Retire, CountSeesTheInstructionsBeforeEachRead) {
  run([&] {
    std::uint64_t i0 = cpu0().instructions();
    EXPECT_EQ(hw_call_mips(img_.sym("r_count"), 0, 0, 0, 0), (10u + Clock::kPollCostNs) / 2);
    EXPECT_EQ(cpu0().instructions() - i0, 14u);
  });
}

// A native interrupt runs its handler to the first eret: the handler's instructions
// count whether the eret is an instruction or a gate, and the poll point adds its own
// cost to board time.
TEST_F(Retire, HandlerRunForNativeCodeCountsToItsEret) {
  struct Case {
    const char* from;
    const char* to;
    std::uint64_t insns;
  };
  const Case kCases[] = {{"r_irq_handler", "r_irq_handler_end", 3},
                         {"r_irq_gate_handler", "r_irq_gate_handler_end", 3}};
  run([&] {
    hw_bind_gate(0x80000f80u, eret_gate);
    for (const Case& k : kCases) {
      install_handler(k.from, k.to);
      g_gate_hits = 0;
      hw_mtc0(C0_CAUSE, 0, 1u << 8);
      Delta d = measure([&] { hw_mtc0(C0_STATUS, 0, st::CU0 | (1u << 8) | st::IE); });
      hw_mtc0(C0_STATUS, 0, st::CU0);
      EXPECT_EQ(hw_mfc0(C0_CAUSE, 0) & (1u << 8), 0u) << k.from << ": the handler did not run";
      EXPECT_EQ(d.insns, k.insns) << k.from;
      EXPECT_EQ(d.ns, k.insns + Clock::kPollCostNs) << k.from;
    }
    EXPECT_EQ(g_gate_hits, 1u);
  });
}

}  // namespace
}  // namespace cputest
