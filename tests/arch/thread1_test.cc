// Thread 1 leaves reset at the vector its relocation register names, once thread 0
// sets its start bit, and runs there on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "asm/hosted.h"
#include "krevo_test.h"

namespace {

TEST(Thread1, StartsAtRelocatedVectorWhenReleased) {
  krevo_test::KernelEnv env;
  // At physical 0 (thread 1 starts at 0xA0000000, the uncached view of it):
  //   lui t0,0x8000; ori t0,t0,0x800; addiu t1,zero,0x1234; sw t1,0(t0); b .; nop
  const std::uint32_t code[] = {0x3C088000, 0x35080800, 0x24091234, 0xAD090000, 0x1000FFFF, 0};
  std::memcpy(env.board().ram_ptr(0), code, sizeof code);
  auto* flag = static_cast<volatile std::uint32_t*>(env.board().ram_ptr(0x800));
  *flag = 0;
  env.run([&] {
    hw_io_write(sim::kBmipsCoreBase + 0x38000, 4, 0xA0080800u);
    hw_icache_invalidate(0x80000000u, sizeof code);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(*flag, 0u);  // still held in reset
    hw_mtc0(22, 2, hw_mfc0(22, 2) | 1u);
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (*flag != 0x1234u && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(*flag, 0x1234u);
  // The board stops the running thread when it goes away.
}

}  // namespace
