// TLB maintenance of a processor's view of the shared TLB, the ASID counter both threads
// share, and the TLB start-up with "ntlb=".
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "host_errno_off.h"
#include "asm/cpu-info.h"
#include "asm/irqflags.h"
#include "asm/mipsregs.h"
#include "asm/mmu_context.h"
#include "asm/pgtable.h"
#include "asm/tlbflush.h"
#include <krevo/gfp.h>
#include <krevo/mm.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include "krevo_test.h"
#include "log_capture.h"

namespace k = krevo;
using krevo_test::KernelEnv;

namespace {

constexpr unsigned N = 32;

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
void write_entry(unsigned i, std::uint32_t hi, std::uint32_t lo) {
  std::uint32_t old = k::read_c0_entryhi();
  k::write_c0_index(i);
  k::write_c0_entryhi(hi);
  k::write_c0_entrylo0(lo);
  k::write_c0_entrylo1(lo);
  k::tlb_write_indexed();
  k::write_c0_entryhi(old);
}
bool dead(unsigned i) { return read_entry(i).hi == k::unique_entryhi(i) && read_entry(i).lo0 == 0; }

// The TLB start-up as the boot processor runs it, with the TLB size probed.
void start_tlb(int ntlb = 0) {
  for (auto& c : k::cpu_data) c.tlbsize = N;
  k::ntlb = ntlb;
  k::tlb_init();
  k::ntlb = 0;
}

constexpr std::uint32_t kValid = 0x00100016u;  // a frame, cacheable, dirty, valid, not global

}  // namespace

TEST(TlbStartUp, NtlbOption) {
  struct Case {
    int ntlb;
    unsigned wired;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, ""},
      {1, 0, "Ignoring invalid argument ntlb=1\n"},
      {16, 16, "Restricting TLB to 16 entries\n"},
      {32, 0, "Restricting TLB to 32 entries\n"},
      {33, 0, "Ignoring invalid argument ntlb=33\n"},
  };
  KernelEnv env;
  env.run([&] {
    for (const Case& c : cases) {
      write_entry(3, 0x00400000u, kValid);
      k::write_c0_wired(7);
      std::string text;
      {
        LogCapture log;
        start_tlb(c.ntlb);
        text = log.text();
      }
      EXPECT_EQ(text, c.text) << c.ntlb;
      EXPECT_EQ(k::read_c0_wired(), c.wired) << c.ntlb;
      EXPECT_EQ(k::read_c0_pagemask(), 0u);
      EXPECT_EQ(k::read_c0_pagegrain() & 0xC0000000u, 0xC0000000u);
      EXPECT_EQ(k::tlb_shared_wired, c.wired);
      EXPECT_EQ(k::temp_tlb_entry, static_cast<int>(N - 1));
      for (unsigned i = 0; i < N; i++) EXPECT_TRUE(dead(i)) << c.ntlb << " entry " << i;
    }
    // The option's parser.
    char value[] = "24";
    EXPECT_EQ(k::set_ntlb(value), 1);
    EXPECT_EQ(k::ntlb, 24);
    k::ntlb = 0;
  });
}

TEST(TlbFlush, AllSparesWiredEntries) {
  KernelEnv env;
  env.run([] {
    start_tlb();
    write_entry(1, 0x00400000u, kValid);
    write_entry(2, 0x00402000u, kValid);
    write_entry(N - 1, 0x00404000u, kValid);
    k::write_c0_wired(2);
    k::write_c0_entryhi(0x42);
    k::local_flush_tlb_all();
    EXPECT_EQ(k::read_c0_entryhi(), 0x42u);
    EXPECT_EQ(read_entry(1).hi, 0x00400000u);
    EXPECT_TRUE(dead(2));
    EXPECT_TRUE(dead(N - 1));
  });
}

