// Cache maintenance: the probe of the primary caches, the protection table and the
// cacheability option, the whole-cache and range routines with their thresholds, the
// second thread's geometry, the cacheflush system call, the read-ahead cache and the
// page rules, checked against the cache operations the processor recorded.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cache_env.h"
#include "log_capture.h"
#include "user_pages.h"
#include "sim/chip.h"
#include <krevo/mm.h>
#include <krevo/page-flags.h>
#include <krevo/rwsem.h>
#include "asm/brcmstb_memory.h"
#include "asm/mipsregs.h"
#include "asm/page.h"
#include "asm/pgtable.h"
#include "asm/traps.h"
#include "asm/uaccess.h"
#include "asm/unistd_nr.h"

namespace k = krevo;
using cachetest::count;
using cachetest::init_caches;
using cachetest::kReadAhead;
using cachetest::lines;
using cachetest::logged;
using cachetest::Ops;
using krevo_test::KernelEnv;

namespace {

constexpr std::uint32_t BUF = 0x80400000u;  // a kernel range in low RAM

// The whole-cache index operations of one cache: every line of every way.
Ops blast(unsigned op, std::uint32_t waysize, unsigned ways, unsigned cpu) {
  Ops ops;
  for (unsigned w = 0; w < ways; w++)
    for (std::uint32_t a = 0; a < waysize; a += 64) ops.push_back({cpu, op, 0x80000000u + w * waysize + a});
  return ops;
}

TEST(CacheProbe, GeometryAliasesColourMaskAndReport) {
  KernelEnv env;
  env.run([] {
    LogCapture log;
    init_caches();
    const k::cpu_data_entry& c = k::boot_cpu_data();
    EXPECT_EQ(k::icache_size, 64u * 1024);
    EXPECT_EQ(k::dcache_size, 32u * 1024);
    EXPECT_EQ(k::scache_size, 0u);
    EXPECT_EQ(c.dcache.linesz, 64);
    EXPECT_EQ(c.dcache.ways, 2);
    EXPECT_EQ(c.dcache.sets, 256);
    EXPECT_EQ(c.dcache.waysize, 16u * 1024);
    EXPECT_EQ(c.dcache.waybit, 14);
    EXPECT_EQ(c.dcache.flags, k::MIPS_CACHE_ALIASES);
    EXPECT_EQ(c.icache.ways, 4);
    EXPECT_EQ(c.icache.waybit, 14);
    EXPECT_EQ(c.icache.flags, 0u);
    EXPECT_EQ(k::shm_align_mask, 0x3FFFul);
    EXPECT_TRUE(c.options & k::MIPS_CPU_PREFETCH);
    EXPECT_NE(log.text().find("Primary instruction cache 64kB, VIPT, 4-way, linesize 64 bytes.\n"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("Primary data cache 32kB, VIPT, 2-way, cache aliases, linesize 64 bytes\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(k::board_cache_error_setup, &k::r4k_cache_error_setup);
  });
}

TEST(CacheProbe, ProtectionMapCarriesTheFirmwareAttribute) {
  KernelEnv env;
  env.run([] {
    init_caches();
    const unsigned long bits[16] = {0x31, 0x11, 0x31, 0x11, 0x01, 0x01, 0x01, 0x01,
                                    0x31, 0x11, 0x33, 0x13, 0x01, 0x01, 0x03, 0x03};
    EXPECT_EQ(k::_page_cachable_default, 3ul << 9);  // the firmware left K0 = 3
    for (unsigned i = 0; i < 16; i++) EXPECT_EQ(k::protection_map[i], (3ul << 9) | bits[i]) << i;
  });
}

// cca=N: 8 or more keeps the firmware's attribute, a number below selects it for every
// mapping and the kernel segment, and a value that is no number selects 0.
TEST(CacheProbe, CcaOption) {
  struct Case {
    const char* value;
    unsigned attr;
  } cases[] = {{"9", 3}, {"3", 3}, {"2", 2}, {"x", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    KernelEnv env;
    env.run([&] {
      k::cca = -1;
      char buf[8];
      std::snprintf(buf, sizeof buf, "%s", c.value);
      EXPECT_EQ(k::cca_setup(buf), 0);
      init_caches();
      EXPECT_EQ(k::_page_cachable_default, static_cast<unsigned long>(c.attr) << 9);
      EXPECT_EQ(k::read_c0_config() & 7u, c.attr);
      EXPECT_EQ(k::protection_map[1], (static_cast<unsigned long>(c.attr) << 9) | 0x11);
      k::cca = -1;
    });
  }
}

// Blast D is Index_Writeback_Inv_D on every line of both 16 KB ways, blast I
// Index_Invalidate_I on all four ways; the second thread blasts with the geometry its
// start-up copied, and without the copy its blasts do nothing.
TEST(CacheBlast, WholeCachesOnBothThreads) {
  KernelEnv env;
  env.run([&] {
    init_caches();
    Ops ops = logged(env, [] { k::__flush_cache_all(); });
    Ops want = blast(k::Index_Writeback_Inv_D, 16384, 2, 0);
    Ops i = blast(k::Index_Invalidate_I, 16384, 4, 0);
    want.insert(want.end(), i.begin(), i.end());
    EXPECT_EQ(ops, want);
  });
  env.run_on(1, [&] {
    k::cpu_probe();
    k::current_cpu_data().icache = {};
    k::current_cpu_data().dcache = {};
    EXPECT_TRUE(logged(env, [] { k::r4k_blast_dcache(); }).empty());
    k::brcm_tlb_init();  // the second thread's start-up
    EXPECT_EQ(k::current_cpu_data().dcache.waysize, 16384u);
    EXPECT_EQ(logged(env, [] { k::r4k_blast_dcache(); }), blast(k::Index_Writeback_Inv_D, 16384, 2, 1));
    EXPECT_EQ(logged(env, [] { k::r4k_blast_icache(); }), blast(k::Index_Invalidate_I, 16384, 4, 1));
  });
}

// The data side blasts at >= the data cache's size, the instruction side at > its own.
TEST(CacheRange, InstructionRangeThresholds) {
  KernelEnv env;
  env.run([&] {
    init_caches();
    struct Case {
      std::uint32_t size;
      bool d_blast, i_blast;
    } cases[] = {
        {32 * 1024 - 1, false, false}, {32 * 1024, true, false}, {64 * 1024, true, false},
        {64 * 1024 + 1, true, true},   {100, false, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.size);
      std::uint32_t start = BUF + 8;
      auto n = count(logged(env, [&] { k::flush_icache_range(start, start + c.size); }));
      unsigned nlines = (((start + c.size - 1) & ~63u) - (start & ~63u)) / 64 + 1;
      EXPECT_EQ(n[k::Index_Writeback_Inv_D], c.d_blast ? 512u : 0u);
      EXPECT_EQ(n[k::Hit_Writeback_Inv_D], c.d_blast ? 0u : nlines);
      EXPECT_EQ(n[k::Index_Invalidate_I], c.i_blast ? 1024u : 0u);
      EXPECT_EQ(n[k::Hit_Invalidate_I], c.i_blast ? 0u : nlines);
    }
    // A range line by line, in order: data then instructions.
    Ops want = lines(k::Hit_Writeback_Inv_D, BUF + 0x30, BUF + 0x81);
    Ops i = lines(k::Hit_Invalidate_I, BUF + 0x30, BUF + 0x81);
    want.insert(want.end(), i.begin(), i.end());
    EXPECT_EQ(logged(env, [] { k::local_flush_icache_range(BUF + 0x30, BUF + 0x81); }), want);
    EXPECT_TRUE(logged(env, [] { k::flush_icache_range(BUF, BUF); }).empty());
  });
}

// Code written natively is seen by the processor after the instruction-range hook.
TEST(CacheRange, NativeCodeStoresAreSeenAfterTheHook) {
  KernelEnv env;
  env.run([&] {
    init_caches();
    auto* code = static_cast<volatile std::uint32_t*>(k::page_address(k::alloc_page(k::GFP_KERNEL)));
    std::uint32_t at = static_cast<std::uint32_t>(reinterpret_cast<uintptr_t>(code));
    code[0] = 0x03E00008u;  // jr ra
    code[1] = 0x24020001u;  // li v0, 1
    k::flush_icache_range(at, at + 8);
    EXPECT_EQ(hw_call_mips(at, 0, 0, 0, 0), 1u);
    code[1] = 0x24020002u;  // li v0, 2
    k::flush_icache_range(at, at + 8);
    EXPECT_EQ(hw_call_mips(at, 0, 0, 0, 0), 2u);
    k::free_pages(at, 0);
  });
}

// Interpreted cache instructions are recorded like native ones.
TEST(CacheLog, InterpretedCacheInstructions) {
  KernelEnv env;
  env.run([&] {
    auto* code = static_cast<volatile std::uint32_t*>(k::page_address(k::alloc_page(k::GFP_KERNEL)));
    std::uint32_t at = static_cast<std::uint32_t>(reinterpret_cast<uintptr_t>(code));
    code[0] = 0xBC950040u;  // cache Hit_Writeback_Inv_D, 64(a0)
    code[1] = 0xBC810000u;  // cache Index_Writeback_Inv_D, 0(a0)
    code[2] = 0x03E00008u;  // jr ra
    code[3] = 0;
    hw_icache_invalidate(at, 16);
    EXPECT_EQ(logged(env, [&] { (void)hw_call_mips(at, BUF, 0, 0, 0); }),
              (Ops{{0, k::Hit_Writeback_Inv_D, BUF + 64}, {0, k::Index_Writeback_Inv_D, BUF}}));
    k::free_pages(at, 0);
  });
}

TEST(CacheDma, HooksByDirectionAndSize) {
  KernelEnv env;
  env.run([&] {
    init_caches();
    EXPECT_EQ(logged(env, [] { k::_dma_cache_inv(BUF + 4, 196); }), lines(k::Hit_Invalidate_D, BUF + 4, BUF + 200));
    EXPECT_EQ(logged(env, [] { k::_dma_cache_wback(BUF, 128); }), lines(k::Hit_Writeback_Inv_D, BUF, BUF + 128));
    // At the data cache's size, also the invalidate-only hook writes everything back.
    EXPECT_EQ(count(logged(env, [] { k::_dma_cache_inv(BUF, 32 * 1024); }))[k::Index_Writeback_Inv_D], 512u);
    EXPECT_EQ(count(logged(env, [] { k::_dma_cache_wback_inv(BUF, 32 * 1024 - 1); }))[k::Hit_Writeback_Inv_D],
              512u);
  });
}

TEST(CacheReadAhead, InvalidationWritesTheCoreBitOnce) {
  KernelEnv env;
  env.run([&] {
    init_caches();
    Ops ops = logged(env, [] { k::brcm_inv_prefetch(0x1234, 99); });
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].op, kReadAhead);
    EXPECT_EQ(ops[0].cpu, 0u);
    k::brcm_cache_info info{};
    k::brcm_get_cache_info(&info);
    EXPECT_EQ(info.max_writeback, 64u);
    EXPECT_EQ(info.max_writethrough, 256u);
    EXPECT_EQ(info.prefetch_enabled, 1u);
  });
}

// --- cacheflush -------------------------------------------------------------------------------

// A user address space whose page table maps `present` pages from kBase (the rest of the
// table is empty), the current task's while it lives.
struct UserSpace {
  static constexpr std::uint32_t kBase = 0x00400000u;
  k::mm_struct mm{};
  k::pgd_t* pgd = nullptr;
  k::pte_t* table = nullptr;
  k::mm_struct* saved = nullptr;
  k::vm_area_struct area{};

  explicit UserSpace(std::vector<bool> present) {
    pgd = reinterpret_cast<k::pgd_t*>(k::__get_free_pages(k::GFP_KERNEL, 0));
    table = reinterpret_cast<k::pte_t*>(k::__get_free_pages(k::GFP_KERNEL | k::__GFP_ZERO, 0));
    for (unsigned i = 0; i < k::PTRS_PER_PGD; i++) pgd[i].table = k::invalid_pte_table;
    pgd[kBase >> k::PGDIR_SHIFT].table = table;
    for (unsigned i = 0; i < present.size(); i++)
      if (present[i]) table[((kBase >> 12) & 1023) + i].pte = ((0x6000u + i) << 12) | 0x8F;
    mm.pgd = pgd;
    k::init_rwsem(&mm.mmap_sem);
    // One area over the pages, for the lookups that go by areas.
    area.owner = &mm;
    area.start = kBase;
    area.end = kBase + static_cast<std::uint32_t>(present.size()) * 4096;
    area.flags = k::VM_READ | k::VM_WRITE | k::VM_EXEC | k::VM_MAYREAD | k::VM_MAYWRITE | k::VM_MAYEXEC;
    INIT_LIST_HEAD(&area.anon_chains);
    if (!present.empty()) EXPECT_EQ(k::insert_vm_struct(&mm, &area), 0);
    saved = current->mm;
    current->mm = &mm;
  }
  ~UserSpace() {
    current->mm = saved;
    k::free_pages(reinterpret_cast<unsigned long>(table), 0);
    k::free_pages(reinterpret_cast<unsigned long>(pgd), 0);
  }
};

long cacheflush(std::uint32_t addr, std::uint32_t bytes, unsigned cache) {
  k::set_fs(k::USER_DS);
  long r = k::sys_cacheflush(addr, bytes, cache);
  k::set_fs(k::KERNEL_DS);
  return r;
}

TEST(CacheFlushCall, ArgumentsAndDataWalk) {
  KernelEnv env;
  using krevo_test::Page;
  krevo_test::UserPages pages(env, {Page::Mapped, Page::Mapped, Page::Hole, Page::Mapped});
  pages.run_with_user_limit([&] {
    init_caches();
    constexpr std::uint32_t B = UserSpace::kBase;
    static_assert(B == krevo_test::UserPages::kBase);
    UserSpace us({true, true, false, true});
    long r = 1;
    // Nothing to do: no operation at all, even for the read-ahead cache.
    EXPECT_TRUE(logged(env, [&] { r = cacheflush(B, 0, k::RACACHE); }).empty());
    EXPECT_EQ(r, 0);
    // A range that reaches kernel space.
    EXPECT_TRUE(logged(env, [&] { r = cacheflush(0x7FFFFF00u, 0x200, k::DCACHE); }).empty());
    EXPECT_EQ(r, -14);
    EXPECT_EQ(cacheflush(0x80000000u, 4, k::DCACHE), -14);
    EXPECT_EQ(cacheflush(B, 0x80000000u, k::DCACHE), -14);
    // The read-ahead cache alone.
    EXPECT_EQ(count(logged(env, [&] { r = cacheflush(B, 4, k::RACACHE); })), (std::map<unsigned, unsigned>{{kReadAhead, 1}}));
    // Data: the pages of the range, then the read-ahead cache when asked.
    Ops want = lines(k::Hit_Writeback_Inv_D, B, B + 0x2000);
    want.push_back({0, kReadAhead, 0});
    EXPECT_EQ(logged(env, [&] { r = cacheflush(B + 0x10, 0x1100, k::DCACHE | k::RACACHE); }), want);
    EXPECT_EQ(r, 0);
    // A page that is not present ends the walk with -14.
    EXPECT_EQ(count(logged(env, [&] { r = cacheflush(B + 0x1000, 0x1800, k::DCACHE | k::RACACHE); })),
              (std::map<unsigned, unsigned>{{k::Hit_Writeback_Inv_D, 64}}));
    EXPECT_EQ(r, -14);
    // The data cache's size blasts without walking; one byte less walks (and meets the hole).
    EXPECT_EQ(count(logged(env, [&] { r = cacheflush(B + 0x1000, 32 * 1024, k::DCACHE); })),
              (std::map<unsigned, unsigned>{{k::Index_Writeback_Inv_D, 512}}));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(cacheflush(B + 0x1000, 32 * 1024 - 1, k::DCACHE), -14);
    // Neither cache named: nothing but the barrier.
    EXPECT_TRUE(logged(env, [&] { r = cacheflush(B, 4, 0x40); }).empty());
    EXPECT_EQ(r, 0);
  });
}

// The instruction path (cache 1 or 3) goes over user lines with skip-on-fault fix-ups:
// unmapped lines are skipped without error and the data walk is not made.
TEST(CacheFlushCall, InstructionPathSkipsUnmappedUserLines) {
  KernelEnv env;
  krevo_test::UserPages pages(env, {krevo_test::Page::Mapped, krevo_test::Page::Hole});
  pages.run_with_user_limit([&] {
    init_caches();
    constexpr std::uint32_t B = krevo_test::UserPages::kBase;
    for (unsigned cache : {k::ICACHE, k::BCACHE}) {
      SCOPED_TRACE(cache);
      long r = 1;
      Ops ops = logged(env, [&] { r = k::sys_cacheflush(B + 0xF00, 0x200, cache); });
      EXPECT_EQ(r, 0);
      Ops want = lines(k::Hit_Writeback_Inv_D, B + 0xF00, B + 0x1000);
      Ops i = lines(k::Hit_Invalidate_I, B + 0xF00, B + 0x1000);
      want.insert(want.end(), i.begin(), i.end());
      EXPECT_EQ(ops, want);
    }
    EXPECT_EQ(krevo_test::g_faults.unresolved, 0);
    EXPECT_GE(krevo_test::g_faults.faults, 8);
  });
}

// The address-space routines skip an address space that has no identifier on any
// processor; a page of the running address space is flushed at its user address, one
// of another through the kernel's address of its frame.
TEST(CacheAddressSpaces, IdentifiersAreasAndPages) {
  KernelEnv env;
  using krevo_test::Page;
  krevo_test::UserPages pages(env, {Page::Mapped, Page::Mapped});
  pages.run_with_user_limit([&] {
    init_caches();
    constexpr std::uint32_t B = UserSpace::kBase;
    k::mm_struct other{};
    k::vm_area_struct vma{.start = B, .end = B + 0x2000, .owner = &other, .flags = k::VM_READ | k::VM_EXEC};
    EXPECT_TRUE(logged(env, [&] { k::flush_cache_mm(&other); }).empty());
    EXPECT_TRUE(logged(env, [&] { k::flush_cache_range(&vma, B, B + 0x1000); }).empty());
    k::cpu_context(1, &other) = 0x105;
    EXPECT_EQ(count(logged(env, [&] { k::flush_cache_mm(&other); })), (std::map<unsigned, unsigned>{{k::Index_Writeback_Inv_D, 512}}));
    EXPECT_EQ(count(logged(env, [&] { k::flush_cache_range(&vma, B, B + 0x1000); })),
              (std::map<unsigned, unsigned>{{k::Index_Writeback_Inv_D, 512}, {k::Index_Invalidate_I, 1024}}));
    vma.flags = k::VM_READ;
    EXPECT_EQ(count(logged(env, [&] { k::flush_cache_range(&vma, B, B + 0x1000); })),
              (std::map<unsigned, unsigned>{{k::Index_Writeback_Inv_D, 512}}));

    // Another address space's page: through the frame's linear address (not present in
    // that space's tables: nothing).
    k::page* pg = k::alloc_page(k::GFP_KERNEL);
    std::uint32_t kaddr = static_cast<std::uint32_t>(reinterpret_cast<uintptr_t>(k::page_address(pg)));
    EXPECT_TRUE(logged(env, [&] { k::flush_cache_page(&vma, B + 0x10, k::page_to_pfn(pg)); }).empty());
    {
      UserSpace us({true});
      k::mm_struct* mine = current->mm;
      other.pgd = us.pgd;  // the same tables, in an address space that is not running
      vma.flags = k::VM_READ | k::VM_EXEC;
      Ops want = lines(k::Hit_Writeback_Inv_D, kaddr, kaddr + 4096);
      Ops i = lines(k::Hit_Invalidate_I, kaddr, kaddr + 4096);
      want.insert(want.end(), i.begin(), i.end());
      EXPECT_EQ(logged(env, [&] { k::flush_cache_page(&vma, B + 0x10, k::page_to_pfn(pg)); }), want);
      // The running address space's page: at its user address.
      k::cpu_context(0, mine) = 0x101;
      k::vm_area_struct own{.start = B, .end = B + 0x2000, .owner = mine, .flags = k::VM_READ};
      EXPECT_EQ(logged(env, [&] { k::flush_cache_page(&own, B + 0x10, k::page_to_pfn(pg)); }),
                lines(k::Hit_Writeback_Inv_D, B, B + 4096));
      other.pgd = nullptr;
    }
    k::__free_page(pg);
  });
}

// The signal trampoline: one data line and one instruction line at the user address,
// for an address space with an identifier; nothing for an unmapped address.
TEST(CacheAddressSpaces, SignalTrampolineLine) {
  KernelEnv env;
  using krevo_test::Page;
  krevo_test::UserPages pages(env, {Page::Mapped, Page::Hole});
  pages.run_with_user_limit([&] {
    init_caches();
    constexpr std::uint32_t B = UserSpace::kBase;
    UserSpace us({true});
    // Pinning the page writes its kernel view back first.
    const std::uint32_t kview = 0x80000000u + (0x6000u << 12);
    Ops pin = lines(k::Hit_Writeback_Inv_D, kview, kview + 4096);
    EXPECT_EQ(logged(env, [&] { k::flush_cache_sigtramp(B + 0x44); }), pin);  // no identifier yet
    k::cpu_context(0, current->mm) = 0x101;
    Ops want = pin;
    want.push_back({0, k::Hit_Writeback_Inv_D, B + 0x40});
    want.push_back({0, k::Hit_Invalidate_I, B + 0x40});
    EXPECT_EQ(logged(env, [&] { k::flush_cache_sigtramp(B + 0x44); }), want);
    EXPECT_TRUE(logged(env, [&] { k::flush_cache_sigtramp(B + 0x1044); }).empty());
    EXPECT_EQ(krevo_test::g_faults.unresolved, 0);
  });
}

// --- page rules ---------------------------------------------------------------------------------

TEST(CachePages, UpdateCacheFlushesOnlyDirtyPagesThatNeedIt) {
  KernelEnv env;
  env.run([&] {
    init_caches();
    k::page* pg = k::alloc_page(k::GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    std::uint32_t kaddr = static_cast<std::uint32_t>(reinterpret_cast<uintptr_t>(k::page_address(pg)));
    std::uint32_t pte = (k::page_to_pfn(pg) << 12) | 0x8F;
    std::uint32_t same = kaddr & 0x3FFF, other = same ^ 0x1000;
    struct Case {
      bool dirty, noexec;
      std::uint32_t uaddr;
      bool flushed;
    } cases[] = {
        {false, false, other, false}, {true, true, same, false},  {true, true, other, true},
        {true, false, same, true},    {true, true, same + 0x4000, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.dirty << c.noexec << std::hex << c.uaddr);
      if (c.dirty) k::SetPageDcacheDirty(pg);
      Ops ops = logged(env, [&] { k::__update_cache(c.uaddr, pte | (c.noexec ? k::_PAGE_NO_EXEC : 0)); });
      EXPECT_EQ(ops, c.flushed ? lines(k::Hit_Writeback_Inv_D, kaddr, kaddr + 4096) : Ops{});
      EXPECT_FALSE(k::Page_dcache_dirty(pg));
    }
    // A frame with no page record.
    EXPECT_TRUE(logged(env, [] { k::__update_cache(0x1000, 0xFFFFF000u | 0x8F); }).empty());
    k::__free_page(pg);
  });
}

TEST(CachePages, AnonAndPageCachePages) {
  KernelEnv env;
  env.run([&] {
    init_caches();
    k::page* pg = k::alloc_page(k::GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    std::uint32_t kaddr = static_cast<std::uint32_t>(reinterpret_cast<uintptr_t>(k::page_address(pg)));
    Ops page_lines = lines(k::Hit_Writeback_Inv_D, kaddr, kaddr + 4096);
    // Same colour: nothing; another colour of an unmapped page (map count -1 stored):
    // through the linear address.
    EXPECT_EQ(k::page_mapcount(pg), 0);
    EXPECT_TRUE(logged(env, [&] { k::__flush_anon_page(pg, (kaddr & 0x3FFF) | 0x10000); }).empty());
    EXPECT_EQ(logged(env, [&] { k::__flush_anon_page(pg, ((kaddr ^ 0x2000) & 0x3FFF) | 0x10000); }),
              page_lines);
    // A page without a file mapping is written back at once.
    EXPECT_EQ(logged(env, [&] { k::flush_dcache_page(pg); }), page_lines);
    EXPECT_FALSE(k::Page_dcache_dirty(pg));
    k::__free_page(pg);
  });
}

}  // namespace
