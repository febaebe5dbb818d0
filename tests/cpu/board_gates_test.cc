// Gates and what the processors know about decoded code belong to a board: a board made
// after another one in the same process starts with none of its gates, runs the
// instructions at the words the other board had bound, and its own gates go with it.
#include <gtest/gtest.h>

#include <cstring>

#include "asm/hosted.h"
#include "krevo_test.h"
#include "sim/board.h"

namespace {

unsigned g_hits;
void counting_gate(std::uint32_t) {
  g_hits++;
  hw_regs* r = hw_get_regs();
  r->gpr[2] = 1000;
  r->pc = r->gpr[31];
}

// At physical 0x2000 and 0x3000: jr ra; addiu v0, a0, 1
const std::uint32_t kIncrement[] = {0x03E00008u, 0x24820001u};
// A kernel-image word (a static of the test program) that can hold a gate too.
std::uint32_t g_image_code[2] = {0x03E00008u, 0x24820001u};

std::uint32_t image_addr() { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(g_image_code)); }

TEST(BoardGates, ANewBoardSeesNoneOfTheOldBoardsGates) {
  g_hits = 0;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    krevo_test::KernelEnv env;
    std::memcpy(env.board().ram_ptr(0x2000), kIncrement, sizeof kIncrement);
    std::memcpy(env.board().ram_ptr(0x3000), kIncrement, sizeof kIncrement);
    env.run([&] {
      hw_icache_invalidate(0x80002000u, 0x2000);
      hw_icache_invalidate(image_addr(), sizeof g_image_code);
      // Every word runs as an instruction on a fresh board.
      EXPECT_EQ(hw_call_mips(0x80002000u, 41, 0, 0, 0), 42u);
      EXPECT_EQ(hw_call_mips(0xA0003000u, 41, 0, 0, 0), 42u);
      EXPECT_EQ(hw_call_mips(image_addr(), 41, 0, 0, 0), 42u);
      EXPECT_EQ(g_hits, 0u);
      // This board's gates: in RAM (both views) and in the kernel image.
      hw_bind_gate(0x80002000u, counting_gate);
      hw_bind_gate(0x80003000u, counting_gate);
      hw_bind_gate(image_addr(), counting_gate);
      EXPECT_EQ(hw_call_mips(0x80002000u, 41, 0, 0, 0), 1000u);
      EXPECT_EQ(hw_call_mips(0xA0003000u, 41, 0, 0, 0), 1000u);
      EXPECT_EQ(hw_call_mips(image_addr(), 41, 0, 0, 0), 1000u);
      EXPECT_EQ(g_hits, 3u);
      g_hits = 0;
    });
  }
}

}  // namespace
