// Coloured kernel mappings on both threads of the shared TLB, the copies of user pages
// through them, and the zero page.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "sim/cache_log.h"
#include "host_errno_off.h"
#include "asm/bootinfo.h"
#include "asm/brcmstb_memory.h"
#include "asm/cacheflush.h"
#include "asm/cpu-info.h"
#include "asm/hosted.h"
#include "asm/kmap_coherent.h"
#include "asm/mipsregs.h"
#include "asm/page.h"
#include "asm/pgtable.h"
#include "asm/tlbflush.h"
#include <krevo/gfp.h>
#include <krevo/highmem.h>
#include <krevo/mm.h>
#include <krevo/page-flags.h>
#include <krevo/sched.h>
#include "krevo_test.h"

namespace k = krevo;
using krevo_test::KernelEnv;

namespace {

struct Entry {
  std::uint32_t hi, lo0, lo1;
};
Entry read_entry(unsigned i) {
  std::uint32_t old = k::read_c0_entryhi();
  k::write_c0_index(i);
  k::tlb_read();
  Entry e{k::read_c0_entryhi(), k::read_c0_entrylo0(), k::read_c0_entrylo1()};
  k::write_c0_entryhi(old);
  return e;
}

// The processor probe, the cache set-up and the boot processor's TLB start-up.
void start_up() {
  k::cpu_probe();
  k::cpu_cache_init();
  k::brcm_tlb_init();
}

// A page some process maps, filled with one byte.
k::page* mapped_page(unsigned char fill) {
  k::page* pg = k::alloc_page(k::GFP_KERNEL);
  std::memset(k::page_address(pg), fill, k::PAGE_SIZE);
  atomic_set(&pg->_mapcount, 0);
  return pg;
}
void release(k::page* pg) {
  k::page_mapcount_reset(pg);
  k::ClearPageDcacheDirty(pg);
  k::__free_page(pg);
}

std::uint32_t u32_of(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// Slots follow the user address's colour (32 KB apart: the same slot), nest last in first
// out on wired entries of this processor's block, and show the page to native and
// interpreted accesses alike.
KERNEL_TEST(KmapCoherent, SlotsByColourNestOnWiredEntries) {
  start_up();
  const unsigned base = k::kmap_wired_base;
  EXPECT_EQ(base, k::UPPERMEM_ENTRIES);
  EXPECT_EQ(k::read_c0_wired(), base + 2 * k::KMAP_DEPTH);
  EXPECT_EQ(k::tlb_shared_wired, base + 2 * k::KMAP_DEPTH);
  EXPECT_EQ(k::shm_align_mask, 0x3FFFul);

  k::page* a = mapped_page(0xA5);
  k::page* b = mapped_page(0x5A);
  int faults_off = current->pagefault_disabled;
  void* va = k::kmap_coherent(a, 0x00403000u);
  EXPECT_EQ(u32_of(va), 0xDF1F3000u);  // slot 3: colour 3
  EXPECT_EQ(current->pagefault_disabled, faults_off + 1);
  Entry e = read_entry(base);
  EXPECT_EQ(e.hi, 0xDF1F2000u);
  EXPECT_EQ(e.lo0, k::pte_to_entrylo(static_cast<std::uint32_t>(k::page_to_phys(a)) |
                                     static_cast<std::uint32_t>(k::_page_cachable_default) | 0x1CF));
  EXPECT_EQ(e.lo1, e.lo0);
  EXPECT_EQ(*static_cast<unsigned char*>(va), 0xA5);  // natively through the window
  std::uint32_t phys = 0;
  EXPECT_TRUE(hw_translate(u32_of(va), false, &phys));  // and through the TLB
  EXPECT_EQ(phys, k::page_to_phys(a));

  void* vb = k::kmap_coherent(b, 0x00409000u);  // colour 1
  EXPECT_EQ(u32_of(vb), 0xDF1F1000u);
  EXPECT_EQ(read_entry(base + 1).hi, 0xDF1F0000u);
  EXPECT_EQ(k::read_c0_wired(), base + 2 * k::KMAP_DEPTH);  // both below every thread's Wired
  static_cast<unsigned char*>(vb)[7] = 0x77;
  k::kunmap_coherent();
  EXPECT_EQ(static_cast<unsigned char*>(k::page_address(b))[7], 0x77);
  EXPECT_EQ(read_entry(base + 1).hi, k::unique_entryhi(base + 1));
  EXPECT_EQ(read_entry(base + 1).lo0, 0u);
  EXPECT_EQ(read_entry(base).hi, 0xDF1F2000u);  // the outer one stays
  k::kunmap_coherent();
  EXPECT_EQ(read_entry(base).hi, k::unique_entryhi(base));
  EXPECT_FALSE(hw_translate(0xDF1F3000u, false, &phys));
  EXPECT_EQ(current->pagefault_disabled, faults_off);

  // Two addresses 32 KB apart share a slot, whose address has their colour.
  EXPECT_EQ(u32_of(k::kmap_coherent(a, 0x00402000u)), 0xDF1F2000u);
  k::kunmap_coherent();
  EXPECT_EQ(u32_of(k::kmap_coherent(a, 0x0040A000u)), 0xDF1F2000u);
  k::kunmap_coherent();
  release(a);
  release(b);
}

// Both threads map different pages at one colour at the same time: each gets a slot and a
// wired entry of its own and sees its own page.
TEST(KmapCoherent, BothThreadsOneColourAtOnce) {
  KernelEnv env;
  k::page* pages[2] = {};
  env.run([&] {
    start_up();
    pages[0] = mapped_page(0x10);
    pages[1] = mapped_page(0x20);
  });
  env.run_on(1, [] {
    k::brcm_tlb_init();
    EXPECT_EQ(k::read_c0_wired(), k::tlb_shared_wired);
  });
  std::uint32_t where[2] = {};
  int wrong[2] = {};
  // Each round both map, both check while both hold their mapping, both unmap.
  std::atomic<unsigned> arrived{0};
  auto barrier = [&](unsigned generation) {
    arrived.fetch_add(1);
    while (arrived.load() < 2 * generation) k::cpu_relax();
  };
  auto both = [&](unsigned cpu) {
    return [&, cpu] {
      for (unsigned round = 0; round < 200; round++) {
        auto* p = static_cast<volatile unsigned char*>(k::kmap_coherent(pages[cpu], 0x00405000u));
        where[cpu] = u32_of(const_cast<unsigned char*>(p));
        barrier(2 * round + 1);  // both hold a mapping of colour 1
        for (unsigned i = 0; i < k::PAGE_SIZE; i += 256)
          if (p[i] != 0x10 * (cpu + 1)) wrong[cpu]++;
        std::uint32_t phys = 0;
        if (!hw_translate(where[cpu], false, &phys) || phys != k::page_to_phys(pages[cpu])) wrong[cpu]++;
        barrier(2 * round + 2);
        k::kunmap_coherent();
      }
    };
  };
  env.run_both(both(0), both(1));
  EXPECT_EQ(wrong[0], 0);
  EXPECT_EQ(wrong[1], 0);
  EXPECT_EQ(where[0], 0xDF1F1000u);
  EXPECT_EQ(where[1], 0xDF1F9000u);
  EXPECT_EQ(where[0] & 0x3000u, where[1] & 0x3000u);  // one colour
  env.run([&] {
    release(pages[0]);
    release(pages[1]);
  });
}

// Copy-on-write: from a mapped page through its colour (the generated copy on the
// interpreter), from a dirty or unmapped one through its linear address; the destination
// is always written back.
KERNEL_TEST(KmapCopies, CopyUserHighpage) {
  start_up();
  for (bool mapped : {true, false}) {
    k::page* from = mapped_page(0x3C);
    if (!mapped) k::page_mapcount_reset(from);
    static_cast<unsigned char*>(k::page_address(from))[4095] = 0xEE;
    k::page* to = k::alloc_page(k::GFP_KERNEL | k::__GFP_ZERO);
    env.board().cache_log().start();
    k::copy_user_highpage(to, from, 0x00407000u, nullptr);
    std::vector<sim::CacheOp> ops = env.board().cache_log().take();
    env.board().cache_log().stop();
    EXPECT_EQ(std::memcmp(k::page_address(to), k::page_address(from), k::PAGE_SIZE), 0) << mapped;
    std::uint32_t vto = u32_of(k::page_address(to));
    unsigned written_back = 0;
    for (const sim::CacheOp& o : ops)
      if (o.op == k::Hit_Writeback_Inv_D && o.addr >= vto && o.addr < vto + 4096) written_back++;
    EXPECT_EQ(written_back, 64u) << mapped;
    EXPECT_EQ(k::num_wired_entries(), k::tlb_shared_wired);
    EXPECT_EQ(read_entry(k::kmap_wired_base).hi, k::unique_entryhi(k::kmap_wired_base));
    release(from);
    release(to);
  }
}

// Another process's page: through the colour when mapped and clean, else through the
// linear address, leaving the page data-cache-dirty; only executable areas touch the
// instruction cache.
KERNEL_TEST(KmapCopies, CopyToAndFromUserPage) {
  start_up();
  // The area's space has an ASID and a present entry at the address.
  auto* dir = reinterpret_cast<k::pgd_t*>(k::__get_free_page(k::GFP_KERNEL));
  auto* table = reinterpret_cast<k::pte_t*>(k::__get_free_page(k::GFP_KERNEL | k::__GFP_ZERO));
  for (unsigned i = 0; i < k::PTRS_PER_PGD; i++) dir[i].table = k::invalid_pte_table;
  dir[1].table = table;
  k::mm_struct mm{};
  mm.pgd = dir;
  k::cpu_context(0, &mm) = 0x1FF;
  k::vm_area_struct data{.start = 0x00400000u, .end = 0x00800000u, .owner = &mm, .flags = k::VM_READ | k::VM_WRITE};
  k::vm_area_struct code{.start = 0x00400000u, .end = 0x00800000u, .owner = &mm, .flags = k::VM_READ | k::VM_EXEC};
  const char src[] = "krevo";
  char back[sizeof src] = {};
  struct Case {
    bool mapped, dirty_before, exec;
  };
  for (Case c : {Case{true, false, false}, Case{false, false, false}, Case{true, true, false},
                 Case{true, false, true}}) {
    k::page* pg = mapped_page(0);
    if (!c.mapped) k::page_mapcount_reset(pg);
    if (c.dirty_before) k::SetPageDcacheDirty(pg);
    char* linear = static_cast<char*>(k::page_address(pg)) + 0x123;
    table[2].pte = static_cast<std::uint32_t>(k::page_to_phys(pg)) | k::_PAGE_PRESENT;
    env.board().cache_log().start();
    k::copy_to_user_page(c.exec ? &code : &data, pg, 0x00402123u, linear, src, sizeof src);
    std::vector<sim::CacheOp> ops = env.board().cache_log().take();
    env.board().cache_log().stop();
    EXPECT_STREQ(linear, "krevo");
    bool coloured = c.mapped && !c.dirty_before;
    EXPECT_EQ(k::Page_dcache_dirty(pg), !coloured);
    unsigned icache = 0;
    for (const sim::CacheOp& o : ops) icache += (o.op & 3) == 0;
    EXPECT_EQ(icache != 0, c.exec) << c.mapped << c.dirty_before;

    k::ClearPageDcacheDirty(pg);
    if (c.dirty_before) k::SetPageDcacheDirty(pg);
    std::memset(back, 0, sizeof back);
    k::copy_from_user_page(&data, pg, 0x00402123u, back, linear, sizeof back);
    EXPECT_STREQ(back, "krevo");
    EXPECT_EQ(k::Page_dcache_dirty(pg), !coloured);
    release(pg);
  }
  k::free_page(reinterpret_cast<unsigned long>(table));
  k::free_page(reinterpret_cast<unsigned long>(dir));
  EXPECT_EQ(read_entry(k::kmap_wired_base).hi, k::unique_entryhi(k::kmap_wired_base));
}

// The zero page: one zeroed, reserved page taken out of the managed count; a single
// page needs no colour mask.
KERNEL_TEST(KmapZeroPages, OneReservedZeroPage) {
  ASSERT_NE(k::empty_zero_page, 0ul);  // start-up's memory set-up made it
  unsigned long managed = 0;
  for (const k::zone& z : NODE_DATA(0)->node_zones) managed += z.managed_pages;
  k::setup_zero_pages();
  unsigned long after = 0;
  for (const k::zone& z : NODE_DATA(0)->node_zones) after += z.managed_pages;
  EXPECT_EQ(after, managed - 1);
  EXPECT_EQ(k::zero_page_mask, 0ul);
  k::page* pg = k::virt_to_page(reinterpret_cast<void*>(k::empty_zero_page));
  EXPECT_TRUE(k::PageReserved(pg));
  const auto* bytes = reinterpret_cast<const unsigned char*>(k::empty_zero_page);
  for (unsigned i = 0; i < k::PAGE_SIZE; i++) ASSERT_EQ(bytes[i], 0) << i;
}

// The page a user will map at another colour is written back after it is cleared.
KERNEL_TEST(KmapCopies, ClearUserPage) {
  start_up();
  k::page* pg = k::alloc_page(k::GFP_KERNEL);
  void* addr = k::page_address(pg);
  std::memset(addr, 0xFF, k::PAGE_SIZE);
  std::uint32_t a = u32_of(addr);
  for (std::uint32_t user : {a & 0x3000u, (a & 0x3000u) ^ 0x1000u}) {
    env.board().cache_log().start();
    k::clear_user_page(addr, 0x00400000u | user, pg);
    std::vector<sim::CacheOp> ops = env.board().cache_log().take();
    env.board().cache_log().stop();
    unsigned wb = 0;
    for (const sim::CacheOp& o : ops) wb += o.op == k::Hit_Writeback_Inv_D;
    EXPECT_EQ(wb, user == (a & 0x3000u) ? 0u : 64u);
    EXPECT_EQ(static_cast<unsigned char*>(addr)[100], 0);
  }
  k::__free_page(pg);
}
