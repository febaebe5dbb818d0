// Doubly linked lists and hash-chain lists.
#include <gtest/gtest.h>

#include <vector>

#include <krevo/list.h>

#include "krevo_test.h"

namespace {

using krevo::hlist_head;
using krevo::hlist_node;
using krevo::list_head;

struct item {
  int v;
  list_head link;
  hlist_node hnode;
};

std::vector<int> values(list_head* head) {
  std::vector<int> out;
  item* pos;
  list_for_each_entry(pos, head, link) out.push_back(pos->v);
  return out;
}

std::vector<int> values_reverse(list_head* head) {
  std::vector<int> out;
  item* pos;
  list_for_each_entry_reverse(pos, head, link) out.push_back(pos->v);
  return out;
}

KERNEL_TEST(List, EmptyHeadPointsAtItself) {
  LIST_HEAD(head);
  EXPECT_EQ(head.next, &head);
  EXPECT_EQ(head.prev, &head);
  EXPECT_TRUE(krevo::list_empty(&head));
  EXPECT_TRUE(krevo::list_empty_careful(&head));
  EXPECT_EQ(list_first_entry_or_null(&head, item, link), nullptr);
}

KERNEL_TEST(List, AddDelAndPoison) {
  LIST_HEAD(head);
  item a{1, {}, {}}, b{2, {}, {}}, c{3, {}, {}};
  krevo::list_add(&a.link, &head);       // 1
  krevo::list_add_tail(&b.link, &head);  // 1 2
  krevo::list_add(&c.link, &head);       // 3 1 2
  EXPECT_EQ(values(&head), (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(values_reverse(&head), (std::vector<int>{2, 1, 3}));
  EXPECT_TRUE(krevo::list_is_last(&b.link, &head));
  EXPECT_EQ(list_first_entry_or_null(&head, item, link), &c);

  krevo::list_del(&a.link);
  EXPECT_EQ(reinterpret_cast<krevo::uintptr_t>(a.link.next), 0x100u);
  EXPECT_EQ(reinterpret_cast<krevo::uintptr_t>(a.link.prev), 0x200u);
  EXPECT_EQ(values(&head), (std::vector<int>{3, 2}));

  krevo::list_del_init(&c.link);
  EXPECT_TRUE(krevo::list_empty(&c.link));
  EXPECT_TRUE(krevo::list_is_singular(&head));
  krevo::list_del(&b.link);
  EXPECT_TRUE(krevo::list_empty(&head));
}

KERNEL_TEST(List, MoveReplaceRotateSpliceCut) {
  LIST_HEAD(head);
  LIST_HEAD(other);
  krevo_test::kvector<item> it(6);
  for (int i = 0; i < 6; i++) {
    it[i].v = i;
    krevo::list_add_tail(&it[i].link, i < 4 ? &head : &other);
  }
  krevo::list_move_tail(&it[0].link, &head);  // 1 2 3 0
  krevo::list_move(&it[3].link, &head);       // 3 1 2 0
  EXPECT_EQ(values(&head), (std::vector<int>{3, 1, 2, 0}));
  krevo::list_rotate_left(&head);  // 1 2 0 3
  EXPECT_EQ(values(&head), (std::vector<int>{1, 2, 0, 3}));

  item r{9, {}, {}};
  krevo::list_replace_init(&it[2].link, &r.link);
  EXPECT_TRUE(krevo::list_empty(&it[2].link));
  EXPECT_EQ(values(&head), (std::vector<int>{1, 9, 0, 3}));

  krevo::list_splice_init(&other, &head);  // 4 5 1 9 0 3
  EXPECT_TRUE(krevo::list_empty(&other));
  EXPECT_EQ(values(&head), (std::vector<int>{4, 5, 1, 9, 0, 3}));

  LIST_HEAD(cut);
  krevo::list_cut_position(&cut, &head, &it[1].link);
  EXPECT_EQ(values(&cut), (std::vector<int>{4, 5, 1}));
  EXPECT_EQ(values(&head), (std::vector<int>{9, 0, 3}));
  krevo::list_splice_tail_init(&cut, &head);
  EXPECT_EQ(values(&head), (std::vector<int>{9, 0, 3, 4, 5, 1}));
  EXPECT_EQ(values_reverse(&head), (std::vector<int>{1, 5, 4, 3, 0, 9}));

  // Deleting while walking.
  item *pos, *n;
  list_for_each_entry_safe(pos, n, &head, link) if (pos->v % 2) krevo::list_del(&pos->link);
  EXPECT_EQ(values(&head), (std::vector<int>{0, 4}));
}

KERNEL_TEST(HList, AddBeforeBehindDelMove) {
  HLIST_HEAD(h);
  item a{1, {}, {}}, b{2, {}, {}}, c{3, {}, {}}, d{4, {}, {}};
  krevo::INIT_HLIST_NODE(&a.hnode);
  EXPECT_TRUE(krevo::hlist_unhashed(&a.hnode));
  krevo::hlist_add_head(&a.hnode, &h);           // 1
  krevo::hlist_add_head(&b.hnode, &h);           // 2 1
  krevo::hlist_add_behind(&c.hnode, &b.hnode);   // 2 3 1
  krevo::hlist_add_before(&d.hnode, &b.hnode);   // 4 2 3 1
  auto vals = [](hlist_head* head) {
    std::vector<int> out;
    item* pos;
    hlist_for_each_entry(pos, head, hnode) out.push_back(pos->v);
    return out;
  };
  EXPECT_EQ(vals(&h), (std::vector<int>{4, 2, 3, 1}));
  krevo::hlist_del(&d.hnode);  // the first one
  EXPECT_EQ(reinterpret_cast<krevo::uintptr_t>(d.hnode.next), 0x100u);
  EXPECT_EQ(reinterpret_cast<krevo::uintptr_t>(d.hnode.pprev), 0x200u);
  krevo::hlist_del_init(&a.hnode);  // the last one
  EXPECT_TRUE(krevo::hlist_unhashed(&a.hnode));
  krevo::hlist_del_init(&a.hnode);  // a no-op now
  EXPECT_EQ(vals(&h), (std::vector<int>{2, 3}));

  HLIST_HEAD(h2);
  krevo::hlist_move_list(&h, &h2);
  EXPECT_TRUE(krevo::hlist_empty(&h));
  EXPECT_EQ(vals(&h2), (std::vector<int>{2, 3}));
  item* pos;
  hlist_node* n;
  hlist_for_each_entry_safe(pos, n, &h2, hnode) krevo::hlist_del(&pos->hnode);
  EXPECT_TRUE(krevo::hlist_empty(&h2));
}

}  // namespace
