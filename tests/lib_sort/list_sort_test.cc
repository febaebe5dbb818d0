// Stable merge sort of lists.
#include <krevo/list.h>
#include <krevo/list_sort.h>
#undef __init
#undef __initdata
#undef __exit

#include "krevo_test.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <vector>

namespace {

using krevo_test::kvector;

struct Item {
  int key;
  int seq;
  krevo::list_head link;
};

int compares, self_compares;
int cmp_items(void*, krevo::list_head* a, krevo::list_head* b) {
  compares++;
  if (a == b) self_compares++;
  return container_of(a, Item, link)->key - container_of(b, Item, link)->key;
}

void check_sorted_and_linked(krevo::list_head* head, kvector<Item>& items) {
  std::vector<std::pair<int, int>> want;
  for (auto& it : items) want.emplace_back(it.key, it.seq);
  std::stable_sort(want.begin(), want.end(), [](auto& x, auto& y) { return x.first < y.first; });
  std::vector<std::pair<int, int>> got;
  krevo::list_head* prev = head;
  for (krevo::list_head* p = head->next; p != head; p = p->next) {
    ASSERT_EQ(p->prev, prev);
    Item* it = container_of(p, Item, link);
    got.emplace_back(it->key, it->seq);
    prev = p;
  }
  EXPECT_EQ(head->prev, prev);  // the head's previous link is the last node
  EXPECT_EQ(got, want);
}

KERNEL_TEST(ListSort, StableAndRelinked) {
  std::mt19937 rng(9);
  for (size_t n : {0u, 1u, 2u, 3u, 10u, 257u, 1000u, 5000u}) {
    kvector<Item> items(n);
    krevo::list_head head;
    krevo::INIT_LIST_HEAD(&head);
    for (size_t i = 0; i < n; i++) {
      items[i].key = static_cast<int>(rng() % 20);  // many equal keys
      items[i].seq = static_cast<int>(i);
      krevo::list_add_tail(&items[i].link, &head);
    }
    compares = 0;
    krevo::list_sort(nullptr, &head, cmp_items);
    if (n < 2) {
      EXPECT_EQ(compares, 0);
    }
    check_sorted_and_linked(&head, items);
  }
}

KERNEL_TEST(ListSort, LongUnbalancedTailGivesTheCallerProgressCalls) {
  // One large sorted run merged with a short one leaves a long tail to relink; the
  // compare callback sees the same node twice once every 256 nodes of it.
  kvector<Item> items(2000);
  krevo::list_head head;
  krevo::INIT_LIST_HEAD(&head);
  for (size_t i = 0; i < items.size(); i++) {
    items[i].key = i < 1024 ? 0 : 1;
    items[i].seq = static_cast<int>(i);
    krevo::list_add_tail(&items[i].link, &head);
  }
  self_compares = 0;
  krevo::list_sort(nullptr, &head, cmp_items);
  EXPECT_GT(self_compares, 0);
  check_sorted_and_linked(&head, items);
}

}  // namespace
