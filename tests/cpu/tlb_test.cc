// The shared TLB: probe, read, indexed and random writes, global and ASID matching,
// every page size, read and execute inhibit; as both threads see it.
#include "cpu_test.h"

namespace cputest {
namespace {

using namespace sim;

class TlbTest : public CpuTest {
 protected:
  // A full 1 GB box, so that RAM reaches physical 0x4FFFFFFF.
  static sim::Settings big() {
    sim::Settings s = settings();
    s.env["DRAM0_SIZE"] = "1024";
    return s;
  }
  TlbTest() : CpuTest(big()) {}
  static void write_entry(unsigned idx, std::uint32_t hi, std::uint32_t lo0, std::uint32_t lo1,
                          std::uint32_t mask = 0) {
    hw_mtc0(C0_PAGEMASK, 0, mask);
    hw_mtc0(C0_ENTRYHI, 0, hi);
    hw_mtc0(C0_ENTRYLO0, 0, lo0);
    hw_mtc0(C0_ENTRYLO1, 0, lo1);
    hw_mtc0(C0_INDEX, 0, idx);
    hw_tlbwi();
  }
  static std::uint32_t lo(std::uint32_t phys, bool dirty = true, bool global = false) {
    return ((phys >> 12) << 6) | (3u << 3) | (dirty ? 4u : 0u) | 2u | (global ? 1u : 0u);
  }
  static int probe(std::uint32_t hi) {
    hw_mtc0(C0_ENTRYHI, 0, hi);
    hw_tlbp();
    std::uint32_t i = hw_mfc0(C0_INDEX, 0);
    return (i & 0x80000000u) ? -1 : static_cast<int>(i);
  }
};

TEST_F(TlbTest, ProbeReadAndWriteBack) {
  run([&] {
    write_entry(7, 0x00402000u | 0x12, lo(0x00100000), lo(0x00105000), 0);
    EXPECT_EQ(probe(0x00402000u | 0x12), 7);
    EXPECT_EQ(probe(0x00403000u | 0x12), 7);   // the odd page of the pair
    EXPECT_EQ(probe(0x00402000u | 0x13), -1);  // another address space
    EXPECT_EQ(probe(0x00404000u | 0x12), -1);
    hw_mtc0(C0_INDEX, 0, 7);
    hw_tlbr();
    EXPECT_EQ(hw_mfc0(C0_ENTRYHI, 0), 0x00402012u);
    EXPECT_EQ(hw_mfc0(C0_ENTRYLO0, 0), lo(0x00100000));
    EXPECT_EQ(hw_mfc0(C0_ENTRYLO1, 0), lo(0x00105000));
    EXPECT_EQ(hw_mfc0(C0_PAGEMASK, 0), 0u);
    // G is the AND of both halves; tlbr shows it in both.
    write_entry(8, 0x00800000u | 0x12, lo(0x200000, true, true), lo(0x201000, true, false));
    EXPECT_EQ(probe(0x00800000u | 0x44), -1);
    write_entry(8, 0x00800000u | 0x12, lo(0x200000, true, true), lo(0x201000, true, true));
    EXPECT_EQ(probe(0x00800000u | 0x44), 8);
    hw_mtc0(C0_INDEX, 0, 8);
    hw_tlbr();
    EXPECT_EQ(hw_mfc0(C0_ENTRYLO0, 0) & 1, 1u);
    EXPECT_EQ(hw_mfc0(C0_ENTRYLO1, 0) & 1, 1u);
  });
}

TEST_F(TlbTest, TranslationFollowsAsidPageSizeAndPermissions) {
  struct Case {
    std::uint32_t mask, vbase, pbase;
  } sizes[] = {
      {0x00000000u, 0x00400000u, 0x00100000u},  // 4 KB
      {0x00006000u, 0x00400000u, 0x00100000u},  // 16 KB
      {0x0001E000u, 0x00400000u, 0x00100000u},  // 64 KB
      {0x0007E000u, 0x00400000u, 0x00100000u},  // 256 KB
      {0x001FE000u, 0x00400000u, 0x00200000u},  // 1 MB
      {0x007FE000u, 0x00800000u, 0x00400000u},  // 4 MB
      {0x01FFE000u, 0x02000000u, 0x01000000u},  // 16 MB
      {0x07FFE000u, 0x08000000u, 0x20000000u},  // 64 MB
      {0x1FFFE000u, 0x20000000u, 0x20000000u},  // 256 MB
  };
  run([&] {
    hw_mtc0(C0_WIRED, 0, 0);
    for (const Case& k : sizes) {
      std::uint32_t page = (k.mask + 0x2000u) / 2;
      write_entry(3, k.vbase | 5, lo(k.pbase), lo(k.pbase + page), k.mask);
      hw_mtc0(C0_ENTRYHI, 0, 5);
      std::uint32_t p = 0;
      ASSERT_TRUE(hw_translate(k.vbase + 0x123, false, &p)) << std::hex << k.mask;
      EXPECT_EQ(p, k.pbase + 0x123);
      ASSERT_TRUE(hw_translate(k.vbase + page + page - 4, true, &p));
      EXPECT_EQ(p, k.pbase + page + page - 4);
      EXPECT_FALSE(hw_translate(k.vbase + 2 * page, false, &p));
      hw_mtc0(C0_ENTRYHI, 0, 6);  // another ASID
      EXPECT_FALSE(hw_translate(k.vbase + 0x123, false, &p));
    }
    // Clean page: loads pass, stores do not. Invalid half: neither.
    write_entry(3, 0x00400000u | 5, lo(0x100000, false), lo(0x101000) & ~2u);
    hw_mtc0(C0_ENTRYHI, 0, 5);
    std::uint32_t p;
    EXPECT_TRUE(hw_translate(0x00400010u, false, &p));
    EXPECT_FALSE(hw_translate(0x00400010u, true, &p));
    EXPECT_FALSE(hw_translate(0x00401010u, false, &p));
    // Read inhibit (EntryLo bit 31) only counts while PageGrain enables it.
    hw_mtc0(C0_PAGEMASK, 1, pg::RIE | pg::XIE);
    write_entry(3, 0x00400000u | 5, lo(0x100000) | (1u << 31), lo(0x101000) | (1u << 30));
    hw_mtc0(C0_ENTRYHI, 0, 5);
    EXPECT_FALSE(hw_translate(0x00400010u, false, &p));
    EXPECT_TRUE(hw_translate(0x00400010u, true, &p));
    EXPECT_TRUE(hw_translate(0x00401010u, false, &p));  // XI does not stop loads
    hw_mtc0(C0_PAGEMASK, 1, 0);
    EXPECT_TRUE(hw_translate(0x00400010u, false, &p));
    // Unmapped windows: KSEG0 and KSEG1, and the 1 GB window of register 22.
    EXPECT_TRUE(hw_translate(0xA0001000u, false, &p));
    EXPECT_EQ(p, 0x1000u);
    hw_mtc0(C0_BRCM, 3, 0x1200);
    EXPECT_TRUE(hw_translate(0xA0001000u, false, &p));
    EXPECT_EQ(p, 0x20001000u);
    hw_mtc0(C0_BRCM, 3, 0);
  });
}

TEST_F(TlbTest, TheWiredUpperMemoryEntry) {
  run([&] {
    // The 256 MB wired entry for physical 0x40000000 at 0xC0000000.
    write_entry(0, 0xC0000000u, 0x0100001Fu, 0x00000001u, 0x1FFFE000u);
    hw_mtc0(C0_WIRED, 0, 1);
    std::uint32_t p;
    EXPECT_TRUE(hw_translate(0xC0123456u, true, &p));
    EXPECT_EQ(p, 0x40123456u);
    EXPECT_FALSE(hw_translate(0xD0000000u, false, &p));  // odd half invalid
    // Random writes never replace it.
    for (int i = 0; i < 100; i++) {
      hw_mtc0(C0_ENTRYHI, 0, 0x80000000u + i * 0x2000u);
      hw_mtc0(C0_ENTRYLO0, 0, 0);
      hw_mtc0(C0_ENTRYLO1, 0, 0);
      hw_mtc0(C0_PAGEMASK, 0, 0);
      hw_tlbwr();
    }
    EXPECT_TRUE(hw_translate(0xC0123456u, true, &p));
  });
}

}  // namespace
}  // namespace cputest
