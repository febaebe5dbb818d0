// User-memory copies, clears and string routines against user pages mapped through
// the TLB, with faults resolved through the exception table.
// Kernel headers first: the host headers define the errno names as macros. The
// kernel's start-up markers would clash with names in the host headers.
#include "asm/extable.h"
#include "asm/uaccess.h"
#include <krevo/kstrtox.h>
#undef __init
#undef __initdata
#undef __exit

#include "user_pages.h"
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

namespace {

constexpr int kE2BIG = 7, kEFAULT = 14, kEINVAL = 22, kERANGE = 34;

using krevo_test::KernelEnv;
using krevo_test::Page;
using krevo_test::UserPages;
constexpr std::uint32_t P = UserPages::kPage;

// Whether the board's processor makes mapped accesses through the TLB: every test on
// user pages needs it, and fails at once without it.
bool mapped_access_works(KernelEnv& env) {
  bool ok = false;
  env.run([&] {
    UserPages pages(env, {Page::Mapped, Page::Mapped});
    pages.install();
    std::uint8_t b = 0;
    std::uint32_t fix = 0;
    ok = hw_mapped_access(UserPages::kBase, &b, 1, false, 0x80001000u, &fix);
  });
  return ok;
}

#define REQUIRE_MAPPED_ACCESS(env) \
  ASSERT_TRUE(mapped_access_works(env)) << "the processor model made no mapped access to a mapped user page"

TEST(ExceptionTable, EveryUserAccessSiteHasASortedEntry) {
  KernelEnv env;
  env.run([] {
    krevo::sort_main_extable();
    const krevo::exception_table_entry* b = krevo::__start___ex_table;
    const krevo::exception_table_entry* e = krevo::__stop___ex_table;
    ASSERT_GE(e - b, 11);
    for (const auto* p = b; p + 1 < e; p++) EXPECT_LT(p[0].insn, p[1].insn);
    for (const auto* p = b; p < e; p++) {
      EXPECT_EQ(krevo::search_exception_tables(p->insn), p);
      EXPECT_EQ(krevo::search_exception_tables(p->insn + 1), nullptr);
      EXPECT_NE(p->fixup, p->insn);
    }
  });
}

// A source fault part-way: the bytes before it are copied, the rest of the destination
// is cleared (left alone by the in-atomic form), and the count is what was not copied.
TEST(CopyUser, SourceFaultCopiesUpToTheFaultAndClearsTheRest) {
  KernelEnv env;
  REQUIRE_MAPPED_ACCESS(env);
  struct Case {
    std::uint32_t len, before_fault, dst_misalign;
  };
  const Case cases[] = {{100, 40, 0}, {100, 40, 1}, {100, 41, 3}, {3, 1, 2}, {5000, 4096, 0},
                        {64, 0, 0},   {33, 31, 2},  {1, 0, 0}};
  env.run([&] {
    UserPages pages(env, {Page::Mapped, Page::Mapped, Page::Hole, Page::Mapped});
    pages.install();
    for (const Case& c : cases) {
      for (bool inatomic : {false, true}) {
        SCOPED_TRACE(testing::Message() << "len " << c.len << " fault after " << c.before_fault
                                        << " misalign " << c.dst_misalign << " inatomic " << inatomic);
        std::uint32_t src_off = 2 * P - c.before_fault;  // the hole starts at 2 * P
        for (std::uint32_t i = 0; i < c.before_fault; i++) *pages.host(src_off + i) = static_cast<std::uint8_t>(i + 1);
        static std::uint8_t dst[8192 + 8];
        std::memset(dst, 0xAA, sizeof(dst));
        std::uint8_t* d = dst + c.dst_misalign;
        size_t left = inatomic ? krevo::__copy_user_inatomic(d, pages.user(src_off), c.len)
                               : krevo::__copy_user(d, pages.user(src_off), c.len);
        EXPECT_EQ(left, c.len - c.before_fault);
        for (std::uint32_t i = 0; i < c.before_fault; i++) ASSERT_EQ(d[i], static_cast<std::uint8_t>(i + 1)) << i;
        for (std::uint32_t i = c.before_fault; i < c.len; i++) ASSERT_EQ(d[i], inatomic ? 0xAA : 0) << i;
        EXPECT_EQ(d[c.len], 0xAA);
        if (c.dst_misalign) {
          EXPECT_EQ(dst[0], 0xAA);
        }
      }
    }
    EXPECT_EQ(krevo_test::g_faults.unresolved, 0);
  });
}

// A destination fault (unmapped or read-only page): the count is from the first byte
// that could not be stored; nothing is cleared.
TEST(CopyUser, DestinationFaultCountsFromTheFirstUnstoredByte) {
  KernelEnv env;
  REQUIRE_MAPPED_ACCESS(env);
  env.run([&] {
    UserPages pages(env, {Page::Mapped, Page::Hole, Page::Mapped, Page::ReadOnly});
    pages.install();
    static std::uint8_t src[256];
    for (unsigned i = 0; i < sizeof(src); i++) src[i] = static_cast<std::uint8_t>(i ^ 0x5A);
    for (std::uint32_t stored : {0u, 1u, 3u, 4u, 37u, 100u}) {
      for (std::uint32_t hole_at : {P, 3 * P}) {
        SCOPED_TRACE(testing::Message() << "stored " << stored << " at " << hole_at);
        std::uint32_t off = hole_at - stored;
        std::memset(pages.host(hole_at - P), 0, P);
        size_t left = krevo::copy_to_user(pages.user(off), src + 1, 200);
        EXPECT_EQ(left, 200 - stored);
        EXPECT_EQ(std::memcmp(pages.host(off), src + 1, stored), 0);
      }
    }
    EXPECT_GT(krevo_test::g_faults.faults, 0);
    EXPECT_EQ(krevo_test::g_faults.unresolved, 0);
  });
}

TEST(CopyUser, WholeCopiesBothWaysAndUserToUser) {
  KernelEnv env;
  REQUIRE_MAPPED_ACCESS(env);
  env.run([&] {
    UserPages pages(env, {Page::Mapped, Page::Mapped, Page::Mapped, Page::Mapped});
    pages.install();
    static std::uint8_t a[3 * P], b[3 * P];
    for (unsigned i = 0; i < sizeof(a); i++) a[i] = static_cast<std::uint8_t>(i * 7 + 3);
    EXPECT_EQ(krevo::copy_to_user(pages.user(5), a, sizeof(a) - 9), 0u);
    EXPECT_EQ(std::memcmp(pages.host(5), a, sizeof(a) - 9), 0);
    std::memset(b, 0, sizeof(b));
    EXPECT_EQ(krevo::copy_from_user(b + 1, pages.user(5), sizeof(a) - 9), 0u);
    EXPECT_EQ(std::memcmp(b + 1, a, sizeof(a) - 9), 0);
    // User to user (the "kernel" side is a user address under the same mapping).
    EXPECT_EQ(krevo::__copy_user(pages.user(3 * P + 1), pages.user(5), 1000), 0u);
    EXPECT_EQ(std::memcmp(pages.host(3 * P + 1), a, 1000), 0);
    EXPECT_EQ(krevo_test::g_faults.faults, 0);
  });
}

// The address-limit check: (addr | (addr + size) | size) & limit must be 0.
TEST(CopyUser, AddressLimitCheck) {
  KernelEnv env;
  env.run([&] {
    krevo::set_fs(krevo::USER_DS);
    const void* top = reinterpret_cast<const void*>(0x7FFFFFF0u);
    EXPECT_TRUE(krevo::access_ok(top, 0xF));
    EXPECT_FALSE(krevo::access_ok(top, 0x10));  // the end reaches 0x80000000
    EXPECT_FALSE(krevo::access_ok(nullptr, 0x80000000u));
    EXPECT_FALSE(krevo::access_ok(reinterpret_cast<const void*>(0x80001000u), 1));
    static std::uint8_t k[16];
    std::memset(k, 0x11, sizeof(k));
    // A failed check: copy-from clears the whole destination; copy-to and clear touch nothing.
    EXPECT_EQ(krevo::copy_from_user(k, top, 16), 16u);
    for (std::uint8_t c : k) EXPECT_EQ(c, 0);
    std::memset(k, 0x22, sizeof(k));
    static std::uint8_t kernel_buf[16];
    EXPECT_EQ(krevo::copy_to_user(kernel_buf, k, 16), 16u);
    EXPECT_EQ(kernel_buf[0], 0);
    EXPECT_EQ(krevo::clear_user(k, 16), 16u);
    EXPECT_EQ(k[0], 0x22);
    EXPECT_EQ(krevo::__strnlen_user_asm(reinterpret_cast<const char*>(0x80001000u), 8), 0);
    EXPECT_EQ(krevo::__strlen_user_asm(reinterpret_cast<const char*>(0x80001000u)), 0);
    char d[4];
    EXPECT_EQ(krevo::__strncpy_from_user_asm(d, reinterpret_cast<const char*>(0x80001000u), 4), -kEFAULT);
    // With the limit lifted, kernel buffers pass as "user" memory.
    krevo::set_fs(krevo::KERNEL_DS);
    EXPECT_EQ(krevo::copy_to_user(kernel_buf, k, 16), 0u);
    EXPECT_EQ(kernel_buf[15], 0x22);
    EXPECT_EQ(krevo::clear_user(kernel_buf, 16), 0u);
    EXPECT_EQ(kernel_buf[15], 0);
    EXPECT_EQ(krevo::strnlen_user("abc", 10), 4);
    EXPECT_EQ(krevo::strlen_user("hello"), 6);
    char out[8] = {};
    EXPECT_EQ(krevo::strncpy_from_user(out, "hi", 8), 2);
    EXPECT_STREQ(out, "hi");
  });
}

TEST(ClearUser, FaultCountsFromTheFirstUnclearedByte) {
  KernelEnv env;
  REQUIRE_MAPPED_ACCESS(env);
  env.run([&] {
    UserPages pages(env, {Page::Mapped, Page::Mapped, Page::ReadOnly, Page::Mapped});
    pages.install();
    krevo::set_fs(krevo::USER_DS);
    std::memset(pages.host(0), 0x77, 2 * P);
    EXPECT_EQ(krevo::clear_user(pages.user(P - 3), 2 * P), P - 3);  // faults at 2 * P
    EXPECT_EQ(*pages.host(P - 4), 0x77);
    for (std::uint32_t i = P - 3; i < 2 * P; i++) ASSERT_EQ(*pages.host(i), 0) << i;
    EXPECT_EQ(krevo::clear_user(pages.user(2 * P), 1), 1u);
    EXPECT_EQ(krevo::__bzero(pages.user(3 * P + 1), 77), 0u);
  });
}

TEST(UserStrings, LengthsAndCopies) {
  KernelEnv env;
  REQUIRE_MAPPED_ACCESS(env);
  env.run([&] {
    UserPages pages(env, {Page::Mapped, Page::Hole});
    pages.install();
    krevo::set_fs(krevo::USER_DS);
    std::memcpy(pages.host(100), "abc", 4);
    std::memcpy(pages.host(200), "abcdef", 7);
    auto u = [&](std::uint32_t off) { return static_cast<const char*>(pages.user(off)); };
    EXPECT_EQ(krevo::strnlen_user(u(100), 3), 4);  // no NUL within 3 bytes: n + 1
    EXPECT_EQ(krevo::strnlen_user(u(100), 4), 4);  // length 3 and the NUL
    EXPECT_EQ(krevo::strnlen_user(u(100), 0), 1);
    EXPECT_EQ(krevo::strlen_user(u(200)), 7);
    char d[8];
    std::memset(d, 'Z', sizeof(d));
    EXPECT_EQ(krevo::strncpy_from_user(d, u(200), 3), 3);  // unterminated
    EXPECT_EQ(std::memcmp(d, "abcZ", 4), 0);
    std::memset(d, 'Z', sizeof(d));
    EXPECT_EQ(krevo::strncpy_from_user(d, u(200), 8), 6);
    EXPECT_STREQ(d, "abcdef");
    EXPECT_EQ(d[7], 'Z');  // nothing after the NUL
    EXPECT_EQ(krevo::strncpy_from_user(d, u(200), 0), 0);
    // A string that runs into the hole before its NUL.
    std::memset(pages.host(P - 5), 'x', 5);
    EXPECT_EQ(krevo::strncpy_from_user(d, u(P - 5), 8), -kEFAULT);
    EXPECT_EQ(krevo::strnlen_user(u(P - 5), 100), 0);
    EXPECT_EQ(krevo::strnlen_user(u(P - 5), 5), 6);  // stops before the hole
    EXPECT_EQ(krevo::strlen_user(u(P - 5)), 0);
  });
}

// A copy that runs across 0x80000000 fails, even where every byte could be read.
TEST(UserStrings, CopyAcrossTheTopBitFails) {
  KernelEnv env;
  REQUIRE_MAPPED_ACCESS(env);
  env.run([&] {
    UserPages pages(env, {Page::Mapped, Page::Mapped});
    pages.install();
    pages.map_extra(0x7FFFE000u, 0);
    std::memcpy(pages.extra_host(0, 2 * P - 4), "wxyz", 4);
    krevo::set_fs(krevo::USER_DS);
    char d[16];
    const char* s = reinterpret_cast<const char*>(0x7FFFFFFCu);
    EXPECT_EQ(krevo::strncpy_from_user(d, s, 3), 3);
    // src + result reaches 0x80000000: the top bit differs, so even this fails.
    EXPECT_EQ(krevo::strncpy_from_user(d, s, 4), -kEFAULT);
    EXPECT_EQ(krevo::strncpy_from_user(d, s, 16), -kEFAULT);
  });
}

TEST(UserStrings, NumberParsersReadOnlyTheirShareOfUserText) {
  KernelEnv env;
  REQUIRE_MAPPED_ACCESS(env);
  env.run([&] {
    UserPages pages(env, {Page::Mapped, Page::Hole});
    pages.install();
    krevo::set_fs(krevo::USER_DS);
    std::memcpy(pages.host(P - 4), "yes\n", 4);
    bool b = false;
    // Only three bytes are taken, so the hole right after the text is never touched...
    EXPECT_EQ(krevo::kstrtobool_from_user(static_cast<const char*>(pages.user(P - 4)), 100, &b), 0);
    EXPECT_TRUE(b);
    // ... while a wider form reads into it and fails.
    std::memcpy(pages.host(P - 3), "42\n", 3);
    unsigned long long v = 7;
    EXPECT_EQ(krevo::kstrtoull_from_user(static_cast<const char*>(pages.user(P - 3)), 3, 0, &v), 0);
    EXPECT_EQ(v, 42u);
    EXPECT_EQ(krevo::kstrtoull_from_user(static_cast<const char*>(pages.user(P - 3)), 10, 0, &v), -kEFAULT);
    EXPECT_EQ(v, 42u);
    std::memcpy(pages.host(P - 8), "12345678", 8);
    krevo::u8 small = 0;
    EXPECT_EQ(krevo::kstrtou8_from_user(static_cast<const char*>(pages.user(P - 8)), 8, 10, &small), -kERANGE);
  });
}

}  // namespace
