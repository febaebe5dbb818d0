// The platform's memory windows: the fixed ioremap windows, /dev/mem caching, the wired
// upper-memory entries, the coherent window and the RAM wrap-around check.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "host_errno_off.h"
#include "asm/brcmstb_memory.h"
#include "asm/cpu-info.h"
#include "asm/io.h"
#include "asm/kmap_coherent.h"
#include "asm/mipsregs.h"
#include "asm/pgtable.h"
#include "asm/tlbflush.h"
#undef PATH_MAX
#include <krevo/fs.h>
#include <krevo/kernel.h>
#include <krevo/printk.h>
#include <krevo/spinlock.h>
#include "krevo_test.h"
#include "smp_board.h"
#include "log_capture.h"

namespace k = krevo;
using krevo_test::KernelEnv;

namespace {

sim::Settings board_of(unsigned mb) {
  sim::Settings s = KernelEnv::small_board();
  s.env["DRAM0_SIZE"] = std::to_string(mb);
  return s;
}

struct TlbRegs {
  std::uint32_t hi, lo0, lo1, mask;
};
TlbRegs read_entry(unsigned i) {
  k::write_c0_index(i);
  k::tlb_read();
  return {k::read_c0_entryhi(), k::read_c0_entrylo0(), k::read_c0_entrylo1(),
          k::read_c0_pagemask()};
}

KERNEL_TEST(Windows, FixedIoremapWindows) {
  struct Case {
    std::uint32_t phys, size;
    unsigned long attr;
    std::uint32_t want;
  };
  const Case cases[] = {
      {0x10400000, 0x100, k::_CACHE_UNCACHED, 0x90400000},
      {0x10400000, 0x100, k::_CACHE_CACHABLE_NONCOHERENT, 0x90400000},
      {0x0F000000, 0x2000, k::_CACHE_UNCACHED, 0},  // uncached RAM needs page tables
      {0x1FFFF000, 0x2000, k::_CACHE_UNCACHED, 0},  // crosses the register window's end
      {0x1FFFF000, 0x1000, k::_CACHE_UNCACHED, 0x9FFFF000},
      {0x3FFFF000, 0x2000, k::_CACHE_CACHABLE_NONCOHERENT, 0},  // crosses 1 GB
      {0x3FFFF000, 0x1000, k::_CACHE_CACHABLE_NONCOHERENT, 0xBFFFF000},
      {0x00001000, 0, k::_CACHE_CACHABLE_NONCOHERENT, 0},
      {0xFFFFF000, 0x2000, k::_CACHE_CACHABLE_NONCOHERENT, 0},  // wraps
      {0x10000000, 0x1000, 0x200, 0},                           // another attribute
  };
  for (const Case& c : cases)
    EXPECT_EQ(k::plat_ioremap(c.phys, c.size, c.attr), c.want)
        << std::hex << c.phys << "+" << c.size;
  EXPECT_TRUE(k::plat_iounmap(reinterpret_cast<void*>(0x80000000u)));
  EXPECT_TRUE(k::plat_iounmap(reinterpret_cast<void*>(0xBFFFFFFFu)));
  EXPECT_FALSE(k::plat_iounmap(reinterpret_cast<void*>(0xC0000000u)));
  EXPECT_FALSE(k::plat_iounmap(reinterpret_cast<void*>(0xDF400000u)));
}

KERNEL_TEST(Windows, DevMemCaching) {
  k::filp plain{};
  k::filp dsync{};
  dsync.open_flags = k::O_DSYNC;
  k::filp sync{};
  sync.open_flags = k::O_SYNC;
  struct Case {
    std::uint32_t phys;
    int uncached;
  };
  const Case cases[] = {{0x0FFFFFFF, 0}, {0x10000000, 1}, {0x1FFFFFFF, 1}, {0x20000000, 0},
                        {0x9FFFFFFF, 0}, {0xA0000000, 1}, {0xB0000000, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(k::__uncached_access(&plain, c.phys), c.uncached) << std::hex << c.phys;
    EXPECT_EQ(k::__uncached_access(&dsync, c.phys), 1) << std::hex << c.phys;
    EXPECT_EQ(k::__uncached_access(&sync, c.phys), 1) << std::hex << c.phys;
  }
}

TEST(Windows, WiredUpperMemoryEntries) {
  KernelEnv env(board_of(1024));
  env.run([] {
    // Something in every entry first, so that the set-up visibly clears them.
    for (unsigned i = 0; i < 32; i++) {
      k::write_c0_index(i);
      k::write_c0_pagemask(0);
      k::write_c0_entryhi(0x00400000u + i * 0x2000);
      k::write_c0_entrylo0(0x1F);
      k::write_c0_entrylo1(0x1F);
      k::tlb_write_indexed();
    }
    k::plat_wired_tlb_setup();
    EXPECT_EQ(k::read_c0_wired(), 2u);
    EXPECT_EQ(k::read_c0_pagemask(), 0u);
    TlbRegs e0 = read_entry(0), e1 = read_entry(1);
    EXPECT_EQ(e0.hi, 0xC0000000u);
    EXPECT_EQ(e0.lo0, 0x0100001Fu);
    EXPECT_EQ(e0.lo1, 0x0110001Fu);
    EXPECT_EQ(e0.mask, 0x07FFE000u);
    EXPECT_EQ(e1.hi, 0xC8000000u);
    EXPECT_EQ(e1.lo0, 0x0120001Fu);
    EXPECT_EQ(e1.lo1, 0x0130001Fu);
    EXPECT_EQ(e1.mask, 0x07FFE000u);
    for (unsigned i = 2; i < 32; i++) {
      TlbRegs e = read_entry(i);
      EXPECT_EQ(e.hi, 0x80000000u + i * 0x2000) << i;
      EXPECT_EQ(e.lo0 | e.lo1 | e.mask, 0u) << i;
    }
    // What the processor sees through them: exactly 0xC0000000-0xCFFFFFFF, cached RAM
    // at physical 0x40000000 up, and nothing of the mapped windows above.
    std::uint32_t phys = 0;
    EXPECT_TRUE(hw_translate(0xC0000000u, true, &phys));
    EXPECT_EQ(phys, 0x40000000u);
    EXPECT_TRUE(hw_translate(0xC5678ABCu, false, &phys));
    EXPECT_EQ(phys, 0x45678ABCu);
    EXPECT_TRUE(hw_translate(0xCFFFFFFCu, false, &phys));
    EXPECT_EQ(phys, 0x4FFFFFFCu);
    EXPECT_FALSE(hw_translate(0xD0000000u, false, &phys));
    EXPECT_FALSE(hw_translate(0xDF400000u, false, &phys));
    k::write_c0_entryhi(0xD0000000u);
    k::tlb_probe();
    EXPECT_NE(k::read_c0_index() & 0x80000000u, 0u);  // no entry matches
  });
}

TEST(Windows, TlbStartUpOnBothProcessors) {
  KernelEnv env(board_of(1024));
  env.run([] {
    k::cpu_data[0].tlbsize = 32;
    k::write_c0_wired(5);
    k::brcm_tlb_init();
    // The start-up cleared Wired: the upper-memory entries, then the blocks of coloured
    // mappings, are the only wired ones.
    EXPECT_EQ(k::read_c0_wired(), 2u + 2 * k::KMAP_DEPTH);
    EXPECT_EQ(read_entry(0).hi, 0xC0000000u);
    EXPECT_EQ(read_entry(1).hi, 0xC8000000u);
    EXPECT_EQ(read_entry(2).hi, 0x80000000u + 2 * 0x2000);
    // An entry for CPU 1 to leave alone.
    k::write_c0_index(7);
    k::write_c0_entryhi(0x00400000u);
    k::write_c0_entrylo0(0x1F);
    k::write_c0_entrylo1(0x1F);
    k::tlb_write_indexed();
  });
  env.run_on(1, [] {
    k::cpu_data[1].tlbsize = 0;
    k::write_c0_wired(0);
    k::brcm_tlb_init();
    EXPECT_EQ(k::cpu_data[1].tlbsize, 32u);
    EXPECT_EQ(k::read_c0_wired(), 2u + 2 * k::KMAP_DEPTH);  // its random writes pass the shared wired entries by
    EXPECT_EQ(read_entry(0).hi, 0xC0000000u);
    EXPECT_EQ(read_entry(7).hi, 0x00400000u);
    EXPECT_EQ(read_entry(7).lo0, 0x1Fu);
  });
}

// Window tests leave the window empty, as the next test on the process's kernel expects.
class Coherent : public ::testing::Test {
 protected:
  KernelEnv env;
  void SetUp() override {
    env.run([] { ASSERT_EQ(k::consistent_init(), 0); });
  }
};

k::pte_t* slot_of(std::uint32_t va) { return k::pte_offset_kernel(k::pgd_offset_k(va), va); }

TEST_F(Coherent, FirstFitInTheWindow) {
  env.run([] {
    void* a = nullptr;
    void* b = nullptr;
    void* c = nullptr;
    ASSERT_EQ(k::brcm_map_coherent(nullptr, 0x01000000, 0x2000, &a, k::GFP_KERNEL), 0);
    ASSERT_EQ(k::brcm_map_coherent(nullptr, 0x01100000, 0x2000, &b, k::GFP_KERNEL), 0);
    EXPECT_EQ(a, reinterpret_cast<void*>(0xDF400000u));
    EXPECT_EQ(b, reinterpret_cast<void*>(0xDF402000u));
    EXPECT_EQ(k::brcm_unmap_coherent(a), 0x01000000u);
    ASSERT_EQ(k::brcm_map_coherent(nullptr, 0x01200000, 0x1000, &c, k::GFP_KERNEL), 0);
    EXPECT_EQ(c, reinterpret_cast<void*>(0xDF400000u));
    // The remaining gap of one page takes a page; two pages go after the last region.
    void* d = nullptr;
    void* e = nullptr;
    ASSERT_EQ(k::brcm_map_coherent(nullptr, 0x01300000, 0x2000, &d, k::GFP_KERNEL), 0);
    EXPECT_EQ(d, reinterpret_cast<void*>(0xDF404000u));
    ASSERT_EQ(k::brcm_map_coherent(nullptr, 0x01400000, 0x1000, &e, k::GFP_KERNEL), 0);
    EXPECT_EQ(e, reinterpret_cast<void*>(0xDF401000u));
    // 8 MB never fits, with regions or without.
    void* big = reinterpret_cast<void*>(1);
    EXPECT_EQ(k::brcm_map_coherent(nullptr, 0x02000000, 8u << 20, &big, k::GFP_KERNEL), -k::EINVAL);
    EXPECT_EQ(big, reinterpret_cast<void*>(1));
    for (void* v : {b, c, d, e}) EXPECT_NE(k::brcm_unmap_coherent(v), 0u);
    EXPECT_EQ(k::brcm_map_coherent(nullptr, 0x02000000, 8u << 20, &big, k::GFP_KERNEL), -k::EINVAL);
    // Nothing at all is not a mapping.
    EXPECT_EQ(k::brcm_map_coherent(nullptr, 0x02000000, 0, &big, k::GFP_KERNEL), -k::EINVAL);
  });
}

TEST_F(Coherent, TheWholeWindowAndNoMore) {
  env.run([] {
    void* all = nullptr;
    void* more = nullptr;
    ASSERT_EQ(k::brcm_map_coherent(nullptr, 0x01000000, 4u << 20, &all, k::GFP_KERNEL), 0);
    EXPECT_EQ(all, reinterpret_cast<void*>(0xDF400000u));
    EXPECT_EQ(k::brcm_map_coherent(nullptr, 0x02000000, 0x1000, &more, k::GFP_KERNEL), -k::EINVAL);
    EXPECT_EQ(k::brcm_unmap_coherent(all), 0x01000000u);
    // A size that is not whole pages takes whole pages.
    void* odd = nullptr;
    void* next = nullptr;
    ASSERT_EQ(k::brcm_map_coherent(nullptr, 0x01000000, 0x1801, &odd, k::GFP_KERNEL), 0);
    ASSERT_EQ(k::brcm_map_coherent(nullptr, 0x02000000, 0x1000, &next, k::GFP_KERNEL), 0);
    EXPECT_EQ(next, reinterpret_cast<void*>(0xDF402000u));
    EXPECT_EQ(k::brcm_unmap_coherent(odd), 0x01000000u);
    EXPECT_EQ(k::brcm_unmap_coherent(next), 0x02000000u);
  });
}

TEST_F(Coherent, EntriesAndTheUncachedView) {
  env.run([] {
    void* v = nullptr;
    ASSERT_EQ(k::brcm_map_coherent(nullptr, 0x01234000, 0x2000, &v, k::GFP_KERNEL), 0);
    auto va = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(v));
    EXPECT_EQ(slot_of(va)->pte, 0x012345CFu);
    EXPECT_EQ(slot_of(va + 0x1000)->pte, 0x012355CFu);
    // The view and the linear mapping show the same RAM.
    auto* view = static_cast<volatile std::uint32_t*>(v);
    auto* linear = reinterpret_cast<volatile std::uint32_t*>(0x81234000u);
    view[0] = 0x600DF00Du;
    EXPECT_EQ(linear[0], 0x600DF00Du);
    linear[1024 + 5] = 0x12345678u;
    EXPECT_EQ(view[1024 + 5], 0x12345678u);

    // A TLB entry loaded from the table goes with the mapping (the first one above the
    // wired entries; the flush needs the TLB's size, as start-up has probed it).
    k::cpu_probe();
    k::write_c0_index(k::read_c0_wired());
    k::write_c0_pagemask(0);
    k::write_c0_entryhi(va);
    k::write_c0_entrylo0(k::pte_to_entrylo(slot_of(va)->pte));
    k::write_c0_entrylo1(k::pte_to_entrylo(slot_of(va + 0x1000)->pte));
    k::tlb_write_indexed();
    std::uint32_t phys = 0;
    EXPECT_TRUE(hw_translate(va + 0x1008, true, &phys));  // what the processor makes of it
    EXPECT_EQ(phys, 0x01235008u);
    EXPECT_EQ(k::brcm_unmap_coherent(v), 0x01234000u);
    k::write_c0_entryhi(va);
    k::tlb_probe();
    EXPECT_NE(k::read_c0_index() & 0x80000000u, 0u);
    // Each slot was cleared while its partner was global: only the global bits remain.
    EXPECT_EQ(slot_of(va)->pte, k::_PAGE_GLOBAL);
    EXPECT_EQ(slot_of(va + 0x1000)->pte, k::_PAGE_GLOBAL);

    // One page of a fresh pair: its partner slot turns global, and clearing leaves both
    // global.
    slot_of(va)->pte = 0;
    slot_of(va + 0x1000)->pte = 0;
    ASSERT_EQ(k::brcm_map_coherent(nullptr, 0x01236000, 0x1000, &v, k::GFP_KERNEL), 0);
    ASSERT_EQ(v, reinterpret_cast<void*>(va));
    EXPECT_EQ(slot_of(va)->pte, 0x012365CFu);
    EXPECT_EQ(slot_of(va + 0x1000)->pte, k::_PAGE_GLOBAL);
    EXPECT_EQ(k::brcm_unmap_coherent(v), 0x01236000u);
    EXPECT_EQ(slot_of(va)->pte, k::_PAGE_GLOBAL);
    EXPECT_EQ(slot_of(va + 0x1000)->pte, k::_PAGE_GLOBAL);
  });
}

TEST_F(Coherent, UnmappingWhatIsNoMappingStart) {
  env.run([] {
    LogCapture log;
    void* v = nullptr;
    ASSERT_EQ(k::brcm_map_coherent(nullptr, 0x01000000, 0x2000, &v, k::GFP_KERNEL), 0);
    EXPECT_EQ(k::brcm_unmap_coherent(static_cast<char*>(v) + 4), 0u);
    EXPECT_EQ(k::brcm_unmap_coherent(static_cast<char*>(v) + 0x1000), 0u);
    EXPECT_EQ(log.text(),
              "brcm_unmap_coherent: invalid VA df400004\n"
              "brcm_unmap_coherent: invalid VA df401000\n");
    EXPECT_EQ(k::brcm_unmap_coherent(v), 0x01000000u);
    log.clear();
    EXPECT_EQ(k::brcm_unmap_coherent(v), 0u);  // already gone
    EXPECT_EQ(log.text(), "brcm_unmap_coherent: invalid VA df400000\n");
  });
}

TEST_F(Coherent, BothProcessorsMapAndUnmapAtOnce) {
  static std::uint32_t overlaps[2];
  auto worker = [](unsigned cpu) {
    return [cpu] {
      for (unsigned i = 0; i < 300; i++) {
        void* v = nullptr;
        std::uint32_t phys = 0x01000000u + cpu * 0x100000u + (i % 16) * 0x2000u;
        if (k::brcm_map_coherent(nullptr, phys, 0x2000, &v, k::GFP_KERNEL) != 0) {
          overlaps[cpu]++;
          continue;
        }
        auto* w = static_cast<volatile std::uint32_t*>(v);
        w[0] = 0xC0DE0000u | (cpu << 12) | i;
        w[1024] = ~w[0];
        k::cpu_relax();
        if (w[0] != (0xC0DE0000u | (cpu << 12) | i) || w[1024] != ~w[0]) overlaps[cpu]++;
        if (k::brcm_unmap_coherent(v) != phys) overlaps[cpu]++;
      }
    };
  };
  // Unmapping shoots the window's entries down on both processors.
  env.run(krevo_test::smp_board_setup);
  krevo_test::run_both_serving(env, worker(0), worker(1));
  env.run(krevo_test::smp_board_teardown);
  EXPECT_EQ(overlaps[0], 0u);
  EXPECT_EQ(overlaps[1], 0u);
}

TEST(WindowsDeathTest, MirrorsOnlyTheMappedWindows) {
  krevo_test::set_death_test_style();
  // The mirror is no way into RAM windows, the host area or the image.
  for (std::uint32_t va : {0x80000000u, 0xCFFFF000u, 0xDF800000u, 0xDF400800u}) {
    static std::uint32_t where;
    where = va;
    EXPECT_DEATH(
        {
          KernelEnv env;
          env.run([] { hw_map_window(where, 0x01000000u); });
        },
        "is no page of the kernel's mapped windows");
  }
}

TEST(Wraparound, FullSizedRamPasses) {
  for (unsigned mb : {128u, 512u, 1024u}) {
    KernelEnv env(board_of(mb));
    static unsigned size;
    size = mb;
    env.run([] {
      k::brcm_dram0_size_mb = size;
      k::write_c0_wired(3);
      std::uint32_t probe = (size << 19) + (size >= 512 ? 0x10000000u : 0);
      auto* word = reinterpret_cast<volatile std::uint32_t*>(probe + 0x80000000u);
      *word = 0xA5A5F00Du;
      k::brcm_wraparound_check();
      EXPECT_EQ(*word, 0xA5A5F00Du) << size;
      // The temporary entry is gone again: an invalid, global, never-matching entry.
      TlbRegs e = read_entry(3);
      EXPECT_EQ(e.hi, 0x80000000u + 3 * 0x2000) << size;
      EXPECT_EQ(e.lo0, 1u);
      EXPECT_EQ(e.lo1, 1u);
      EXPECT_EQ(k::read_c0_wired(), 3u);
    });
  }
}

// Kernel log lines to stderr, where a death test looks for them.
krevo::console stderr_console{};
void to_stderr(krevo::console*, const char* s, unsigned n) { std::fwrite(s, 1, n, stderr); }

TEST(WraparoundDeathTest, AliasedRamStopsTheSystem) {
  krevo_test::set_death_test_style();
  EXPECT_EXIT(
      {
        KernelEnv env;
        env.exit_on_kernel_stop();
        env.run([] {
          std::snprintf(stderr_console.name, sizeof(stderr_console.name), "stderr");
          stderr_console.write = to_stderr;
          stderr_console.flags = k::CON_ENABLED;
          k::register_console(&stderr_console);
          // Both pages of the test onto one frame: the probe's write shows at the base.
          k::__brcm_wraparound_check(0x01000000, 0x01000000, 0);
        });
      },
      ::testing::ExitedWithCode(1), "DRAM0 wraparound detected at 0x1000000");
}

}  // namespace
