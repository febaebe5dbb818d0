// ID trees and ID allocators against std::map / std::set models, with a checker for the
// layers' shape, counts and full bits.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <krevo/idr.h>

#include "kenv.h"

namespace {

using containers_test::warnings_in;
using krevo::idr;
using krevo::idr_layer;

constexpr int kEINVAL = -22, kENOENT = -2, kENOSPC = -28;  // the host's errno macros hide the kernel's names

void* ptr(long n) { return reinterpret_cast<void*>((n % 0x3FFFFFFF + 1) << 2); }
long err_of(const void* p) { return reinterpret_cast<long>(p); }
bool bit(const unsigned long* map, int i) { return (map[i / 32] >> (i % 32)) & 1; }
bool full(const idr_layer* p) { return p->bitmap[0] == ~0ul && p->bitmap[1] == ~0ul; }

struct Checker {
  std::set<const idr_layer*> leaves;
  std::map<int, void*> found;

  // leaf_bits: in an ID allocator's tree the leaves' slots hold bitmaps and their full
  // bits mean "bitmap full"; the caller checks those.
  void layer(const idr_layer* p, int layer, long base, bool ida) {
    EXPECT_EQ(p->layer, layer);
    // Only a leaf's prefix is ever used (by the hint); layers added on top while growing
    // keep the prefix of the ID that made the tree grow.
    if (layer == 0) {
      EXPECT_EQ(p->prefix, static_cast<int>(base & ~63l));
    }
    int count = 0;
    for (int i = 0; i < 64; i++) {
      const idr_layer* c = p->slots[i];
      long id = base + (static_cast<long>(i) << (6 * layer));
      if (!c) {
        EXPECT_FALSE(bit(p->bitmap, i)) << "full bit on an empty slot, layer " << layer;
        continue;
      }
      count++;
      EXPECT_LE(id, INT_MAX);
      if (layer == 0) {
        EXPECT_TRUE(ida || bit(p->bitmap, i));
        found[static_cast<int>(id)] = const_cast<idr_layer*>(c);
      } else {
        this->layer(c, layer - 1, id, ida);
        EXPECT_EQ(bit(p->bitmap, i), full(c)) << "full bit of slot " << i << " at layer " << layer;
      }
    }
    EXPECT_EQ(p->count, count);
    if (layer == 0) leaves.insert(p);
  }

