// What the processor keeps of decoded instructions, seen through the cache maintenance
// the kernel does: a range flush makes rewritten code run, it leaves code elsewhere
// decoded, an index operation empties only its colour of the instruction cache, and the
// decoded code a thread keeps stays bounded however many pages run code.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cache_env.h"
#include <krevo/gfp.h>
#include <krevo/mm.h>
#include "asm/io.h"
#include "asm/page.h"

namespace k = krevo;
using cachetest::init_caches;
using krevo_test::KernelEnv;

namespace {

constexpr std::uint32_t kJrRa = 0x03E00008u;                   // jr ra
constexpr std::uint32_t li_v0(std::uint16_t v) { return 0x24020000u | v; }  // li v0, v

// A two-word routine at `at` returning `value`, written natively.
void put_routine(std::uint32_t at, std::uint16_t value) {
  auto* w = reinterpret_cast<volatile std::uint32_t*>(static_cast<uintptr_t>(at));
  w[0] = kJrRa;
  w[1] = li_v0(value);
}

TEST(DecodedCode, FlushesDropOnlyTheCodeTheyCover) {
  KernelEnv env;
  env.run([&] {
    init_caches();
    sim::Cpu& cpu = env.board().cpu(0);
    // Four pages in a row: one of each colour of the instruction cache.
    std::uint32_t base = static_cast<std::uint32_t>(
        reinterpret_cast<uintptr_t>(k::page_address(k::alloc_pages(k::GFP_KERNEL, 2))));
    std::uint32_t a = base, b = base + k::PAGE_SIZE;
    put_routine(a, 1);
    put_routine(b, 2);
    k::flush_icache_range(base, base + 4 * k::PAGE_SIZE);
    // Words decoded by one call of each routine.
    auto decoded_by = [&](std::uint32_t expect_a, std::uint32_t expect_b) {
      std::uint64_t w0 = cpu.decoded_words();
      EXPECT_EQ(hw_call_mips(a, 0, 0, 0, 0), expect_a);
      EXPECT_EQ(hw_call_mips(b, 0, 0, 0, 0), expect_b);
      return cpu.decoded_words() - w0;
    };
    // The first calls also decode the word at the reserved return address, which ends
    // every call.
    constexpr std::uint64_t kReturnMark = 1;
    EXPECT_EQ(decoded_by(1, 2), 4u + kReturnMark);
    EXPECT_EQ(decoded_by(1, 2), 0u) << "decoded code is reused";

    // Rewritten in place and flushed by range: the new code runs, the other page's
    // code stays decoded.
    put_routine(a, 3);
    k::flush_icache_range(a, a + 8);
    EXPECT_EQ(decoded_by(3, 2), 2u);

    // An index operation empties the lines of its own colour only.
    put_routine(b, 4);
    (void)hw_cache(k::Index_Invalidate_I, k::KSEG0 | (b & 0x3FFFu));
    EXPECT_EQ(decoded_by(3, 4), 2u);
    (void)hw_cache(k::Index_Invalidate_I, k::KSEG0 | ((b + 2 * k::PAGE_SIZE) & 0x3FFFu));
    EXPECT_EQ(decoded_by(3, 4), 0u);

    // The whole instruction cache: everything is decoded again.
    k::r4k_blast_icache();
    EXPECT_EQ(decoded_by(3, 4), 4u + kReturnMark);
    k::free_pages(base, 2);
  });
}

// Pages that held code are freed and others take their place, many times over: the
// decoded pages a thread keeps stay bounded, and reused pages run their new code.
TEST(DecodedCode, StoreStaysBoundedAcrossManyCodePages) {
  KernelEnv env;
  env.run([&] {
    init_caches();
    sim::Cpu& cpu = env.board().cpu(0);
    constexpr unsigned kPages = 1500, kRounds = 4;
    std::vector<std::uint32_t> pages(kPages);
    std::size_t most = 0;
    for (unsigned round = 0; round < kRounds; round++) {
      for (unsigned i = 0; i < kPages; i++) {
        pages[i] = static_cast<std::uint32_t>(reinterpret_cast<uintptr_t>(k::page_address(k::alloc_page(k::GFP_KERNEL))));
        ASSERT_NE(pages[i], 0u);
        std::uint16_t value = static_cast<std::uint16_t>(round * kPages + i);
        put_routine(pages[i], value);
        k::flush_icache_range(pages[i], pages[i] + 8);
        ASSERT_EQ(hw_call_mips(pages[i], 0, 0, 0, 0), value) << "round " << round << " page " << i;
        if (cpu.decoded_pages() > most) most = cpu.decoded_pages();
      }
      for (std::uint32_t p : pages) k::free_pages(p, 0);
    }
    EXPECT_GT(most, kPages / 2) << "the pages' code was decoded";
    EXPECT_LE(most, 2048u);
  });
}

}  // namespace
