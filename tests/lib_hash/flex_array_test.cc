// Flexible arrays.
#include <gtest/gtest.h>

#include <cstring>

#include "host_errno_off.h"
#include <krevo/flex_array.h>
#include <krevo/reciprocal_div.h>
#include "krevo_test.h"

using namespace krevo;

namespace {

bool all_bytes(const void* p, size_t n, u8 v) {
  const u8* b = static_cast<const u8*>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i] != v) return false;
  return true;
}

KERNEL_TEST(ReciprocalDiv, DividesLikeDivision) {
  struct reciprocal_value r = reciprocal_value(3);
  EXPECT_EQ(r.m, 1431655766u);
  EXPECT_EQ(r.sh1, 1);
  EXPECT_EQ(r.sh2, 1);
  EXPECT_EQ(reciprocal_divide(0xFFFFFFFFu, r), 1431655765u);
  for (u32 d : {1u, 2u, 4u, 7u, 1019u, 1024u, 4096u, 0x80000001u})
    for (u32 a : {0u, 1u, 1023u, 1024u, 1025u, 123456789u, 0xFFFFFFFFu})
      EXPECT_EQ(reciprocal_divide(a, reciprocal_value(d)), a / d) << a << "/" << d;
}

TEST(FlexArray, SizesAndLimits) {
  krevo_test::KernelEnv env;
  env.run([] {
    struct Case {
      int size;
      unsigned total;
      bool ok;
    } cases[] = {
        {4, 1019, true}, {4, 1020, true}, {4, 1019 * 1024, true}, {4, 1019 * 1024 + 1, false},
        {4096, 1019, true}, {4096, 1020, false}, {4097, 1, false}, {0, 1, false}, {0, 0, true},
        {-1, 1, false},
    };
    for (const Case& c : cases) {
      flex_array* fa = flex_array_alloc(c.size, c.total, GFP_KERNEL);
      EXPECT_EQ(fa != nullptr, c.ok) << c.size << " x " << c.total;
      if (fa) flex_array_free(fa);
    }
    flex_array* fa = flex_array_alloc(4, 1020, GFP_KERNEL);
    ASSERT_NE(fa, nullptr);
    EXPECT_EQ(fa->elems_per_part, 1024);
    EXPECT_EQ(flex_array_get(fa, 0), nullptr);  // no part yet
    flex_array_free(fa);
  });
}

