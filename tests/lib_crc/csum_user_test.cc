// The fault-checked checksum copies on user pages mapped through the TLB: source
// faults (the bytes before the fault copied and summed, the rest cleared) and
// destination faults (the invalid checksum), resolved through the exception table.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "krevo_test.h"
// Kernel headers last: their macros (current, __init) clash with names in the host's.
#include "asm/extable.h"
#include "asm/mipsregs.h"
#include <krevo/checksum.h>
#include <krevo/sched.h>

namespace {

constexpr uint32_t kUser = 0x00400000u;  // one mapped page; the page after it is a hole
constexpr uint32_t kPhys = 0x06000000u;
constexpr uint32_t kPage = 4096;
constexpr int kEFAULT = 14;

// The no-context page-fault path: the faulting access's exception-table entry, the
// bad address recorded for the fix-up, and a return there.
void fault_gate(uint32_t) {
  const krevo::exception_table_entry* e = krevo::search_exception_tables(krevo::read_c0_epc());
  if (e) {
    krevo::get_current()->thread.cp0_baduaddr = krevo::read_c0_badvaddr();
    krevo::write_c0_epc(e->fixup);
  }
  hw_eret();
}

void map_user_page() {
  krevo::sort_main_extable();
  hw_bind_gate(0x80000000u, fault_gate);
  hw_bind_gate(0x80000180u, fault_gate);
  krevo::write_c0_pagemask(0);
  krevo::write_c0_index(0);
  krevo::write_c0_entryhi(kUser);                                   // ASID 0
  krevo::write_c0_entrylo0(((kPhys >> 12) << 6) | (3u << 3) | 0x7);  // cached, dirty, valid, global
  krevo::write_c0_entrylo1(0x1);                                     // global, not valid
  krevo::tlb_write_indexed();
}

void* user(uint32_t off) { return reinterpret_cast<void*>(static_cast<uintptr_t>(kUser + off)); }

class CsumUser : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = static_cast<unsigned char*>(env_.board().ram_ptr(kPhys));
    std::mt19937 g(12);
    for (uint32_t i = 0; i < kPage; i++) host_[i] = static_cast<unsigned char>(g());
  }
  krevo_test::KernelEnv env_;
  unsigned char* host_ = nullptr;
  alignas(8) static inline unsigned char kbuf_[512];  // kernel memory: the image's data
  alignas(8) static inline unsigned char ref_[512];
};

TEST_F(CsumUser, SourceFaultCopiesAndSumsUpToTheFault) {
  struct Case {
    int len, readable, dst_off;
  } cases[] = {{64, 20, 0}, {64, 20, 1}, {64, 21, 3}, {100, 57, 2}, {300, 4, 0}};
  env_.run([&] {
    map_user_page();
    for (const Case& c : cases) {
      std::memset(kbuf_, 0xEE, sizeof kbuf_);
      int err = 0;
      uint32_t got = krevo::__csum_partial_copy_from_user(user(kPage - c.readable), kbuf_ + c.dst_off,
                                                          c.len, 0x1234u, &err);
      uint32_t want = krevo::csum_partial_copy_nocheck(host_ + kPage - c.readable, ref_ + c.dst_off,
                                                       c.readable, 0x1234u);
      EXPECT_EQ(err, -kEFAULT) << c.len << " " << c.readable;
      EXPECT_EQ(got, want) << c.len << " " << c.readable << " " << c.dst_off;
      EXPECT_EQ(std::memcmp(kbuf_ + c.dst_off, host_ + kPage - c.readable, c.readable), 0);
      for (int i = c.readable; i < c.len; i++) ASSERT_EQ(kbuf_[c.dst_off + i], 0) << i;
    }
  });
}

TEST_F(CsumUser, DestinationFaultGivesTheInvalidChecksum) {
  env_.run([&] {
    map_user_page();
    for (unsigned i = 0; i < 64; i++) kbuf_[i] = static_cast<unsigned char>(i + 1);
    int err = 0;
    EXPECT_EQ(krevo::__csum_partial_copy_to_user(kbuf_, user(kPage - 10), 64, 0x1234u, &err), 0xFFFFFFFFu);
    EXPECT_EQ(err, -kEFAULT);
    EXPECT_EQ(std::memcmp(host_ + kPage - 10, kbuf_, 10), 0);
    // User to user, the destination running into the hole.
    err = 0;
    EXPECT_EQ(krevo::__csum_partial_copy_kernel(user(0), user(kPage - 10), 64, 0, &err), 0xFFFFFFFFu);
    EXPECT_EQ(err, -kEFAULT);
  });
}

TEST_F(CsumUser, WithoutFaultsAsTheUncheckedCopy) {
  env_.run([&] {
    map_user_page();
    for (int len : {0, 2, 3, 4, 7, 64, 200}) {
      for (int off : {0, 1, 2, 3}) {
        int err = 77;
        std::memset(kbuf_, 0, sizeof kbuf_);
        uint32_t want = krevo::csum_partial_copy_nocheck(host_ + 100 + off, ref_ + off, len, 0x55u);
        EXPECT_EQ(krevo::__csum_partial_copy_from_user(user(100 + off), kbuf_ + off, len, 0x55u, &err), want);
        EXPECT_EQ(std::memcmp(kbuf_ + off, host_ + 100 + off, len), 0);
        // Back out to another place of the page: the sum takes the destination's lanes.
        uint32_t want_dst = krevo::csum_partial_copy_nocheck(kbuf_ + off, ref_ + (2000 + off) % 4, len, 0x55u);
        EXPECT_EQ(krevo::__csum_partial_copy_to_user(kbuf_ + off, user(2000 + off), len, 0x55u, &err), want_dst);
        EXPECT_EQ(std::memcmp(host_ + 2000 + off, kbuf_ + off, len), 0);
        // User to user.
        EXPECT_EQ(krevo::__csum_partial_copy_kernel(user(100 + off), user(3000 + off), len, 0x55u, &err), want);
        EXPECT_EQ(std::memcmp(host_ + 3000 + off, host_ + 100 + off, len), 0);
        EXPECT_EQ(err, 77);
      }
    }
  });
}

}  // namespace
