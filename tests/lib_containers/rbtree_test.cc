// Red-black trees and timer queues, against ordered std containers.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <new>
#include <random>
#include <set>
#include <vector>

#include <krevo/rbtree.h>
#include <krevo/timerqueue.h>

#include "kenv.h"

namespace {

using krevo::rb_node;
using krevo::rb_root;

struct rec {
  int key = 0;
  int val = 0;
  int max_val = 0;  // the largest val in the subtree
  rb_node rb{};
};

rec* entry(rb_node* n) { return n ? rb_entry(n, rec, rb) : nullptr; }

int compute_max(rec* r) {
  int m = r->val;
  if (r->rb.left) m = std::max(m, entry(r->rb.left)->max_val);
  if (r->rb.right) m = std::max(m, entry(r->rb.right)->max_val);
  return m;
}

using Aug = krevo::rb_augment_for<rec, int, &rec::max_val, &rec::rb, compute_max>;

// Counting rotate callback: checks that old moved down below n.
std::vector<std::pair<rec*, rec*>> rotations;
void counting_rotate(rb_node* o, rb_node* n) {
  EXPECT_TRUE(n->left == o || n->right == o);
  rotations.push_back({entry(o), entry(n)});
  Aug::rotate(o, n);
}
constexpr krevo::rb_augment_callbacks counting = {Aug::propagate, Aug::copy, counting_rotate};

struct Tree {
  rb_root root = RB_ROOT;
  bool augmented = false;