// An address space's user pairs: up to N / 2 pairs are probed and killed one by one; a
// pair more drops the ASID instead and touches no entry. A space without an ASID here is
// left alone.
TEST(TlbFlush, UserRangesProbeOrDrop) {
  KernelEnv env;
  env.run([] {
    start_tlb();
    k::mm_struct mm{};
    k::mm_struct other{};
    k::vm_area_struct vma{.start = 0x00400000u, .end = 0x00800000u, .owner = &mm, .flags = k::VM_READ};
    k::vm_area_struct other_vma{.start = 0x00400000u, .end = 0x00800000u, .owner = &other, .flags = k::VM_READ};
    k::switch_mm(nullptr, &mm, current);
    std::uint32_t ctx = k::cpu_context(0, &mm);
    std::uint32_t asid = ctx & k::ASID_MASK;
    ASSERT_NE(ctx, 0u);
    EXPECT_EQ(k::read_c0_entryhi() & 0xFF, asid);
    auto plant = [&](unsigned pairs) {
      for (unsigned i = 0; i < pairs; i++) write_entry(4 + i, (0x00400000u + i * 0x2000) | asid, kValid);
    };
    plant(N / 2);
    // Unaligned ends round out to whole pairs.
    k::local_flush_tlb_range(&vma, 0x00400100u, 0x00400000u + (N / 2) * 0x2000 - 0x100);
    for (unsigned i = 0; i < N / 2; i++) EXPECT_TRUE(dead(4 + i)) << i;
    EXPECT_EQ(k::cpu_context(0, &mm), ctx);

    plant(N / 2 + 1);
    k::local_flush_tlb_range(&vma, 0x00400000u, 0x00400000u + (N / 2 + 1) * 0x2000);
    EXPECT_NE(k::cpu_context(0, &mm), ctx);  // a new ASID, loaded at once
    EXPECT_EQ(k::read_c0_entryhi() & 0xFF, k::cpu_context(0, &mm) & 0xFF);
    for (unsigned i = 0; i < N / 2 + 1; i++) EXPECT_EQ(read_entry(4 + i).lo0, kValid) << i;

    // One page, and a space that never ran here.
    ctx = k::cpu_context(0, &mm);
    write_entry(30, 0x00600000u | (ctx & 0xFF), kValid);
    k::local_flush_tlb_page(&other_vma, 0x00600000u);
    k::local_flush_tlb_range(&other_vma, 0x00600000u, 0x00602000u);
    k::local_flush_tlb_mm(&other);
    EXPECT_EQ(read_entry(30).lo0, kValid);
    EXPECT_EQ(k::cpu_context(0, &other), 0u);
    k::local_flush_tlb_page(&vma, 0x00601234u);
    EXPECT_TRUE(dead(30));

    // A space not live here loses its ASID until it runs again.
    k::switch_mm(&mm, &other, current);
    EXPECT_FALSE(k::cpumask_test_cpu(0, k::mm_cpumask(&mm)));
    k::local_flush_tlb_mm(&mm);
    EXPECT_EQ(k::cpu_context(0, &mm), 0u);
    k::destroy_context(&mm);
    k::destroy_context(&other);
  });
}

// Kernel ranges: (pages + 1) / 2 pairs up to N / 2 are probed; more flush everything.
TEST(TlbFlush, KernelRangesAndOnePair) {
  KernelEnv env;
  env.run([] {
    start_tlb();
    const std::uint32_t G = kValid | 1;
    write_entry(5, 0xD0000000u, G);
    write_entry(6, 0xD0100000u, G);  // outside the ranges
    k::local_flush_tlb_kernel_range(0xD0000000u, 0xD0000000u + N * 4096);  // 16 pairs
    EXPECT_TRUE(dead(5));
    EXPECT_EQ(read_entry(6).lo0, G);
    k::local_flush_tlb_kernel_range(0xD0000000u, 0xD0000000u + (N + 1) * 4096);  // 17 pairs
    EXPECT_TRUE(dead(6));
    write_entry(7, 0xD0002000u, G);
    k::local_flush_tlb_one(0xD0003FFCu);
    EXPECT_TRUE(dead(7));
  });
}

