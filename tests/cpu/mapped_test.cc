// Mapped accesses by kernel code (hw_mapped_access): a TLB refill handler in MIPS code,
// written the way the kernel generates it, fills the TLB from page tables; what it
// cannot resolve reaches a native general-exception gate, which either repairs the
// entry (the access is retried) or returns to a fix-up (the access is abandoned).
#include "cpu_test.h"

namespace cputest {
namespace {

using namespace sim;

constexpr std::uint32_t kPgd = 0x00200000, kPte = 0x00201000, kEmpty = 0x00202000;
constexpr std::uint32_t kUserVa = 0x10000000, kUserPa = 0x00300000;
constexpr std::uint32_t kEpc = 0xE0001234, kFixup = 0xE0005678;
constexpr std::uint32_t kPresent = 1, kWrite = 2, kValid = 0x80, kDirty = 0x100, kCached = 3u << 9;

std::vector<Trap> g_traps;
enum class Policy { kFixup, kMakeDirty } g_policy;
std::uint32_t* g_pte_base;

void general_gate(std::uint32_t) {
  Trap t{(hw_mfc0(C0_CAUSE, 0) >> 2) & 0x1F, hw_mfc0(C0_CAUSE, 0), hw_mfc0(C0_EPC, 0),
         hw_mfc0(C0_BADVADDR, 0), hw_mfc0(C0_STATUS, 0), hw_mfc0(C0_CONTEXT, 0),
         hw_mfc0(C0_ENTRYHI, 0)};
  g_traps.push_back(t);
  if (g_policy == Policy::kMakeDirty && t.code == EXC_MOD) {
    // What the modify handler does: mark the entry dirty and rewrite the TLB slot.
    std::uint32_t idx = ((t.badvaddr - kUserVa) >> 12) & 0x3FF;
    g_pte_base[idx] |= kDirty | 8;
    hw_tlbp();
    std::uint32_t even = idx & ~1u;
    hw_mtc0(C0_ENTRYLO0, 0, g_pte_base[even] >> 6);
    hw_mtc0(C0_ENTRYLO1, 0, g_pte_base[even + 1] >> 6);
    hw_tlbwi();
  } else {
    hw_mtc0(C0_EPC, 0, kFixup);
  }
  hw_eret();
}

class Mapped : public CpuTest {
 protected:
  void SetUp() override {
    g_traps.clear();
    g_policy = Policy::kFixup;
    img_ = load("k_refill");
    g_pte_base = static_cast<std::uint32_t*>(phys(kPte));
    // Directory: every entry the empty table, one the real table.
    for (unsigned i = 0; i < 1024; i++) word(kPgd + 4 * i) = kEmpty + 0x80000000u;
    word(kPgd + 4 * (kUserVa >> 22)) = kPte + 0x80000000u;
    std::memset(phys(kEmpty), 0, 4096);
    std::memset(phys(kPte), 0, 4096);
    word(kPte + 0) = kUserPa | kCached | kPresent | kWrite | kValid | kDirty;
    word(kPte + 4) = (kUserPa + 0x1000) | kCached | kPresent | kWrite | kValid;  // clean
    // pgd_current[0] names the directory.
    word(img_.sym("pgd_current") - 0x80000000u) = kPgd + 0x80000000u;
    for (int i = 0; i < 64; i++) static_cast<std::uint8_t*>(phys(kUserPa))[i] = static_cast<std::uint8_t>(i * 7);
  }
  void install() {
    // The refill handler at EBase + 0, the gate at EBase + 0x180.
    std::uint32_t from = img_.sym("refill_handler"), to = img_.sym("refill_end");
    std::memcpy(phys(0), phys(from - 0x80000000u), to - from);
    hw_icache_invalidate(0x80000000u, to - from);
    hw_mtc0(C0_PRID, 1, 0x80000000u);
    hw_mtc0(C0_CONTEXT, 0, 0);
    hw_mtc0(C0_ENTRYHI, 0, 0x21);
    hw_mtc0(C0_STATUS, 0, st::CU0);
    hw_bind_gate(0x80000180u, general_gate);
  }
  void TearDown() override {
    run([] { hw_unbind_gate(0x80000180u); });
  }
  ElfImage img_;
};

TEST_F(Mapped, RefillHandlerFillsTheTlbAndTheAccessIsRetried) {
  run([&] {
    install();
    std::uint8_t buf[32];
    std::uint32_t fixup = 1;
    ASSERT_TRUE(hw_mapped_access(kUserVa + 8, buf, sizeof buf, false, kEpc, &fixup));
    EXPECT_EQ(fixup, 0u);
    EXPECT_EQ(std::memcmp(buf, static_cast<std::uint8_t*>(phys(kUserPa)) + 8, sizeof buf), 0);
    EXPECT_TRUE(g_traps.empty());
    // The handler left the pair in the TLB, with the current ASID.
    hw_mtc0(C0_ENTRYHI, 0, kUserVa | 0x21);
    hw_tlbp();
    EXPECT_EQ(hw_mfc0(C0_INDEX, 0) & 0x80000000u, 0u);
    hw_tlbr();
    EXPECT_EQ(hw_mfc0(C0_ENTRYLO0, 0), (kUserPa >> 6) | 0x1E);  // C=3, D, V; no G
    // The processor leaves EXL as it found it, EPC as the access named it.
    EXPECT_EQ(hw_mfc0(C0_STATUS, 0) & st::EXL, 0u);
    EXPECT_EQ(hw_mfc0(C0_EPC, 0), kEpc);
    EXPECT_EQ(hw_mfc0(C0_BADVADDR, 0), kUserVa + 8);
    // A write through the now-present entry goes straight to memory.
    std::uint8_t w[4] = {1, 2, 3, 4};
    ASSERT_TRUE(hw_mapped_access(kUserVa + 0x100, w, 4, true, kEpc, &fixup));
    EXPECT_EQ(std::memcmp(static_cast<std::uint8_t*>(phys(kUserPa)) + 0x100, w, 4), 0);
  });
}

TEST_F(Mapped, UnresolvedFaultReachesTheGateAndEndsAtTheFixup) {
  run([&] {
    install();
    std::uint8_t buf[4];
    std::uint32_t fixup = 0;
    // No page table entry: the refill handler installs an invalid pair, the retry
    // takes a TLB load exception at the general vector.
    EXPECT_FALSE(hw_mapped_access(kUserVa + 0x5004, buf, 4, false, kEpc, &fixup));
    EXPECT_EQ(fixup, kFixup);
    ASSERT_EQ(g_traps.size(), 1u);
    const Trap& t = g_traps[0];
    EXPECT_EQ(t.code, unsigned(EXC_TLBL));
    EXPECT_EQ(t.epc, kEpc);
    EXPECT_EQ(t.badvaddr, kUserVa + 0x5004);
    EXPECT_EQ(t.cause & ca::BD, 0u);
    EXPECT_TRUE(t.status & st::EXL);
    EXPECT_EQ(t.context, ((kUserVa + 0x5004) >> 9) & 0x007FFFF0u);  // BadVPN2
    EXPECT_EQ(t.entryhi, ((kUserVa + 0x5004) & ~0x1FFFu) | 0x21);
    // A store to an address with no directory entry at all: the same, as TLBS.
    g_traps.clear();
    EXPECT_FALSE(hw_mapped_access(0x20000000u, buf, 4, true, kEpc, &fixup));
    ASSERT_EQ(g_traps.size(), 1u);
    EXPECT_EQ(g_traps[0].code, unsigned(EXC_TLBS));
  });
}

TEST_F(Mapped, CleanPageTakesTheModifyExceptionThenTheWriteIsRetried) {
  run([&] {
    install();
    g_policy = Policy::kMakeDirty;
    std::uint32_t v = 0xA5A5A5A5u, fixup = 0;
    ASSERT_TRUE(hw_mapped_access(kUserVa + 0x1010, &v, 4, true, kEpc, &fixup));
    ASSERT_EQ(g_traps.size(), 1u);
    EXPECT_EQ(g_traps[0].code, unsigned(EXC_MOD));
    EXPECT_EQ(word(kUserPa + 0x1010), 0xA5A5A5A5u);
    EXPECT_TRUE(word(kPte + 4) & kDirty);
  });
}

TEST_F(Mapped, AccessAcrossAPageBoundaryFaultsPerPage) {
  run([&] {
    install();
    std::uint8_t buf[16];
    std::uint32_t fixup = 0;
    // The first page is readable, the second has no entry: the copy stops at the gate.
    word(kPte + 4) = 0;
    EXPECT_FALSE(hw_mapped_access(kUserVa + 0xFF8, buf, 16, false, kEpc, &fixup));
    EXPECT_EQ(fixup, kFixup);
    ASSERT_EQ(g_traps.size(), 1u);
    EXPECT_EQ(g_traps[0].badvaddr, kUserVa + 0x1000);
  });
}

TEST_F(Mapped, UserLoadsRefillThroughTheHandler) {
  run([&] {
    install();
    ElfImage u = load("u_user");
    map_users_1to1();
    word(kUserPa + 0x40) = 0xC0FFEE;
    UserRun r = run_user(u.sym("u_load"), kUserVa + 0x40);
    EXPECT_TRUE(r.exited);
    EXPECT_TRUE(r.traps.empty());
    EXPECT_EQ(r.status, 0xC0FFEEu);
    // Without a page: the refill installs an invalid pair, the load then faults.
    r = run_user(u.sym("u_load"), kUserVa + 0x3000);
    ASSERT_EQ(r.traps.size(), 1u);
    EXPECT_EQ(r.traps[0].code, unsigned(EXC_TLBL));
    EXPECT_EQ(r.traps[0].badvaddr, kUserVa + 0x3000);
    EXPECT_EQ(r.traps[0].epc, u.sym("u_load"));
  });
}

}  // namespace
}  // namespace cputest