  void insert(rec* r) {
    rb_node** p = &root.node;
    rb_node* parent = nullptr;
    if (augmented) r->max_val = r->val;
    while (*p) {
      parent = *p;
      rec* e = entry(parent);
      if (augmented && e->max_val < r->val) e->max_val = r->val;
      p = r->key < e->key ? &parent->left : &parent->right;
    }
    krevo::rb_link_node(&r->rb, parent, p);
    if (augmented)
      krevo::rb_insert_augmented(&r->rb, &root, &counting);
    else
      krevo::rb_insert_color(&r->rb, &root);
  }
  void erase(rec* r) {
    if (augmented)
      krevo::rb_erase_augmented(&r->rb, &root, &counting);
    else
      krevo::rb_erase(&r->rb, &root);
  }
  rec* find(int key) {
    rb_node* n = root.node;
    while (n) {
      rec* e = entry(n);
      if (key == e->key) return e;
      n = key < e->key ? n->left : n->right;
    }
    return nullptr;
  }
};

// Checks the red-black rules, the parent words and the order; returns the black height.
int check_subtree(rb_node* n, rb_node* parent, const int* lo, const int* hi, bool augmented, int* count) {
  if (!n) return 1;
  (*count)++;
  EXPECT_EQ(krevo::rb_parent(n), parent);
  EXPECT_EQ(n->parent_and_colour & 2, 0u);
  rec* e = entry(n);
  if (lo) {
    EXPECT_LE(*lo, e->key);
  }
  if (hi) {
    EXPECT_GE(*hi, e->key);
  }
  if (krevo::rb_is_red(n)) {
    EXPECT_FALSE(n->left && krevo::rb_is_red(n->left)) << "red node " << e->key << " has a red child";
    EXPECT_FALSE(n->right && krevo::rb_is_red(n->right)) << "red node " << e->key << " has a red child";
  }
  int bl = check_subtree(n->left, n, lo, &e->key, augmented, count);
  int br = check_subtree(n->right, n, &e->key, hi, augmented, count);
  EXPECT_EQ(bl, br) << "black heights differ below " << e->key;
  if (augmented) {
    EXPECT_EQ(e->max_val, compute_max(e)) << "stale summary at " << e->key;
  }
  return bl + (krevo::rb_is_black(n) ? 1 : 0);
}

void check_tree(Tree& t, const std::map<int, rec*>& model) {
  int count = 0;
  if (t.root.node) {
    EXPECT_TRUE(krevo::rb_is_black(t.root.node));
    EXPECT_EQ(krevo::rb_parent(t.root.node), nullptr);
  }
  check_subtree(t.root.node, nullptr, nullptr, nullptr, t.augmented, &count);
  ASSERT_EQ(static_cast<size_t>(count), model.size());
  // In-order both ways.
  auto it = model.begin();
  for (rb_node* n = krevo::rb_first(&t.root); n; n = krevo::rb_next(n), ++it) {
    ASSERT_NE(it, model.end());
    ASSERT_EQ(entry(n), it->second);
  }
  EXPECT_EQ(it, model.end());
  auto rit = model.rbegin();
  for (rb_node* n = krevo::rb_last(&t.root); n; n = krevo::rb_prev(n), ++rit) {
    ASSERT_NE(rit, model.rend());
    ASSERT_EQ(entry(n), rit->second);
  }
  // Post-order: children before parents, every node once.
  std::set<rec*> seen;
  for (rb_node* n = krevo::rb_first_postorder(&t.root); n; n = krevo::rb_next_postorder(n)) {
    EXPECT_TRUE(!n->left || seen.count(entry(n->left)));
    EXPECT_TRUE(!n->right || seen.count(entry(n->right)));
    EXPECT_TRUE(seen.insert(entry(n)).second);
  }
  EXPECT_EQ(seen.size(), model.size());
}

void random_run(bool augmented, unsigned seed) {
  std::mt19937 rng(seed);
  krevo_test::kvector<rec> pool(3000);
  std::vector<rec*> free_recs;
  for (auto& r : pool) free_recs.push_back(&r);
  std::map<int, rec*> model;
  Tree t;
  t.augmented = augmented;
  for (int step = 0; step < 60000; step++) {
    // Grow towards the pool size, then hover around it; shrink at the end.
    bool grow = step < 50000 ? rng() % 100 < (model.size() < 2000 ? 70u : 45u) : false;
    if (grow && !free_recs.empty()) {
      int key = static_cast<int>(rng() % 100000) - 50000;
      if (model.count(key)) {
        ASSERT_NE(t.find(key), nullptr);
        continue;
      }
      rec* r = free_recs.back();
      free_recs.pop_back();
      r->key = key;
      r->val = static_cast<int>(rng() % 1000000);
      t.insert(r);
      model[key] = r;
    } else if (!model.empty()) {
      auto it = model.begin();
      std::advance(it, rng() % std::min<size_t>(model.size(), 64));
      if (rng() % 2) it = model.lower_bound(static_cast<int>(rng() % 100000) - 50000);
      if (it == model.end()) continue;
      t.erase(it->second);
      free_recs.push_back(it->second);
      model.erase(it);
    }
    if (step % 997 == 0) {
      check_tree(t, model);
      if (::testing::Test::HasFailure()) return;
    }
  }
  check_tree(t, model);
  EXPECT_TRUE(model.empty() || t.root.node);
}

KERNEL_TEST(RbTree, RandomAgainstModel) { random_run(false, 1); }
KERNEL_TEST(RbTree, AugmentedRandomAgainstModel) { random_run(true, 2); }

KERNEL_TEST(RbTree, EmptyTreeInsertAndEraseOnly) {
  Tree t;
  rec a;
  a.key = 5;
  t.insert(&a);
  EXPECT_EQ(t.root.node, &a.rb);
  EXPECT_EQ(a.rb.parent_and_colour, 1u);  // black, no parent
  t.erase(&a);
  EXPECT_EQ(t.root.node, nullptr);
  EXPECT_EQ(krevo::rb_first(&t.root), nullptr);
  EXPECT_EQ(krevo::rb_last(&t.root), nullptr);
  EXPECT_EQ(krevo::rb_first_postorder(&t.root), nullptr);
  EXPECT_EQ(krevo::rb_next_postorder(nullptr), nullptr);
}

KERNEL_TEST(RbTree, ClearedNodeHasNoNeighbours) {
  Tree t;
  rec a, b;
  a.key = 1;
  b.key = 2;
  t.insert(&a);
  t.insert(&b);
  t.erase(&a);
  EXPECT_FALSE(krevo::RB_EMPTY_NODE(&a.rb));  // erase leaves the words stale
  krevo::RB_CLEAR_NODE(&a.rb);
  EXPECT_TRUE(krevo::RB_EMPTY_NODE(&a.rb));
  EXPECT_EQ(krevo::rb_next(&a.rb), nullptr);
  EXPECT_EQ(krevo::rb_prev(&a.rb), nullptr);
}

KERNEL_TEST(RbTree, PostorderOfThree) {
  Tree t;
  rec r[3];
  for (int i = 0; i < 3; i++) {
    r[i].key = i;
    t.insert(&r[i]);
  }
  ASSERT_EQ(t.root.node, &r[1].rb);
  std::vector<int> order;
  rec *pos, *n;
  rbtree_postorder_for_each_entry_safe(pos, n, &t.root, rb) order.push_back(pos->key);
  EXPECT_EQ(order, (std::vector<int>{0, 2, 1}));
}

KERNEL_TEST(RbTree, RotateCallbackOncePerRotationOldFirst) {
  Tree t;
  t.augmented = true;
  rec r[3];
  for (int i = 0; i < 3; i++) r[i].key = r[i].val = i;
  rotations.clear();
  t.insert(&r[0]);
  t.insert(&r[1]);
  EXPECT_TRUE(rotations.empty());
  t.insert(&r[2]);  // one left rotation: 0 moves down, 1 up
  ASSERT_EQ(rotations.size(), 1u);
  EXPECT_EQ(rotations[0].first, &r[0]);
  EXPECT_EQ(rotations[0].second, &r[1]);
  EXPECT_EQ(r[1].max_val, 2);
  EXPECT_EQ(r[0].max_val, 0);

  // A zig-zag: 5, 3, 4 takes two rotations (left at 3, then right at 5).
  Tree z;
  z.augmented = true;
  rec s[3];
  int keys[3] = {5, 3, 4};
  for (int i = 0; i < 3; i++) s[i].key = s[i].val = keys[i];
  rotations.clear();
  for (auto& x : s) z.insert(&x);
  ASSERT_EQ(rotations.size(), 2u);
  EXPECT_EQ(rotations[0], std::make_pair(&s[1], &s[2]));
  EXPECT_EQ(rotations[1], std::make_pair(&s[0], &s[2]));
  EXPECT_EQ(z.root.node, &s[2].rb);
  EXPECT_EQ(s[2].max_val, 5);
}

// Builds a tree by hand: a perfect tree of 7 nodes with the given colours (in key order 1-7).
void build7(Tree& t, rec* r, const char* colours) {
  for (int i = 0; i < 7; i++) r[i].key = i + 1;
  auto link = [&](int n, int parent, int l, int rr) {
    r[n].rb.parent_and_colour = (parent < 0 ? 0 : reinterpret_cast<unsigned long>(&r[parent].rb)) |
                                (colours[n] == 'B' ? krevo::RB_BLACK : krevo::RB_RED);
    r[n].rb.left = l < 0 ? nullptr : &r[l].rb;
    r[n].rb.right = rr < 0 ? nullptr : &r[rr].rb;
  };
  link(3, -1, 1, 5);
  link(1, 3, 0, 2);
  link(5, 3, 4, 6);
  for (int leaf : {0, 2}) link(leaf, 1, -1, -1);
  for (int leaf : {4, 6}) link(leaf, 5, -1, -1);
  t.root.node = &r[3].rb;
}

std::string colours(rec* r) {
  std::string s;
  for (int i = 0; i < 7; i++) s += krevo::rb_is_black(&r[i].rb) ? 'B' : 'R';
  return s;
}

KERNEL_TEST(RbTree, EraseLeavesRecolourOrRotateAsExpected) {
  {
    // A red leaf goes without any rotation or recolouring.
    Tree t;
    t.augmented = true;
    rec r[7];
    build7(t, r, "RBRBRBR");
    for (auto& x : r) x.val = x.key;
    for (int i : {0, 2, 4, 6, 1, 5, 3}) r[i].max_val = compute_max(&r[i]);
    rotations.clear();
    t.erase(&r[0]);
    EXPECT_TRUE(rotations.empty());
    EXPECT_EQ(colours(r).substr(1), "BRBRBR");
    std::map<int, rec*> model;
    for (int i = 1; i < 7; i++) model[i + 1] = &r[i];
    check_tree(t, model);
  }
  {
    // A black leaf whose sibling subtree is all black: the shortage climbs to the root
    // by recolouring alone.
    Tree t;
    t.augmented = true;
    rec r[7];
    build7(t, r, "BBBBBBB");
    for (auto& x : r) x.val = x.key;
    for (int i : {0, 2, 4, 6, 1, 5, 3}) r[i].max_val = compute_max(&r[i]);
    rotations.clear();
    t.erase(&r[0]);
    EXPECT_TRUE(rotations.empty());
    EXPECT_EQ(colours(r).substr(1), "BRBBRB");  // 2 B, 3 R, 4 B, 5 B, 6 R, 7 B
    std::map<int, rec*> model;
    for (int i = 1; i < 7; i++) model[i + 1] = &r[i];
    check_tree(t, model);
  }
}

KERNEL_TEST(RbTree, ReplaceNodeKeepsShape) {
  for (bool rcu : {false, true}) {
    Tree t;
    krevo_test::kvector<rec> r(20);
    std::map<int, rec*> model;
    for (int i = 0; i < 20; i++) {
      r[i].key = i * 2;
      t.insert(&r[i]);
      model[i * 2] = &r[i];
    }
    for (int victim : {0, 7, 19, 10}) {
      rec* old = model[victim * 2];
      rec* repl = new (krevo_test::arena_alloc(sizeof(rec))) rec(*old);
      unsigned long pc = old->rb.parent_and_colour;
      if (rcu)
        krevo::rb_replace_node_rcu(&old->rb, &repl->rb, &t.root);
      else
        krevo::rb_replace_node(&old->rb, &repl->rb, &t.root);
      EXPECT_EQ(repl->rb.parent_and_colour, pc);
      model[victim * 2] = repl;
      check_tree(t, model);
    }
    for (auto& [k, v] : model)
      if (v < r.data() || v >= r.data() + r.size()) krevo_test::arena_free(v);
  }
}

// --- timer queues ---

using krevo::timerqueue_head;
using krevo::timerqueue_node;

std::vector<timerqueue_node*> queue_order(timerqueue_head* h) {
  std::vector<timerqueue_node*> out;
  for (auto* n = krevo::timerqueue_getnext(h); n; n = krevo::timerqueue_iterate_next(n)) out.push_back(n);
  return out;
}

KERNEL_TEST(TimerQueue, OrderEarliestAndEqualTimes) {
  timerqueue_head h;
  krevo::timerqueue_init_head(&h);
  timerqueue_node a, b, c, d;
  for (auto* n : {&a, &b, &c, &d}) krevo::timerqueue_init(n);
  a.expiry = 100;
  b.expiry = 100;
  c.expiry = -5;
  d.expiry = INT64_MIN;
  EXPECT_TRUE(krevo::timerqueue_add(&h, &a));
  EXPECT_FALSE(krevo::timerqueue_add(&h, &b));  // equal time: not earlier, goes behind
  EXPECT_TRUE(krevo::timerqueue_add(&h, &c));   // negative before positive
  EXPECT_EQ(queue_order(&h), (std::vector<timerqueue_node*>{&c, &a, &b}));
  EXPECT_TRUE(krevo::timerqueue_add(&h, &d));
  EXPECT_EQ(krevo::timerqueue_getnext(&h), &d);

  EXPECT_TRUE(krevo::timerqueue_del(&h, &d));  // earliest moves to its successor
  EXPECT_EQ(krevo::timerqueue_getnext(&h), &c);
  EXPECT_TRUE(krevo::RB_EMPTY_NODE(&d.node));
  EXPECT_TRUE(krevo::timerqueue_del(&h, &a));  // not the earliest
  EXPECT_EQ(krevo::timerqueue_getnext(&h), &c);
  EXPECT_TRUE(krevo::timerqueue_del(&h, &c));
  EXPECT_EQ(krevo::timerqueue_getnext(&h), &b);
  EXPECT_FALSE(krevo::timerqueue_del(&h, &b));
  EXPECT_EQ(krevo::timerqueue_getnext(&h), nullptr);
  EXPECT_EQ(h.root.node, nullptr);
  EXPECT_EQ(krevo::timerqueue_iterate_next(nullptr), nullptr);
}

CONTAINERS_TEST(TimerQueue, MisuseWarnsAndLeavesQueueIntact) {
  timerqueue_head h;
  krevo::timerqueue_init_head(&h);
  timerqueue_node a, b, c;
  for (auto* n : {&a, &b, &c}) krevo::timerqueue_init(n);
  a.expiry = 1;
  b.expiry = 2;
  c.expiry = 3;
  krevo::timerqueue_add(&h, &a);
  krevo::timerqueue_add(&h, &b);
  krevo::timerqueue_add(&h, &c);
  EXPECT_TRUE(krevo::timerqueue_del(&h, &b));
  // A second delete of the same node warns; the tree must not be touched.
  EXPECT_TRUE(krevo::timerqueue_del(&h, &b));
  EXPECT_EQ(queue_order(&h), (std::vector<timerqueue_node*>{&a, &c}));
  EXPECT_GE(containers_test::warnings_in("timerqueue.cc"), 1);
}

KERNEL_TEST(TimerQueue, RandomAgainstModel) {
  std::mt19937 rng(7);
  timerqueue_head h;
  krevo::timerqueue_init_head(&h);
  krevo_test::kvector<timerqueue_node> nodes(1500);
  std::map<std::pair<krevo::s64, int>, timerqueue_node*> model;  // (expiry, sequence)
  std::map<timerqueue_node*, std::pair<krevo::s64, int>> where;
  std::vector<timerqueue_node*> idle;
  for (auto& n : nodes) {
    krevo::timerqueue_init(&n);
    idle.push_back(&n);
  }
  int seq = 0;
  for (int step = 0; step < 40000; step++) {
    if (!idle.empty() && (rng() % 2 || model.empty())) {
      timerqueue_node* n = idle.back();
      idle.pop_back();
      // Few distinct times, so that equal expiries are common; both signs; both words.
      n->expiry = (static_cast<krevo::s64>(static_cast<int>(rng() % 64) - 32) << 31) + (rng() % 3);
      bool earliest_before = model.empty() || n->expiry < model.begin()->first.first;
      ASSERT_EQ(krevo::timerqueue_add(&h, n), earliest_before);
      model[{n->expiry, seq}] = n;
      where[n] = {n->expiry, seq};
      seq++;
    } else {
      auto it = model.begin();
      if (rng() % 3) std::advance(it, rng() % model.size());
      timerqueue_node* n = it->second;
      model.erase(it);
      where.erase(n);
      ASSERT_EQ(krevo::timerqueue_del(&h, n), !model.empty());
      ASSERT_TRUE(krevo::RB_EMPTY_NODE(&n->node));
      idle.push_back(n);
    }
    ASSERT_EQ(krevo::timerqueue_getnext(&h), model.empty() ? nullptr : model.begin()->second);
    if (step % 500 == 0) {
      std::vector<timerqueue_node*> want;
      for (auto& [k, v] : model) want.push_back(v);
      ASSERT_EQ(queue_order(&h), want);
    }
  }
}

}  // namespace
