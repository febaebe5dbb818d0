// The fault-checked checksum copies on user pages mapped through the TLB (the user-page
// set-up of the string tests): source faults (the bytes before the fault copied and
// summed, the rest cleared) and destination faults (the invalid checksum), resolved
// through the exception table.
#include <krevo/checksum.h>

#include "user_pages.h"
#include <gtest/gtest.h>

#include <random>

namespace {

using krevo_test::KernelEnv;
using krevo_test::Page;
using krevo_test::UserPages;
constexpr uint32_t kPage = UserPages::kPage;
constexpr int kEFAULT = 14;

class CsumUser : public ::testing::Test {
 protected:
  void SetUp() override {
    bool works = false;
    env_.run([&] {
      pages_.install();
      krevo::sort_main_extable();
      uint8_t b = 0;
      uint32_t fix = 0;
      works = hw_mapped_access(UserPages::kBase, &b, 1, false, 0x80001000u, &fix);
    });
    ASSERT_TRUE(works) << "the processor model made no mapped access to a mapped user page";
    std::mt19937 g(12);
    for (uint32_t i = 0; i < kPage; i++) *pages_.host(i) = static_cast<unsigned char>(g());
  }
  // In kernel context, with the user pages in the TLB.
  template <typename F>
  void run(F f) {
    env_.run([&] {
      pages_.install();
      f();
    });
  }
  uint8_t* host(uint32_t off) { return pages_.host(off); }
  void* user(uint32_t off) { return pages_.user(off); }

  KernelEnv env_;
  UserPages pages_{env_, {Page::Mapped, Page::Hole}};  // the hole starts at kPage
  alignas(8) static inline unsigned char kbuf_[512];    // kernel memory: the image's data
  alignas(8) static inline unsigned char ref_[512];
};

TEST_F(CsumUser, SourceFaultCopiesAndSumsUpToTheFault) {
  struct Case {
    int len, readable, dst_off;
  } cases[] = {{64, 20, 0}, {64, 20, 1}, {64, 21, 3}, {100, 57, 2}, {300, 4, 0}};
  run([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.len << " " << c.readable << " " << c.dst_off);
      std::memset(kbuf_, 0xEE, sizeof kbuf_);
      int err = 0;
      uint32_t got = krevo::__csum_partial_copy_from_user(user(kPage - c.readable), kbuf_ + c.dst_off,
                                                          c.len, 0x1234u, &err);
      uint32_t want = krevo::csum_partial_copy_nocheck(host(kPage - c.readable), ref_ + c.dst_off,
                                                       c.readable, 0x1234u);
      EXPECT_EQ(err, -kEFAULT);
      EXPECT_EQ(got, want);
      EXPECT_EQ(std::memcmp(kbuf_ + c.dst_off, host(kPage - c.readable), c.readable), 0);
      for (int i = c.readable; i < c.len; i++) ASSERT_EQ(kbuf_[c.dst_off + i], 0) << i;
    }
  });
}

TEST_F(CsumUser, DestinationFaultGivesTheInvalidChecksum) {
  run([&] {
    for (unsigned i = 0; i < 64; i++) kbuf_[i] = static_cast<unsigned char>(i + 1);
    int err = 0;
    EXPECT_EQ(krevo::__csum_partial_copy_to_user(kbuf_, user(kPage - 10), 64, 0x1234u, &err), 0xFFFFFFFFu);
    EXPECT_EQ(err, -kEFAULT);
    EXPECT_EQ(std::memcmp(host(kPage - 10), kbuf_, 10), 0);
    // User to user, the destination running into the hole.
    err = 0;
    EXPECT_EQ(krevo::__csum_partial_copy_kernel(user(0), user(kPage - 10), 64, 0, &err), 0xFFFFFFFFu);
    EXPECT_EQ(err, -kEFAULT);
  });
}

TEST_F(CsumUser, WithoutFaultsAsTheUncheckedCopy) {
  run([&] {
    for (int len : {0, 2, 3, 4, 7, 64, 200}) {
      for (int off : {0, 1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << len << " " << off);
        int err = 77;
        std::memset(kbuf_, 0, sizeof kbuf_);
        uint32_t want = krevo::csum_partial_copy_nocheck(host(100 + off), ref_ + off, len, 0x55u);
        EXPECT_EQ(krevo::__csum_partial_copy_from_user(user(100 + off), kbuf_ + off, len, 0x55u, &err), want);
        EXPECT_EQ(std::memcmp(kbuf_ + off, host(100 + off), len), 0);
        // Back out to another place of the page: the sum takes the destination's lanes.
        uint32_t want_dst = krevo::csum_partial_copy_nocheck(kbuf_ + off, ref_ + (2000 + off) % 4, len, 0x55u);
        EXPECT_EQ(krevo::__csum_partial_copy_to_user(kbuf_ + off, user(2000 + off), len, 0x55u, &err), want_dst);
        EXPECT_EQ(std::memcmp(host(2000 + off), kbuf_ + off, len), 0);
        // User to user.
        EXPECT_EQ(krevo::__csum_partial_copy_kernel(user(100 + off), user(3000 + off), len, 0x55u, &err), want);
        EXPECT_EQ(std::memcmp(host(3000 + off), host(100 + off), len), 0);
        EXPECT_EQ(err, 77);
      }
    }
  });
}

}  // namespace