TEST(FlexArray, HeadResidentElements) {
  krevo_test::KernelEnv env;
  env.run([] {
    flex_array* fa = flex_array_alloc(4, 1019, GFP_KERNEL);
    ASSERT_NE(fa, nullptr);
    EXPECT_TRUE(all_bytes(flex_array_get(fa, 1018), 4, 0x6c));
    u32 v = 0x12345678;
    EXPECT_EQ(flex_array_put(fa, 1018, &v, GFP_KERNEL), 0);
    EXPECT_EQ(*static_cast<u32*>(flex_array_get(fa, 1018)), v);
    EXPECT_EQ(static_cast<char*>(flex_array_get(fa, 1018)) - static_cast<char*>(flex_array_get(fa, 0)), 1018 * 4);
    EXPECT_EQ(flex_array_put(fa, 1019, &v, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(flex_array_get(fa, 1019), nullptr);
    EXPECT_EQ(flex_array_clear(fa, 1018), 0);
    EXPECT_TRUE(all_bytes(flex_array_get(fa, 1018), 4, 0x6c));
    EXPECT_EQ(flex_array_prealloc(fa, 0, 1019, GFP_KERNEL), 0);
    EXPECT_EQ(flex_array_shrink(fa), 0);
    flex_array_free(fa);

    fa = flex_array_alloc(4, 1019, GFP_KERNEL | __GFP_ZERO);
    ASSERT_NE(fa, nullptr);
    EXPECT_TRUE(all_bytes(flex_array_get(fa, 7), 4, 0));
    flex_array_free(fa);
  });
}

TEST(FlexArray, PartsAllocatedOnUseAndShrunk) {
  krevo_test::KernelEnv env;
  env.run([] {
    flex_array* fa = flex_array_alloc(sizeof(void*), 3000, GFP_KERNEL);
    ASSERT_NE(fa, nullptr);
    void* ptrs[3000];
    for (unsigned i = 0; i < 3000; i += 7) {
      ptrs[i] = &ptrs[i];
      ASSERT_EQ(flex_array_put(fa, i, &ptrs[i], GFP_KERNEL), 0);
    }
    for (unsigned i = 0; i < 3000; i += 7) EXPECT_EQ(flex_array_get_ptr(fa, i), &ptrs[i]) << i;
    EXPECT_TRUE(all_bytes(flex_array_get(fa, 1), 4, 0x6c));
    // Element 1024 starts the second part.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(flex_array_get(fa, 1024)) % 4096, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(flex_array_get(fa, 1023)) % 4096, 4096u - 4);
    EXPECT_EQ(flex_array_shrink(fa), 0);
    // Clearing every element of part 1 lets shrink give it back.
    for (unsigned i = 1024; i < 2048; i++) ASSERT_EQ(flex_array_clear(fa, i), 0);
    EXPECT_EQ(flex_array_shrink(fa), 1);
    EXPECT_EQ(flex_array_get(fa, 1500), nullptr);
    EXPECT_EQ(flex_array_get_ptr(fa, 1500), nullptr);
    EXPECT_EQ(flex_array_clear(fa, 1500), -EINVAL);
    EXPECT_EQ(flex_array_get_ptr(fa, 2051), &ptrs[2051]);  // part 2 stays
    flex_array_free(fa);

    // Element size of a page: one element per part.
    fa = flex_array_alloc(4096, 1019, GFP_KERNEL);
    ASSERT_NE(fa, nullptr);
    static char page[4096];
    memset(page, 'x', sizeof(page));
    ASSERT_EQ(flex_array_put(fa, 1018, page, GFP_KERNEL), 0);
    EXPECT_EQ(memcmp(flex_array_get(fa, 1018), page, 4096), 0);
    EXPECT_EQ(flex_array_get(fa, 1017), nullptr);
    flex_array_free(fa);
  });
}

TEST(FlexArray, Prealloc) {
  krevo_test::KernelEnv env;
  env.run([] {
    flex_array* empty = flex_array_alloc(4, 0, GFP_KERNEL);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(flex_array_prealloc(empty, 0, 0, GFP_KERNEL), 0);
    flex_array_free(empty);

    flex_array* fa = flex_array_alloc(16, 2000, GFP_KERNEL);  // 256 per part
    ASSERT_NE(fa, nullptr);
    EXPECT_EQ(flex_array_prealloc(fa, 2000, 0, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(flex_array_prealloc(fa, 5, 0, GFP_KERNEL), 0);
    EXPECT_EQ(flex_array_prealloc(fa, 1990, 11, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(flex_array_prealloc(fa, 5, 0xFFFFFFFFu, GFP_KERNEL), -ENOSPC);  // would wrap round
    EXPECT_EQ(fa->parts[0], nullptr);
    EXPECT_EQ(flex_array_prealloc(fa, 300, 300, GFP_KERNEL | __GFP_ZERO), 0);  // parts 1 and 2
    EXPECT_EQ(fa->parts[0], nullptr);
    EXPECT_NE(fa->parts[1], nullptr);
    EXPECT_NE(fa->parts[2], nullptr);
    EXPECT_EQ(fa->parts[3], nullptr);
    EXPECT_TRUE(all_bytes(flex_array_get(fa, 300), 16, 0));
    EXPECT_EQ(flex_array_shrink(fa), 0);  // zeroed parts are not free
    flex_array_free(fa);
  });
}

}  // namespace
