// The board's host area: host threads that run kernel code have their stacks there, and
// the test arena hands out kernel memory between poisoned guards.
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <atomic>
#include <cstdint>

#include "krevo_test.h"
#include "sim/host_area.h"

namespace {

std::uintptr_t addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

[[noreturn]] __attribute__((noinline)) void park_from_deep(int depth, std::atomic<int>* reached) {
  char frame[256];
  frame[0] = static_cast<char>(depth);
  asm volatile("" : : "r"(frame) : "memory");  // the frame stays
  if (depth > 0) park_from_deep(depth - 1, reached);
  reached->store(1);
  sim::HostThread::park();
}

TEST(HostArea, HostThreadsRunOnTheBoardsStacksAndParkByEndingTheirBody) {
  // Every slot at once: each thread's stack lies in its own slot above 0x80000000, and a
  // thread that parks deep inside nested frames ends and is joined.
  sim::HostThread t[sim::kHostStackSlots];
  std::uintptr_t sp[sim::kHostStackSlots] = {};
  std::atomic<int> reached[sim::kHostStackSlots] = {};
  std::atomic<int> after_park{0};
  for (unsigned i = 0; i < sim::kHostStackSlots; i++) {
    t[i].start([&, i] {
      int local = 0;
      sp[i] = addr(&local);
      park_from_deep(8, &reached[i]);
      after_park.store(1);  // never reached
    });
  }
  for (auto& th : t) th.join();
  for (unsigned i = 0; i < sim::kHostStackSlots; i++) {
    EXPECT_EQ(reached[i].load(), 1);
    EXPECT_GE(sp[i], sim::kHostStackBase);
    EXPECT_LT(sp[i], sim::kTestArenaBase);
    for (unsigned j = 0; j < i; j++)
      EXPECT_NE((sp[i] - sim::kHostStackBase) / sim::kHostStackBytes,
                (sp[j] - sim::kHostStackBase) / sim::kHostStackBytes);
  }
  EXPECT_EQ(after_park.load(), 0);
  // The slots are free again.
  sim::HostThread again;
  std::uintptr_t sp2 = 0;
  again.start([&] {
    int local = 0;
    sp2 = addr(&local);
  });
  again.join();
  EXPECT_GE(sp2, sim::kHostStackBase);
  EXPECT_LT(sp2, sim::kTestArenaBase);
}

TEST(HostArea, ArenaBlocksAreKernelMemoryBetweenPoisonedGuards) {
  std::size_t before = krevo_test::arena_in_use();
  {
    krevo_test::kvector<std::uint32_t> v(1000, 7);
    krevo_test::kstring s = krevo_test::kstr("short");  // never inside the object
    void* page = krevo_test::arena_alloc(100, 4096);
    EXPECT_TRUE(krevo_test::is_kernel_address(v.data()));
    EXPECT_TRUE(krevo_test::is_kernel_address(s.data()));
    EXPECT_GE(addr(v.data()), sim::kTestArenaBase);
    EXPECT_LE(addr(v.data()) + 4000, sim::kTestArenaEnd);
    EXPECT_EQ(addr(page) % 4096, 0u);
    EXPECT_EQ(krevo_test::host_str(s), "short");
    EXPECT_EQ(s.c_str()[5], '\0');
    s += " text";
    EXPECT_EQ(s, "short text");
#if defined(__SANITIZE_ADDRESS__)
    auto* bytes = reinterpret_cast<char*>(v.data());
    EXPECT_FALSE(__asan_address_is_poisoned(bytes + 3999));
    EXPECT_TRUE(__asan_address_is_poisoned(bytes + 4000));
    EXPECT_TRUE(__asan_address_is_poisoned(bytes - 1));
    EXPECT_TRUE(__asan_address_is_poisoned(static_cast<char*>(page) + 100 + 15));
#endif
    krevo_test::arena_free(page);
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_TRUE(__asan_address_is_poisoned(page));
#endif
  }
  EXPECT_EQ(krevo_test::arena_in_use(), before);
  // Freed neighbours join again: a block as large as three freed ones fits where they were.
  void* a = krevo_test::arena_alloc(1 << 20);
  void* b = krevo_test::arena_alloc(1 << 20);
  void* c = krevo_test::arena_alloc(1 << 20);
  krevo_test::arena_free(b);
  krevo_test::arena_free(a);
  krevo_test::arena_free(c);
  void* big = krevo_test::arena_alloc(3 << 20);
  EXPECT_EQ(big, a);
  krevo_test::arena_free(big);
  EXPECT_EQ(krevo_test::arena_in_use(), before);
}

}  // namespace