// After a fault the pair is loaded from the page tables: into the matching entry when
// there is one, else at random.
TEST(TlbFlush, UpdateTlbLoadsThePair) {
  KernelEnv env;
  env.run([] {
    start_tlb();
    auto* dir = reinterpret_cast<k::pgd_t*>(k::__get_free_page(k::GFP_KERNEL));
    auto* table = reinterpret_cast<k::pte_t*>(k::__get_free_page(k::GFP_KERNEL | k::__GFP_ZERO));
    for (unsigned i = 0; i < k::PTRS_PER_PGD; i++) dir[i].table = k::invalid_pte_table;
    k::mm_struct mm{};
    mm.pgd = dir;
    k::vm_area_struct vma{.start = 0x00400000u, .end = 0x00800000u, .owner = &mm, .flags = k::VM_READ};
    const std::uint32_t addr = 0x00405000u;  // the odd page of its pair
    dir[addr >> 22].table = table;
    table[4].pte = 0x012340CFu | (3u << 9);
    table[5].pte = 0x056780DFu | (3u << 9);  // no-execute
    k::mm_struct* saved = current->mm;
    k::vm_area_struct stranger{.start = 0x00400000u, .end = 0x00800000u, .owner = &mm, .flags = k::VM_READ};
    k::mm_struct none{};
    stranger.owner = &none;
    current->mm = &mm;
    k::switch_mm(nullptr, &mm, current);
    std::uint32_t asid = k::cpu_context(0, &mm) & 0xFF;
    k::__update_tlb(&stranger, addr, table[5]);  // not the running space: nothing
    k::write_c0_entryhi(0x00404000u | asid);
    k::tlb_probe();
    EXPECT_NE(k::read_c0_index() & 0x80000000u, 0u);
    k::__update_tlb(&vma, addr, table[5]);
    k::write_c0_entryhi(0x00404000u | asid);
    k::tlb_probe();
    std::uint32_t index = k::read_c0_index();
    ASSERT_EQ(index & 0x80000000u, 0u);
    Entry e = read_entry(index);
    EXPECT_EQ(e.lo0, k::pte_to_entrylo(table[4].pte));
    EXPECT_EQ(e.lo1, k::pte_to_entrylo(table[5].pte));
    EXPECT_EQ(e.lo1 >> 30, 1u);
    table[4].pte = 0;
    k::__update_tlb(&vma, addr - 0x1000, table[4]);
    EXPECT_EQ(read_entry(index).lo0, 0u);  // the same entry, rewritten
    EXPECT_EQ(k::read_c0_entryhi() & 0xFF, asid);
    current->mm = saved;
    k::destroy_context(&mm);
    k::free_page(reinterpret_cast<unsigned long>(table));
    k::free_page(reinterpret_cast<unsigned long>(dir));
  });
}

TEST(TlbWiredEntries, WiredAndTemporaryEntries) {
  KernelEnv env;
  env.run([] {
    start_tlb();
    k::add_wired_entry(kValid, kValid, 0x00800000u, 0);
    EXPECT_EQ(k::read_c0_wired(), 1u);
    EXPECT_EQ(read_entry(0).hi, 0x00800000u);
    for (unsigned i = 0; i < N - 1; i++) EXPECT_EQ(k::add_temporary_entry(kValid, kValid, 0x01000000u + i * 0x2000, 0), 0);
    EXPECT_EQ(read_entry(1).hi, 0x01000000u + (N - 2) * 0x2000);
    LogCapture log;
    EXPECT_EQ(k::add_temporary_entry(kValid, kValid, 0x02000000u, 0), -k::ENOSPC);
    EXPECT_EQ(log.text(), "No TLB space left for add_temporary_entry\n");
  });
}

