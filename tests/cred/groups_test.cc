// Supplementary groups: the shell sort against std::sort, the binary search, and
// getgroups/setgroups through user memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "host_errno_off.h"
#include "user_pages.h"
#include "cred_env.h"

namespace k = krevo;
using krevo_test::Page;
using krevo_test::UserPages;

namespace {

std::vector<k::kgid_t> random_ids(std::mt19937& rng, int n, k::kgid_t span) {
  std::uniform_int_distribution<k::kgid_t> d(0, span);
  std::vector<k::kgid_t> v(static_cast<size_t>(n));
  for (k::kgid_t& g : v) g = d(rng);
  return v;
}

}  // namespace

CRED_TEST(Groups, SortMatchesStdSortAndSearchFinds) {
  std::mt19937 rng(1234);
  std::vector<int> sizes = {0, 1, 2, 3, 4, 5, 12, 13, 14, 40, 41, 121, 122, 365, 1000, 4096};
  for (int n : sizes) {
    // Small spans give duplicates; the full span puts ids above 2^31 (unsigned order).
    for (k::kgid_t span : {k::kgid_t{7}, k::kgid_t{0xFFFFFFFEu}}) {
      std::vector<k::kgid_t> ids = random_ids(rng, n, span);
      k::group_info* gi = k::groups_alloc(n);
      ASSERT_NE(gi, nullptr);
      std::copy(ids.begin(), ids.end(), gi->gid);
      k::groups_sort(gi);
      std::sort(ids.begin(), ids.end());
      ASSERT_TRUE(std::equal(ids.begin(), ids.end(), gi->gid)) << "n=" << n << " span=" << span;
      for (k::kgid_t g : ids) EXPECT_TRUE(k::groups_search(gi, g));
      for (int probe = 0; probe < 32; probe++) {
        k::kgid_t g = random_ids(rng, 1, 0xFFFFFFFFu)[0];
        EXPECT_EQ(k::groups_search(gi, g), std::binary_search(ids.begin(), ids.end(), g));
      }
      k::put_group_info(gi);
    }
  }
  EXPECT_FALSE(k::groups_search(nullptr, 0));
  EXPECT_FALSE(k::groups_search(&k::init_groups, 0));
}

// The largest list comes from the virtual-area allocator when the general one refuses.
CRED_TEST(Groups, LargestList) {
  k::group_info* gi = k::groups_alloc(k::GROUPS_MAX);
  ASSERT_NE(gi, nullptr);
  for (int i = 0; i < k::GROUPS_MAX; i++) gi->gid[i] = static_cast<k::kgid_t>(k::GROUPS_MAX - i);
  k::groups_sort(gi);
  for (int i = 0; i < k::GROUPS_MAX; i++) ASSERT_EQ(gi->gid[i], static_cast<k::kgid_t>(i + 1));
  EXPECT_TRUE(k::groups_search(gi, 1));
  EXPECT_FALSE(k::groups_search(gi, k::GROUPS_MAX + 1));
  k::put_group_info(gi);
}

TEST(Groups, GetAndSetThroughUserMemory) {
  krevo_test::KernelEnv env;
  UserPages up(env, {Page::Mapped, Page::Hole});
  constexpr std::uint32_t kList = 0x100, kOut = 0x800;
  constexpr std::uint32_t kEdge = UserPages::kPage - 8;  // two ids fit before the hole
  std::uint32_t in[] = {5, 1, 0x80000000u, 5};
  std::memcpy(up.host(kList), in, sizeof(in));
  std::uint32_t bad[] = {3, 0xFFFFFFFFu};
  std::memcpy(up.host(kList + 0x40), bad, sizeof(bad));
  std::memcpy(up.host(kEdge), in, 8);
  auto* list = static_cast<const k::kgid_t*>(up.user(kList));
  auto* out = static_cast<k::kgid_t*>(up.user(kOut));
  up.run_with_user_limit([&] {
    cred_test::bring_up_creds();
    current->flags &= ~k::PF_SUPERPRIV;
    ASSERT_EQ(k::sys_setgroups(4, list), 0);
    EXPECT_TRUE(current->flags & k::PF_SUPERPRIV);
    EXPECT_EQ(k::sys_getgroups(0, nullptr), 4);
    EXPECT_EQ(k::sys_getgroups(3, out), -EINVAL);
    EXPECT_EQ(k::sys_getgroups(-1, out), -EINVAL);
    EXPECT_EQ(k::sys_getgroups(4, out), 4);
    EXPECT_TRUE(k::in_group_p(0x80000000u));
    EXPECT_TRUE(k::in_group_p(0));  // the fsgid
    EXPECT_FALSE(k::in_group_p(2));
    EXPECT_TRUE(k::in_egroup_p(5));

    // Refused lists change nothing.
    EXPECT_EQ(k::sys_setgroups(2, static_cast<const k::kgid_t*>(up.user(kList + 0x40))), -EINVAL);
    EXPECT_EQ(k::sys_setgroups(65537, list), -EINVAL);
    EXPECT_EQ(k::sys_setgroups(-1, list), -EINVAL);
    EXPECT_EQ(k::sys_setgroups(3, static_cast<const k::kgid_t*>(up.user(kEdge))), -EFAULT);
    EXPECT_EQ(k::sys_getgroups(4, static_cast<k::kgid_t*>(up.user(UserPages::kPage - 4))), -EFAULT);
    EXPECT_EQ(k::current_cred()->group_info->ngroups, 4);

    // 65536 passes the size check (and then reads into the hole).
    EXPECT_EQ(k::sys_setgroups(65536, static_cast<const k::kgid_t*>(up.user(0x200))), -EFAULT);

    // Without CAP_SETGID nothing else is looked at.
    cred_test::commit_edited([](k::cred* c) { k::cap_lower(c->cap_effective, k::CAP_SETGID); });
    EXPECT_EQ(k::sys_setgroups(-1, list), -EPERM);
    EXPECT_EQ(k::sys_setgroups(1, list), -EPERM);
    EXPECT_EQ(k::sys_getgroups(4, out), 4);  // reading needs no privilege
    cred_test::drop_own_creds();
  });
  std::uint32_t got[4];
  std::memcpy(got, up.host(kOut), sizeof(got));
  EXPECT_EQ(std::vector<std::uint32_t>(got, got + 4),
            (std::vector<std::uint32_t>{1, 5, 5, 0x80000000u}));
}