  void tree(idr* idp, bool ida = false) {
    if (!idp->top) {
      EXPECT_EQ(idp->layers, 0);
      return;
    }
    EXPECT_EQ(idp->layers, idp->top->layer + 1);
    layer(idp->top, idp->top->layer, 0, ida);
    EXPECT_TRUE(!idp->hint || leaves.count(idp->hint)) << "hint is not a leaf of the tree";
  }
};

void check_idr(idr* idp, const std::map<int, void*>& model) {
  Checker c;
  c.tree(idp);
  EXPECT_EQ(c.found, model);
  EXPECT_EQ(krevo::idr_is_empty(idp), model.empty());
}

int collect(int id, void* p, void* data) {
  static_cast<std::vector<std::pair<int, void*>>*>(data)->push_back({id, p});
  return 0;
}

CONTAINERS_TEST(Idr, RandomAgainstModel) {
  std::mt19937 rng(5);
  DEFINE_IDR(tree);
  std::map<int, void*> model;
  long serial = 0;
  auto random_id = [&]() -> int {
    switch (rng() % 4) {
      case 0: return static_cast<int>(rng() % 70);
      case 1: return static_cast<int>(rng() % 5000);
      case 2: return static_cast<int>(rng() % 300000);
      default: return static_cast<int>(rng() & 0x7FFFFFFF);
    }
  };
  for (int step = 0; step < 15000; step++) {
    unsigned op = rng() % 100;
    if (op < 45) {
      int start = rng() % 3 ? static_cast<int>(rng() % 200) : random_id();
      int end = rng() % 3 ? 0 : start + static_cast<int>(rng() % 300) - 20;
      void* p = ptr(serial++);
      int want;
      long max = end > 0 ? end - 1 : INT_MAX;
      if (max < start) {
        want = kENOSPC;
      } else {
        long id = start;
        while (model.count(static_cast<int>(id))) id++;
        want = id > max ? kENOSPC : static_cast<int>(id);
      }
      int got = krevo::idr_alloc(&tree, p, start, end, krevo::GFP_KERNEL);
      ASSERT_EQ(got, want) << "start " << start << " end " << end;
      if (got >= 0) model[got] = p;
    } else if (op < 75 && !model.empty()) {
      auto it = model.lower_bound(random_id());
      if (it == model.end()) it = model.begin();
      krevo::idr_remove(&tree, it->first);
      model.erase(it);
    } else if (op < 85) {
      int id = random_id();
      auto it = model.lower_bound(id);
      if (it != model.end() && rng() % 2) id = it->first;
      auto m = model.find(id);
      ASSERT_EQ(krevo::idr_find(&tree, id), m == model.end() ? nullptr : m->second);
      if (m != model.end()) {
        void* p = ptr(serial++);
        ASSERT_EQ(krevo::idr_replace(&tree, p, id), m->second);
        m->second = p;
      } else {
        ASSERT_EQ(err_of(krevo::idr_replace(&tree, ptr(1), id)), kENOENT);
      }
    } else if (op < 95) {
      int id = random_id();
      auto it = model.lower_bound(id);
      void* p = krevo::idr_get_next(&tree, &id);
      if (it == model.end()) {
        ASSERT_EQ(p, nullptr);
      } else {
        ASSERT_EQ(p, it->second);
        ASSERT_EQ(id, it->first);
      }
    } else {
      std::vector<std::pair<int, void*>> all;
      ASSERT_EQ(krevo::idr_for_each(&tree, collect, &all), 0);
      ASSERT_EQ(all, (std::vector<std::pair<int, void*>>(model.begin(), model.end())));
    }
    if (step % 300 == 0) {
      check_idr(&tree, model);
      if (::testing::Test::HasFailure()) return;
      krevo::rcu_barrier();
    }
  }
  for (auto& [id, p] : model) krevo::idr_remove(&tree, id);
  EXPECT_EQ(tree.top, nullptr);
  EXPECT_EQ(tree.layers, 0);
  EXPECT_EQ(tree.hint, nullptr);
  krevo::idr_destroy(&tree);
  krevo::rcu_barrier();
}

CONTAINERS_TEST(Idr, AllocRangesAndGrowth) {
  DEFINE_IDR(a);
  for (int want : {0, 1, 2}) EXPECT_EQ(krevo::idr_alloc(&a, ptr(want), 0, 0, krevo::GFP_KERNEL), want);
  EXPECT_EQ(krevo::idr_find(&a, 1), ptr(1));
  EXPECT_EQ(krevo::idr_find(&a, 3), nullptr);
  EXPECT_EQ(krevo::idr_find(&a, -1), nullptr);
  EXPECT_EQ(krevo::idr_find(&a, INT_MAX), nullptr);
  krevo::idr_destroy(&a);

  DEFINE_IDR(b);
  EXPECT_EQ(krevo::idr_alloc(&b, ptr(0), 0, 1, krevo::GFP_KERNEL), 0);
  EXPECT_EQ(krevo::idr_alloc(&b, ptr(0), 0, 1, krevo::GFP_KERNEL), kENOSPC);
  EXPECT_EQ(krevo::idr_alloc(&b, ptr(0), 5, 3, krevo::GFP_KERNEL), kENOSPC);
  krevo::idr_destroy(&b);

  // Start 64 on an empty tree: the one empty layer is raised rather than given a
  // layer above it.
  DEFINE_IDR(c);
  EXPECT_EQ(krevo::idr_alloc(&c, ptr(64), 64, 0, krevo::GFP_KERNEL), 64);
  ASSERT_NE(c.top, nullptr);
  EXPECT_EQ(c.layers, 2);
  EXPECT_EQ(c.top->layer, 1);
  EXPECT_EQ(c.top->prefix, 0);
  EXPECT_EQ(c.top->count, 1);
  ASSERT_NE(c.top->slots[1], nullptr);
  EXPECT_EQ(c.top->slots[1]->prefix, 64);
  EXPECT_EQ(c.hint, c.top->slots[1]);

  // A full leaf sets its parent's full bit; freeing one of its IDs clears it.
  for (int i = 0; i < 64; i++) ASSERT_EQ(krevo::idr_alloc(&c, ptr(i), 0, 0, krevo::GFP_KERNEL), i);
  EXPECT_TRUE(bit(c.top->bitmap, 0));
  EXPECT_FALSE(bit(c.top->bitmap, 1));
  krevo::idr_remove(&c, 17);
  EXPECT_FALSE(bit(c.top->bitmap, 0));
  EXPECT_EQ(krevo::idr_alloc(&c, ptr(17), 0, 0, krevo::GFP_KERNEL), 17);
  EXPECT_EQ(krevo::idr_alloc(&c, ptr(65), 0, 0, krevo::GFP_KERNEL), 65);  // skips the full leaf
  std::map<int, void*> model;
  for (int i = 0; i <= 65; i++) model[i] = ptr(i);
  check_idr(&c, model);

  // The top of the range and the layer counts.
  struct {
    int id, layers;
  } deep[] = {{4095, 2}, {4096, 3}, {262144, 4}, {16777216, 5}, {INT_MAX, 6}, {1073741824, 6}};
  for (auto& d : deep) {
    ASSERT_EQ(krevo::idr_alloc(&c, ptr(d.id), d.id, 0, krevo::GFP_KERNEL), d.id);
    EXPECT_EQ(c.layers, d.layers) << d.id;
    model[d.id] = ptr(d.id);
  }
  EXPECT_EQ(krevo::idr_alloc(&c, ptr(0), INT_MAX, 0, krevo::GFP_KERNEL), kENOSPC);
  check_idr(&c, model);
  // Each removal drops at most one layer, and only when the top keeps just slot 0.
  krevo::idr_remove(&c, 1073741824);
  model.erase(1073741824);
  EXPECT_EQ(c.layers, 6);
  for (int i = 5; i-- > 0;) {
    krevo::idr_remove(&c, deep[i].id);
    model.erase(deep[i].id);
  }
  check_idr(&c, model);
  EXPECT_EQ(c.layers, 2);
  krevo::idr_destroy(&c);
  EXPECT_EQ(c.top, nullptr);
  EXPECT_EQ(c.layers, 0);
  krevo::rcu_barrier();
}

CONTAINERS_TEST(Idr, RemoveReplaceAndErrors) {
  int before = warnings_in("idr.cc");
  DEFINE_IDR(t);
  ASSERT_EQ(krevo::idr_alloc(&t, ptr(1), 100, 0, krevo::GFP_KERNEL), 100);
  EXPECT_EQ(t.layers, 2);

  // Never allocated: a warning and no change at all.
  std::vector<unsigned char> snap(reinterpret_cast<unsigned char*>(t.top),
                                  reinterpret_cast<unsigned char*>(t.top) + sizeof(idr_layer));
  idr_layer* leaf = t.top->slots[1];
  std::vector<unsigned char> snap_leaf(reinterpret_cast<unsigned char*>(leaf),
                                       reinterpret_cast<unsigned char*>(leaf) + sizeof(idr_layer));
  krevo::idr_remove(&t, 101);
  krevo::idr_remove(&t, 5000);
  krevo::idr_remove(&t, -3);  // negative: silently nothing
  EXPECT_EQ(memcmp(snap.data(), t.top, sizeof(idr_layer)), 0);
  EXPECT_EQ(memcmp(snap_leaf.data(), leaf, sizeof(idr_layer)), 0);

  EXPECT_EQ(err_of(krevo::idr_replace(&t, ptr(2), 101)), kENOENT);
  EXPECT_EQ(err_of(krevo::idr_replace(&t, ptr(2), -1)), kEINVAL);
  EXPECT_EQ(err_of(krevo::idr_replace(&t, ptr(2), 1 << 20)), kENOENT);
  EXPECT_EQ(krevo::idr_replace(&t, ptr(2), 100), ptr(1));
  EXPECT_EQ(krevo::idr_find(&t, 100), ptr(2));
  EXPECT_EQ(krevo::idr_alloc(&t, ptr(3), -1, 0, krevo::GFP_KERNEL), kEINVAL);

  // Removing the only ID of a two-layer tree empties it.
  krevo::idr_remove(&t, 100);
  EXPECT_EQ(t.top, nullptr);
  EXPECT_EQ(t.layers, 0);
  EXPECT_EQ(t.hint, nullptr);
  EXPECT_TRUE(krevo::idr_is_empty(&t));
  krevo::idr_remove(&t, 100);  // on an empty tree: a warning
  int id = 0;
  EXPECT_EQ(krevo::idr_get_next(&t, &id), nullptr);

  // A search that found an ID above the range keeps its layers but allocates nothing.
  ASSERT_EQ(krevo::idr_alloc(&t, ptr(4), 0, 0, krevo::GFP_KERNEL), 0);
  krevo::idr_remove(&t, 0);
  EXPECT_EQ(krevo::idr_alloc(&t, ptr(4), 5000, 0, krevo::GFP_KERNEL), 5000);
  for (int i = 5001; i < 5010; i++) ASSERT_EQ(krevo::idr_alloc(&t, ptr(i), i, 0, krevo::GFP_KERNEL), i);
  krevo::idr_remove(&t, 5000);
  EXPECT_FALSE(krevo::idr_is_empty(&t));
  krevo::idr_destroy(&t);
  krevo::rcu_barrier();
  EXPECT_GE(warnings_in("idr.cc"), before + 3);
  EXPECT_NE(containers_test::klog().find("idr_remove called for id=101 which is not allocated.\n"), std::string::npos);
}

CONTAINERS_TEST(Idr, CyclicAllocation) {
  DEFINE_IDR(t);
  for (int i = 0; i <= 5; i++) ASSERT_EQ(krevo::idr_alloc_cyclic(&t, ptr(i), 0, 0, krevo::GFP_KERNEL), i);
  krevo::idr_remove(&t, 5);
  EXPECT_EQ(krevo::idr_alloc_cyclic(&t, ptr(6), 0, 0, krevo::GFP_KERNEL), 6);
  krevo::idr_remove(&t, 2);
  // Bounded: nothing free in [7, 8) after the last one... wraps to start and finds 2.
  EXPECT_EQ(krevo::idr_alloc_cyclic(&t, ptr(7), 0, 8, krevo::GFP_KERNEL), 7);
  EXPECT_EQ(krevo::idr_alloc_cyclic(&t, ptr(2), 0, 8, krevo::GFP_KERNEL), 2);
  EXPECT_EQ(t.next_cyclic, 3);
  EXPECT_EQ(krevo::idr_alloc_cyclic(&t, ptr(5), 0, 8, krevo::GFP_KERNEL), 5);
  EXPECT_EQ(krevo::idr_alloc_cyclic(&t, ptr(9), 0, 8, krevo::GFP_KERNEL), kENOSPC);
  krevo::idr_destroy(&t);
  krevo::rcu_barrier();
}

CONTAINERS_TEST(Idr, PreloadFeedsAllocationsThatCannotSleep) {
  krevo::idr_preload(krevo::GFP_KERNEL);
  EXPECT_EQ(this_cpu_read(krevo::idr_preload_cnt), 12);
  int n = 0;
  for (idr_layer* p = this_cpu_read(krevo::idr_preload_head); p; p = p->slots[0]) n++;
  EXPECT_EQ(n, 12);
  DEFINE_IDR(t);
  krevo::spinlock_t lock{};
  {
    krevo::SpinLockGuard g(lock);
    EXPECT_EQ(krevo::idr_alloc(&t, ptr(1), 1 << 25, 0, krevo::GFP_NOWAIT), 1 << 25);
  }
  EXPECT_EQ(krevo::idr_find(&t, 1 << 25), ptr(1));
  krevo::idr_destroy(&t);
  krevo::rcu_barrier();
}

// --- ID allocators ---

void check_ida(krevo::ida* a, const std::set<int>& model) {
  Checker c;
  c.tree(&a->tree, true);
  std::set<int> got;
  for (auto& [slot, p] : c.found) {
    auto* b = reinterpret_cast<krevo::ida_bitmap*>(p);
    int busy = 0;
    for (int i = 0; i < krevo::IDA_BITMAP_BITS; i++)
      if (bit(b->bitmap, i)) {
        busy++;
        got.insert(slot * krevo::IDA_BITMAP_BITS + i);
      }
    EXPECT_EQ(b->busy_count, busy);
    EXPECT_NE(busy, 0) << "an empty bitmap stayed in the tree";
  }
  // A leaf's full bit is set exactly for its full bitmaps.
  for (const idr_layer* leaf : c.leaves)
    for (int i = 0; i < 64; i++) {
      auto* b = reinterpret_cast<krevo::ida_bitmap*>(leaf->slots[i]);
      EXPECT_EQ(bit(leaf->bitmap, i), b && b->busy_count == krevo::IDA_BITMAP_BITS);
    }
  EXPECT_EQ(got, model);
}

CONTAINERS_TEST(Ida, FirstIdsAndSecondBitmap) {
  DEFINE_IDA(a);
  std::set<int> model;
  for (int want = 0; want < 993; want++) {
    ASSERT_EQ(krevo::ida_simple_get(&a, 0, 0, krevo::GFP_KERNEL), want);
    model.insert(want);
  }
  ASSERT_NE(a.tree.top, nullptr);
  EXPECT_EQ(a.tree.layers, 1);
  auto* b0 = reinterpret_cast<krevo::ida_bitmap*>(a.tree.top->slots[0]);
  auto* b1 = reinterpret_cast<krevo::ida_bitmap*>(a.tree.top->slots[1]);
  ASSERT_NE(b1, nullptr);
  EXPECT_EQ(b0->busy_count, 992);
  EXPECT_EQ(b1->busy_count, 1);
  EXPECT_TRUE(bit(a.tree.top->bitmap, 0));
  check_ida(&a, model);
  krevo::ida_simple_remove(&a, 500);
  model.erase(500);
  EXPECT_FALSE(bit(a.tree.top->bitmap, 0));
  check_ida(&a, model);
  EXPECT_EQ(krevo::ida_simple_get(&a, 0, 0, krevo::GFP_KERNEL), 500);
  // Bounded ranges.
  EXPECT_EQ(krevo::ida_simple_get(&a, 10, 20, krevo::GFP_KERNEL), kENOSPC);
  EXPECT_EQ(krevo::ida_simple_get(&a, 2000, 2001, krevo::GFP_KERNEL), 2000);
  EXPECT_EQ(krevo::ida_simple_get(&a, 2000, 2001, krevo::GFP_KERNEL), kENOSPC);
  krevo::ida_destroy(&a);
  EXPECT_EQ(a.tree.top, nullptr);
  EXPECT_EQ(a.spare_bitmap, nullptr);
  krevo::rcu_barrier();
}

CONTAINERS_TEST(Ida, NeedsPreloadAndUndoesFailedGrowth) {
  DEFINE_IDA(a);
  int id = -1;
  EXPECT_EQ(krevo::ida_get_new_above(&a, 0, &id), -11);  // -EAGAIN: nothing preloaded
  ASSERT_EQ(krevo::ida_pre_get(&a, krevo::GFP_KERNEL), 1);
  EXPECT_EQ(a.tree.spare_count, 12);
  EXPECT_NE(a.spare_bitmap, nullptr);
  ASSERT_EQ(krevo::ida_get_new_above(&a, 0, &id), 0);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(a.tree.spare_count, 10);  // one layer used, one given back
  idr_layer* top = a.tree.top;

  // Leave a single spare layer: growing by two layers gets one and then fails, and
  // the layer it added goes back to the free list.
  std::vector<idr_layer*> taken;
  while (a.tree.spare_count > 1) {
    idr_layer* p = a.tree.spare_list;
    a.tree.spare_list = p->slots[0];
    p->slots[0] = nullptr;
    a.tree.spare_count--;
    taken.push_back(p);
  }
  int far = krevo::IDA_BITMAP_BITS * 64 * 64;  // needs three layers
  EXPECT_EQ(krevo::ida_get_new_above(&a, far, &id), -11);
  EXPECT_EQ(a.tree.top, top);
  EXPECT_EQ(a.tree.layers, 1);
  EXPECT_EQ(a.tree.spare_count, 1);
  idr_layer* back = a.tree.spare_list;
  EXPECT_EQ(back->count, 0);
  EXPECT_EQ(back->slots[0], nullptr);
  EXPECT_EQ(back->bitmap[0] | back->bitmap[1], 0u);

  for (idr_layer* p : taken) {
    p->slots[0] = a.tree.spare_list;
    a.tree.spare_list = p;
    a.tree.spare_count++;
  }
  EXPECT_EQ(krevo::ida_get_new_above(&a, far, &id), -11);  // the spare bitmap went to ID 0
  ASSERT_EQ(krevo::ida_pre_get(&a, krevo::GFP_KERNEL), 1);
  ASSERT_EQ(krevo::ida_get_new_above(&a, far, &id), 0);
  EXPECT_EQ(id, far);
  EXPECT_EQ(a.tree.layers, 3);
  check_ida(&a, {0, far});
  krevo::ida_destroy(&a);
  krevo::rcu_barrier();
}

CONTAINERS_TEST(Ida, TopOfTheRange) {
  DEFINE_IDA(a);
  // End 0: anything up to 2^31 - 1.
  EXPECT_EQ(krevo::ida_simple_get(&a, 0x7FFFFFF0u, 0, krevo::GFP_KERNEL), 0x7FFFFFF0);
  for (int i = 0x7FFFFFF1; i > 0 && i <= INT_MAX; i++) {
    ASSERT_EQ(krevo::ida_simple_get(&a, 0x7FFFFFF0u, 0, krevo::GFP_KERNEL), i);
    if (i == INT_MAX) break;
  }
  EXPECT_EQ(krevo::ida_simple_get(&a, 0x7FFFFFF0u, 0, krevo::GFP_KERNEL), kENOSPC);
  krevo::ida_simple_remove(&a, 0x7FFFFFF5u);
  EXPECT_EQ(krevo::ida_simple_get(&a, 0x7FFFFFF0u, 0, krevo::GFP_KERNEL), 0x7FFFFFF5);
  krevo::ida_destroy(&a);
  krevo::rcu_barrier();
}

CONTAINERS_TEST(Ida, RandomAgainstModelAndBadRemoves) {
  int before = warnings_in("idr.cc");
  std::mt19937 rng(3);
  DEFINE_IDA(a);
  std::set<int> model;
  for (int step = 0; step < 20000; step++) {
    unsigned op = rng() % 100;
    if (op < 55 || model.empty()) {
      unsigned start = rng() % 2 ? rng() % 3000 : rng() % 200000;
      unsigned end = rng() % 4 ? 0 : start + rng() % 2000;
      int want = static_cast<int>(start);
      while (model.count(want)) want++;
      if (end && static_cast<unsigned>(want) >= end) want = kENOSPC;
      int got = krevo::ida_simple_get(&a, start, end, krevo::GFP_KERNEL);
      ASSERT_EQ(got, want) << start << " " << end;
      if (got >= 0) model.insert(got);
    } else {
      auto it = model.lower_bound(static_cast<int>(rng() % 200000));
      if (it == model.end()) it = model.begin();
      krevo::ida_simple_remove(&a, static_cast<unsigned>(*it));
      model.erase(it);
    }
    if (step % 1000 == 0) {
      check_ida(&a, model);
      if (::testing::Test::HasFailure()) return;
    }
  }
  check_ida(&a, model);
  // Removing IDs that are not allocated warns and changes nothing.
  int absent = 0;
  while (model.count(absent)) absent++;
  for (int id : {absent, 1 << 30, -5}) krevo::ida_remove(&a, id);
  check_ida(&a, model);
  // The spare memory is trimmed back to one layer's worth after allocations.
  EXPECT_LE(a.tree.spare_count, 12);
  krevo::ida_destroy(&a);
  krevo::rcu_barrier();
  EXPECT_GE(warnings_in("idr.cc"), before + 3);
  EXPECT_NE(containers_test::klog().find("ida_remove called for id=1073741824 which is not allocated.\n"),
            std::string::npos);
}

}  // namespace