// 255 allocations from the first ASID of a version, then the next begins with one flush.
TEST(TlbAsids, WrapFlushesOnceAVersion) {
  KernelEnv env;
  env.run([] {
    start_tlb();
    k::mm_struct mm{};
    k::switch_mm(nullptr, &mm, current);
    write_entry(9, 0x00400000u, kValid);
    std::uint32_t c = k::asid_cache();
    unsigned before_wrap = 0xFF - (c & 0xFF);
    for (unsigned i = 0; i < before_wrap; i++) {
      k::drop_mmu_context(&mm, 0);
      ASSERT_EQ(k::cpu_context(0, &mm), c + 1 + i);
    }
    EXPECT_EQ(k::asid_cache() & 0xFF, 0xFFu);
    EXPECT_EQ(read_entry(9).lo0, kValid);
    std::uint32_t last = k::cpu_context(0, &mm);
    k::drop_mmu_context(&mm, 0);
    EXPECT_EQ(k::cpu_context(0, &mm), last + 1);  // 0x200 after 255 allocations from 0x100
    EXPECT_EQ(k::cpu_context(0, &mm) & 0xFF, 0u);
    EXPECT_TRUE(dead(9));
    EXPECT_EQ(k::read_c0_entryhi() & 0xFF, 0u);
    // A context of the old version is stale: switching to it hands out a new one.
    k::mm_struct old{};
    k::cpu_context(0, &old) = last;
    EXPECT_FALSE(k::asid_current(last));
    k::switch_mm(&mm, &old, current);
    EXPECT_EQ(k::cpu_context(0, &old), last + 2);
    k::destroy_context(&mm);
    k::destroy_context(&old);
  });
}

// Both threads switch among address spaces of their own through many versions. Each
// time a thread runs a space it loads a translation of one address under its ASID to a
// frame of that space; what it then finds there under that ASID must be its own (or
// nothing, when the other thread's writes replaced it), never the other thread's. No
// ASID is ever live on both threads for two spaces.
TEST(TlbAsids, TwoThreadsNeverShareAnAsid) {
  KernelEnv env;
  std::atomic<int> foreign{0}, found{0}, same_asid{0};
  std::atomic<std::uint32_t> live[2] = {0, 0};
  std::uint32_t start = 0;
  env.run([&] {
    start_tlb();
    start = k::asid_cache();
  });
  auto worker = [&](unsigned cpu) {
    return [&, cpu] {
      k::mm_struct mms[3]{};
      k::mm_struct* prev = nullptr;
      for (unsigned round = 0; round < 2500; round++) {
        k::mm_struct* next = &mms[round % 3];
        k::switch_mm(prev, next, current);
        k::drop_mmu_context(next, cpu);
        prev = next;
        unsigned long flags;
        local_irq_save(flags);
        std::uint32_t asid = k::read_c0_entryhi() & 0xFF;
        // Space (cpu, i) maps the address to frame 0x100 + 8 * cpu + i.
        std::uint32_t lo = ((0x100u + 8 * cpu + round % 3) << 6) | 0x16u;
        live[cpu].store(asid | 0x100u);
        if (live[cpu ^ 1].load() == (asid | 0x100u)) same_asid++;
        k::write_c0_entryhi(0x00400000u | asid);
        k::write_c0_entrylo0(lo);
        k::write_c0_entrylo1(lo);
        k::tlb_write_random();
        k::tlb_probe();
        std::uint32_t index = k::read_c0_index();
        if (!(index & 0x80000000u)) {
          k::tlb_read();
          // The entry may have been replaced between the probe and the read: only one
          // of this address and ASID counts.
          if (k::read_c0_entryhi() == (0x00400000u | asid)) {
            if (k::read_c0_entrylo0() != lo) foreign++;
            found++;
          }
        }
        k::write_c0_entryhi(asid);
        live[cpu].store(0);
        local_irq_restore(flags);
      }
      for (k::mm_struct& mm : mms) k::destroy_context(&mm);
    };
  };
  env.run_both(worker(0), worker(1));
  EXPECT_EQ(foreign.load(), 0);
  EXPECT_EQ(same_asid.load(), 0);
  EXPECT_GT(found.load(), 2500);
  env.run([&] { EXPECT_GE(k::asid_cache() - start, 10u * 256); });  // many versions
}
