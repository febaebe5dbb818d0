// Lock-free readers on CPU 1 while CPU 0 changes the container: entries that stay in
// place are always found, and whatever is found is whole. Nodes are recycled (freed after
// each grace period and allocated again), so a node freed too early shows as a wrong or
// missing entry.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <new>
#include <random>
#include <vector>

#include <krevo/assoc_array.h>
#include <krevo/idr.h>
#include <krevo/radix-tree.h>
#include <krevo/rcupdate.h>

#include "kenv.h"

namespace {

using containers_test::start_on_cpu1;

void* item(unsigned long index) { return reinterpret_cast<void*>((index % 0x3FFFFFFF + 1) << 2); }

CONTAINERS_TEST(RcuReaders, RadixTreeGrowsAndShrinksUnderReaders) {
  krevo::radix_tree_root root = RADIX_TREE_INIT(krevo::GFP_KERNEL);
  ASSERT_EQ(krevo::radix_tree_insert(&root, 0, item(0)), 0);
  ASSERT_EQ(krevo::radix_tree_insert(&root, 5000, item(5000)), 0);
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::thread reader = start_on_cpu1([&] {
    std::mt19937 rng(2);
    while (!stop) {
      krevo::rcu_read_lock();
      EXPECT_EQ(krevo::radix_tree_lookup(&root, 0), item(0));
      EXPECT_EQ(krevo::radix_tree_lookup(&root, 5000), item(5000));
      unsigned long idx = rng() % 2 ? rng() % 64 : rng();
      void* e = krevo::radix_tree_lookup(&root, idx);
      EXPECT_TRUE(e == nullptr || e == item(idx));
      void* res[16];
      unsigned n = krevo::radix_tree_gang_lookup(&root, res, 0, 2);
      EXPECT_GE(n, 1u);
      if (n) {
        EXPECT_EQ(res[0], item(0));
      }
      krevo::rcu_read_unlock();
      reads++;
    }
  });
  std::mt19937 rng(3);
  std::vector<unsigned long> present;
  for (int step = 0; step < 20000; step++) {
    if (present.size() < 40 && rng() % 2) {
      // Far indexes make the tree grow on top; deleting them lets it shrink again.
      unsigned long idx = rng() % 3 == 0 ? rng() : 1 + rng() % 200;
      if (idx == 5000 || idx == 0) continue;
      if (krevo::radix_tree_insert(&root, idx, item(idx)) == 0) present.push_back(idx);
    } else if (!present.empty()) {
      size_t k = rng() % present.size();
      EXPECT_EQ(krevo::radix_tree_delete(&root, present[k]), item(present[k]));
      present.erase(present.begin() + static_cast<long>(k));
    }
    if (step % 64 == 0) krevo::rcu_barrier();
  }
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  for (unsigned long idx : present) krevo::radix_tree_delete(&root, idx);
  krevo::radix_tree_delete(&root, 0);
  krevo::radix_tree_delete(&root, 5000);
  EXPECT_EQ(root.top_entry, nullptr);
  krevo::rcu_barrier();
}

CONTAINERS_TEST(RcuReaders, IdrUnderReaders) {
  DEFINE_IDR(tree);
  std::vector<int> stable;
  for (int i = 0; i < 50; i++) stable.push_back(krevo::idr_alloc(&tree, item(1000000 + i), i * 100, 0, krevo::GFP_KERNEL));
  std::atomic<bool> stop{false};
  std::thread reader = start_on_cpu1([&] {
    while (!stop) {
      krevo::rcu_read_lock();
      for (size_t i = 0; i < stable.size(); i++)
        EXPECT_EQ(krevo::idr_find(&tree, stable[i]), item(1000000 + i));
      krevo::rcu_read_unlock();
    }
  });
  std::mt19937 rng(4);
  std::vector<int> churn;
  for (int step = 0; step < 20000; step++) {
    if (churn.size() < 200 && rng() % 2) {
      int id = krevo::idr_alloc(&tree, item(7), static_cast<int>(rng() % 2 ? rng() % 6000 : rng() % 3000000), 0,
                                krevo::GFP_KERNEL);
      ASSERT_GE(id, 0);
      churn.push_back(id);
    } else if (!churn.empty()) {
      size_t k = rng() % churn.size();
      krevo::idr_remove(&tree, churn[k]);
      churn.erase(churn.begin() + static_cast<long>(k));
    }
    if (step % 64 == 0) krevo::rcu_barrier();
  }
  stop = true;
  reader.join();
  krevo::idr_destroy(&tree);
  krevo::rcu_barrier();
}

using Key = unsigned long;
struct Obj {
  Key key;
};
const krevo::assoc_array_ops ops = {
    [](const void* k, int level) -> unsigned long { return level < 32 ? *static_cast<const Key*>(k) : 0; },
    [](const void* o, int level) -> unsigned long { return level < 32 ? static_cast<const Obj*>(o)->key : 0; },
    [](const void* o, const void* k) { return static_cast<const Obj*>(o)->key == *static_cast<const Key*>(k); },
    [](const void* o, const void* k) {
      Key d = static_cast<const Obj*>(o)->key ^ *static_cast<const Key*>(k);
      return d ? __builtin_ctzl(d) : -1;
    },
    [](void* o) { krevo_test::arena_free(o); },
};

Obj* make(Key k) { return new (krevo_test::arena_alloc(sizeof(Obj))) Obj{k}; }

CONTAINERS_TEST(RcuReaders, AssocArrayUnderReaders) {
  krevo::assoc_array a = ASSOC_ARRAY_INIT;
  std::vector<Key> stable;
  for (Key k = 0; k < 40; k++) stable.push_back(k * 0x01010101u);
  for (Key k : stable) krevo::assoc_array_apply_edit(krevo::assoc_array_insert(&a, &ops, &k, make(k)));
  std::atomic<bool> stop{false};
  std::thread reader = start_on_cpu1([&] {
    while (!stop) {
      krevo::rcu_read_lock();
      for (Key k : stable) {
        auto* o = static_cast<Obj*>(krevo::assoc_array_find(&a, &ops, &k));
        EXPECT_TRUE(o && o->key == k);
      }
      krevo::rcu_read_unlock();
    }
  });
  std::mt19937 rng(5);
  std::map<Key, bool> churn;
  for (int step = 0; step < 5000; step++) {
    Key k = (rng() & 0xFFF) << (rng() % 3 * 8) | 0x80000000u;  // never a stable key
    if (churn.count(k)) {
      krevo::assoc_array_apply_edit(krevo::assoc_array_delete(&a, &ops, &k));
      churn.erase(k);
    } else {
      krevo::assoc_array_apply_edit(krevo::assoc_array_insert(&a, &ops, &k, make(k)));
      churn[k] = true;
    }
    if (step % 32 == 0) krevo::rcu_barrier();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(a.leaf_count, stable.size() + churn.size());
  krevo::assoc_array_destroy(&a, &ops);
  krevo::rcu_barrier();
}

}  // namespace
