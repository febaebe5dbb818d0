// The allocating copies and the fault-safe probes: duplicates of kernel strings and
// buffers, the read-only data that kstrdup_const hands back as it is, copies of user
// buffers and strings with their error pointers, and the probes over backed and
// unbacked kernel pages and user holes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_errno_off.h"
#include <krevo/errno.h>
#include <krevo/sched.h>
#include <krevo/sections.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/uaccess.h>
#include <krevo/vmalloc.h>
#include "kernel_memory.h"
#include "krevo_test.h"
#include "log_capture.h"
#include "user_pages.h"

using namespace krevo;
using krevo_test::Page;
using krevo_test::UserPages;

namespace {

constexpr u32 kUser = UserPages::kBase;  // two mapped pages, then a hole

template <typename T = char>
T __user* user_ptr(u32 va) {
  return reinterpret_cast<T __user*>(static_cast<uintptr_t>(va));
}
template <typename T = char>
T* kaddr(u32 va) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(va));
}

// The first kernel address past the end of RAM.
u32 past_ram(u32 ram) { return ram <= (256u << 20) ? 0x80000000u + ram : 0xA0000000u + (ram - (256u << 20)); }

const char kLiteral[] = "read-only text of the image";
char writable[] = "writable text of the image";

KERNEL_TEST(KernelCopies, DuplicatesOfStringsAndBuffers) {
  char* s = kstrdup(kLiteral, GFP_KERNEL);
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s, kLiteral);
  EXPECT_STREQ(s, kLiteral);
  EXPECT_EQ(kstrdup(nullptr, GFP_KERNEL), nullptr);
  EXPECT_EQ(kstrndup(nullptr, 4, GFP_KERNEL), nullptr);

  struct Case {
    size_t max;
    const char* want;
  } cases[] = {{0, ""}, {4, "read"}, {27, kLiteral}, {1000, kLiteral}};
  for (const Case& c : cases) {
    char* t = kstrndup(kLiteral, c.max, GFP_KERNEL);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, c.want) << c.max;
    EXPECT_GE(ksize(t), std::strlen(c.want) + 1);
    kfree(t);
  }
  u8* m = static_cast<u8*>(kmemdup(kLiteral, 5, GFP_KERNEL));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::memcmp(m, "read-", 5), 0);
  kfree(m);
  kfree(s);
}

// A string in the image's read-only data is its own duplicate and is never freed; a
// writable static, a kmalloc block and a stack string are copied.
KERNEL_TEST(KernelCopies, ReadOnlyDataIsHandedBackAsItIs) {
  EXPECT_TRUE(is_kernel_rodata(kLiteral));
  EXPECT_TRUE(is_kernel_rodata("a literal"));
  EXPECT_FALSE(is_kernel_rodata(writable));
  const char* lit = kstrdup_const(kLiteral, GFP_KERNEL);
  EXPECT_EQ(lit, kLiteral);
  kfree_const(lit);  // nothing happens
  EXPECT_EQ(kstrdup_const(nullptr, GFP_KERNEL), nullptr);

  char stack[] = "on the stack";
  const char* sources[] = {writable, stack};
  for (const char* src : sources) {
    const char* c = kstrdup_const(src, GFP_KERNEL);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, src);
    EXPECT_STREQ(c, src);
    kfree_const(c);
  }
  kvfree(nullptr);
  void* v = vmalloc(3 * 4096);
  ASSERT_NE(v, nullptr);
  kvfree(v);
}

class UserCopies : public ::testing::Test {
 protected:
  void SetUp() override { std::memset(pages.host(0), 'x', 2 * 4096); }
  template <typename F>
  void with_user_pages(F fn) {
    pages.run_with_user_limit(fn);
  }
  krevo_test::KernelEnv env;
  UserPages pages{env, {Page::Mapped, Page::Mapped, Page::Hole, Page::Hole}};
};

TEST_F(UserCopies, MemdupUser) {
  for (u32 k = 0; k < 100; k++) pages.host(4096 - 50)[k] = static_cast<u8>(k + 1);
  with_user_pages([&] {
    // Across the page boundary.
    auto* p = static_cast<u8*>(memdup_user(user_ptr<void>(kUser + 4096 - 50), 100));
    ASSERT_FALSE(IS_ERR(p));
    for (u32 k = 0; k < 100; k++) EXPECT_EQ(p[k], k + 1);
    kfree(p);
    auto* q = static_cast<u8*>(memdup_user_nul(user_ptr<void>(kUser + 4096 - 50), 100));
    ASSERT_FALSE(IS_ERR(q));
    EXPECT_EQ(q[99], 100);
    EXPECT_EQ(q[100], 0);
    kfree(q);
    // Into the hole, from a kernel address, and across the top of user space.
    EXPECT_EQ(PTR_ERR(memdup_user(user_ptr<void>(2 * 4096 + kUser - 10), 20)), -EFAULT);
    EXPECT_EQ(PTR_ERR(memdup_user_nul(user_ptr<void>(2 * 4096 + kUser - 10), 20)), -EFAULT);
    EXPECT_EQ(PTR_ERR(memdup_user(kLiteral, 4)), -EFAULT);
    EXPECT_EQ(PTR_ERR(memdup_user(user_ptr<void>(0x7FFFFFF0u), 0x20)), -EFAULT);
    // More than any class holds.
    EXPECT_EQ(PTR_ERR(memdup_user(user_ptr<void>(kUser), 0xFFFFFFF0u)), -ENOMEM);
  });
}

// strndup_user takes at most n bytes including the NUL: n - 1 characters fit, n do not;
// a fault is -EFAULT, and the copy is always terminated.
TEST_F(UserCopies, StrndupUser) {
  std::memcpy(pages.host(0), "abcdefg", 8);       // 7 characters
  std::memcpy(pages.host(2 * 4096 - 3), "xyz", 3); // runs into the hole
  with_user_pages([&] {
    char* s = strndup_user(user_ptr(kUser), 8);
    ASSERT_FALSE(IS_ERR(s));
    EXPECT_STREQ(s, "abcdefg");
    kfree(s);
    EXPECT_EQ(PTR_ERR(strndup_user(user_ptr(kUser), 7)), -EINVAL);
    EXPECT_EQ(PTR_ERR(strndup_user(user_ptr(kUser + 2 * 4096 - 3), 100)), -EFAULT);
    EXPECT_EQ(PTR_ERR(strndup_user(user_ptr(kUser + 2 * 4096), 100)), -EFAULT);
    EXPECT_EQ(PTR_ERR(strndup_user(kLiteral, 100)), -EFAULT);
  });
}

// Page by page: RAM that the memory map holds, the image, and the test arena are read
// and written; the register window, RAM past the memory map, the empty mapped windows,
// a host stack's guard page, the space past the image and a user hole give -EFAULT
// without a report, and the bytes before the first unbacked page are still copied.
TEST_F(UserCopies, ProbesDecidePageByPage) {
  std::string text;
  with_user_pages([&] {
    LogCapture log;
    u8 buf[64];
    void* block = kmalloc(256, GFP_KERNEL);
    ASSERT_NE(block, nullptr);
    std::memset(block, 7, 256);
    auto* arena = static_cast<u8*>(krevo_test::arena_alloc(64));
    std::memset(arena, 9, 64);

    EXPECT_EQ(probe_kernel_read(buf, block, 64), 0);
    EXPECT_EQ(buf[63], 7);
    EXPECT_EQ(probe_kernel_read(buf, kLiteral, 8), 0);
    EXPECT_EQ(std::memcmp(buf, kLiteral, 8), 0);
    EXPECT_EQ(probe_kernel_read(buf, arena, 64), 0);
    EXPECT_EQ(buf[0], 9);
    EXPECT_EQ(probe_kernel_write(block, "probe", 5), 0);
    EXPECT_EQ(std::memcmp(block, "probe", 5), 0);
    EXPECT_EQ(probe_kernel_read(buf, user_ptr(kUser), 16), 0);  // a user page under the kernel segment
    EXPECT_EQ(buf[15], 'x');

    const u32 unbacked[] = {
        0x90000000u, 0x9FFFFFF0u,                     // the register window
        past_ram(env.board().ram_bytes()),            // past the memory map
        0xD0000000u, 0xDF7FF000u,                     // the mapped windows, none mapped
        0xDF800000u, 0xDF880000u,                     // host stacks' guard pages
        reinterpret_cast<uintptr_t>(__image_end) + 4096 * 64,  // past the image
        kUser + 2 * 4096,                             // a user hole
    };
    for (u32 a : unbacked) {
      std::memset(buf, 1, sizeof buf);
      EXPECT_EQ(probe_kernel_read(buf, kaddr(a), 8), -EFAULT) << std::hex << a;
      EXPECT_EQ(probe_kernel_write(kaddr(a), buf, 8), -EFAULT) << std::hex << a;
      char str[8];
      EXPECT_EQ(strncpy_from_unsafe(str, kaddr(a), 8), -EFAULT) << std::hex << a;
      EXPECT_EQ(str[0], '\0');
    }
    // Up to the hole: the first 16 bytes arrive, the rest does not.
    std::memset(buf, 1, sizeof buf);
    EXPECT_EQ(probe_kernel_read(buf, user_ptr(kUser + 2 * 4096 - 16), 32), -EFAULT);
    EXPECT_EQ(buf[15], 'x');
    EXPECT_EQ(current->pagefault_disabled, 0);
    EXPECT_EQ(get_fs(), USER_DS);
    kfree(block);
    text = log.text();
  });
  EXPECT_EQ(text, "");
}

// strncpy_from_unsafe stops at the NUL, at a fault or after count bytes, and always
// terminates: a string of count characters or more loses its last one.
KERNEL_TEST(KernelCopies, StrncpyFromUnsafe) {
  struct Case {
    const char* src;
    long count;
    long result;
    const char* want;
  } cases[] = {
      {"abcdefgh", 5, 5, "abcd"}, {"abcdefgh", 9, 9, "abcdefgh"}, {"abcdefgh", 8, 8, "abcdefg"},
      {"abc", 10, 4, "abc"},      {"", 3, 1, ""},
  };
  for (const Case& c : cases) {
    char dst[16];
    std::memset(dst, 'z', sizeof dst);
    EXPECT_EQ(strncpy_from_unsafe(dst, c.src, c.count), c.result) << c.src << " " << c.count;
    EXPECT_STREQ(dst, c.want);
  }
  char dst[4] = {'q', 'q', 'q', 'q'};
  EXPECT_EQ(strncpy_from_unsafe(dst, "abc", 0), 0);
  EXPECT_EQ(strncpy_from_unsafe(dst, "abc", -1), 0);
  EXPECT_EQ(dst[0], 'q');
  EXPECT_EQ(current->pagefault_disabled, 0);
}

}  // namespace
