// The kernel's containers against std::map and std::unordered_map, from 1e3 to 1e6
// elements: the cost of one insertion plus one removal (building a container of N
// elements and emptying it again), and of one lookup in a container of N elements.
//
// Kernel code runs in kernel context on the board's CPU 0; the whole measuring loop runs
// there. Build without the sanitizers for meaningful figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <unordered_map>
#include <vector>

#include "krevo_test.h"

#include <krevo/assoc_array.h>
#include <krevo/idr.h>
#include <krevo/radix-tree.h>
#include <krevo/rbtree.h>
#include <krevo/rcupdate.h>

namespace {

krevo_test::KernelEnv& env() {
  static krevo_test::KernelEnv* e = [] {
    auto* k = new krevo_test::KernelEnv();
    k->run([] {
      krevo::radix_tree_init();
      krevo::idr_init_cache();
    });
    return k;
  }();
  return *e;
}

// N distinct random 32-bit keys, and the same keys in another random order (lookups).
struct Keys {
  std::vector<krevo::u32> insert_order, lookup_order;
};
const Keys& keys(size_t n) {
  static std::map<size_t, Keys> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  std::mt19937 rng(static_cast<unsigned>(n));
  std::vector<krevo::u32> v;
  std::unordered_map<krevo::u32, bool> seen;
  while (v.size() < n) {
    krevo::u32 k = rng();
    if (seen.emplace(k, true).second) v.push_back(k);
  }
  Keys& k = cache[n];
  k.insert_order = v;
  std::shuffle(v.begin(), v.end(), rng);
  k.lookup_order = v;
  return k;
}

// 0 .. n-1 shuffled: dense indexes, as a file's pages.
std::vector<krevo::u32> dense(size_t n) {
  std::vector<krevo::u32> v(n);
  std::iota(v.begin(), v.end(), 0u);
  std::shuffle(v.begin(), v.end(), std::mt19937(7));
  return v;
}

void* item_for(krevo::u32 k) { return reinterpret_cast<void*>((static_cast<uintptr_t>(k) << 2) | 4); }

void set_rates(benchmark::State& state, size_t ops_per_iteration) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ops_per_iteration));
  state.counters["ns/op"] = benchmark::Counter(static_cast<double>(state.iterations() * ops_per_iteration),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// --- red-black tree ---

struct rec {
  krevo::u32 key;
  krevo::rb_node rb;
};

rec* rb_search(krevo::rb_root* root, krevo::u32 key) {
  krevo::rb_node* n = root->node;
  while (n) {
    rec* r = rb_entry(n, rec, rb);
    if (key == r->key) return r;
    n = key < r->key ? n->left : n->right;
  }
  return nullptr;
}

void rb_insert(krevo::rb_root* root, rec* r) {
  krevo::rb_node** p = &root->node;
  krevo::rb_node* parent = nullptr;
  while (*p) {
    parent = *p;
    p = r->key < rb_entry(parent, rec, rb)->key ? &parent->left : &parent->right;
  }
  krevo::rb_link_node(&r->rb, parent, p);
  krevo::rb_insert_color(&r->rb, root);
}

void BM_RbTree_InsertErase(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  const Keys& k = keys(n);
  std::vector<rec> recs(n);
  for (size_t i = 0; i < n; i++) recs[i].key = k.insert_order[i];
  env().run([&] {
    for (auto _ : state) {
      krevo::rb_root root = RB_ROOT;
      for (auto& r : recs) rb_insert(&root, &r);
      for (auto& r : recs) krevo::rb_erase(&r.rb, &root);
      benchmark::DoNotOptimize(root.node);
    }
  });
  set_rates(state, 2 * n);
}

void BM_RbTree_Lookup(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  const Keys& k = keys(n);
  std::vector<rec> recs(n);
  krevo::rb_root root = RB_ROOT;
  for (size_t i = 0; i < n; i++) {
    recs[i].key = k.insert_order[i];
    rb_insert(&root, &recs[i]);
  }
  size_t i = 0;
  env().run([&] {
    for (auto _ : state) {
      benchmark::DoNotOptimize(rb_search(&root, k.lookup_order[i]));
      if (++i == n) i = 0;
    }
  });
  set_rates(state, 1);
}

// --- radix tree ---

void radix_insert_erase(benchmark::State& state, const std::vector<krevo::u32>& idx) {
  env().run([&] {
    for (auto _ : state) {
      krevo::radix_tree_root root = RADIX_TREE_INIT(krevo::GFP_KERNEL);
      for (krevo::u32 i : idx)
        if (krevo::radix_tree_insert(&root, i, item_for(i))) state.SkipWithError("insert failed");
      for (krevo::u32 i : idx) krevo::radix_tree_delete(&root, i);
      krevo::rcu_barrier();
    }
  });
  set_rates(state, 2 * idx.size());
}

void radix_lookup(benchmark::State& state, const std::vector<krevo::u32>& idx, const std::vector<krevo::u32>& order) {
  env().run([&] {
    krevo::radix_tree_root root = RADIX_TREE_INIT(krevo::GFP_KERNEL);
    for (krevo::u32 i : idx)
      if (krevo::radix_tree_insert(&root, i, item_for(i))) state.SkipWithError("insert failed");
    size_t j = 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(krevo::radix_tree_lookup(&root, order[j]));
      if (++j == order.size()) j = 0;
    }
    for (krevo::u32 i : idx) krevo::radix_tree_delete(&root, i);
    krevo::rcu_barrier();
  });
  set_rates(state, 1);
}

void BM_Radix_Dense_InsertErase(benchmark::State& state) { radix_insert_erase(state, dense(static_cast<size_t>(state.range(0)))); }
void BM_Radix_Dense_Lookup(benchmark::State& state) {
  auto idx = dense(static_cast<size_t>(state.range(0)));
  auto order = idx;
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  radix_lookup(state, idx, order);
}
// Random 32-bit indexes: most items get a bottom node of their own.
void BM_Radix_Sparse_InsertErase(benchmark::State& state) {
  radix_insert_erase(state, keys(static_cast<size_t>(state.range(0))).insert_order);
}
void BM_Radix_Sparse_Lookup(benchmark::State& state) {
  const Keys& k = keys(static_cast<size_t>(state.range(0)));
  radix_lookup(state, k.insert_order, k.lookup_order);
}

// --- ID tree ---

void BM_Idr_AllocRemove(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  auto order = dense(n);
  env().run([&] {
    for (auto _ : state) {
      DEFINE_IDR(tree);
      for (size_t i = 0; i < n; i++)
        if (krevo::idr_alloc(&tree, item_for(static_cast<krevo::u32>(i)), 0, 0, krevo::GFP_KERNEL) < 0)
          state.SkipWithError("alloc failed");
      for (krevo::u32 id : order) krevo::idr_remove(&tree, static_cast<int>(id));
      krevo::idr_destroy(&tree);
      krevo::rcu_barrier();
    }
  });
  set_rates(state, 2 * n);
}

void BM_Idr_Find(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  auto order = dense(n);
  env().run([&] {
    DEFINE_IDR(tree);
    for (size_t i = 0; i < n; i++) {
      if (krevo::idr_alloc(&tree, item_for(static_cast<krevo::u32>(i)), 0, 0, krevo::GFP_KERNEL) < 0)
        state.SkipWithError("idr_alloc failed");
    }
    size_t j = 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(krevo::idr_find(&tree, static_cast<int>(order[j])));
      if (++j == n) j = 0;
    }
    krevo::idr_destroy(&tree);
    krevo::rcu_barrier();
  });
  set_rates(state, 1);
}

// --- associative array (32-bit keys) ---

struct aobj {
  krevo::u32 key;
};
const krevo::assoc_array_ops aops = {
    [](const void* k, int level) -> unsigned long { return level < 32 ? *static_cast<const krevo::u32*>(k) : 0; },
    [](const void* o, int level) -> unsigned long { return level < 32 ? static_cast<const aobj*>(o)->key : 0; },
    [](const void* o, const void* k) { return static_cast<const aobj*>(o)->key == *static_cast<const krevo::u32*>(k); },
    [](const void* o, const void* k) {
      krevo::u32 d = static_cast<const aobj*>(o)->key ^ *static_cast<const krevo::u32*>(k);
      return d ? __builtin_ctz(d) : -1;
    },
    [](void*) {},
};

bool assoc_apply(krevo::assoc_array_edit* e) {
  if (!e || reinterpret_cast<uintptr_t>(e) >= static_cast<uintptr_t>(-4095)) return false;
  krevo::assoc_array_apply_edit(e);
  return true;
}

void BM_AssocArray_InsertErase(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  const Keys& k = keys(n);
  std::vector<aobj> objs(n);
  for (size_t i = 0; i < n; i++) objs[i].key = k.insert_order[i];
  env().run([&] {
    for (auto _ : state) {
      krevo::assoc_array a = ASSOC_ARRAY_INIT;
      size_t ops = 0;
      for (auto& o : objs) {
        if (!assoc_apply(krevo::assoc_array_insert(&a, &aops, &o.key, &o))) state.SkipWithError("insert failed");
        if (++ops % 256 == 0) krevo::rcu_barrier();  // edits are freed after a grace period
      }
      for (auto& o : objs) {
        if (!assoc_apply(krevo::assoc_array_delete(&a, &aops, &o.key))) state.SkipWithError("delete failed");
        if (++ops % 256 == 0) krevo::rcu_barrier();
      }
      krevo::rcu_barrier();
    }
  });
  set_rates(state, 2 * n);
}

void BM_AssocArray_Find(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  const Keys& k = keys(n);
  std::vector<aobj> objs(n);
  env().run([&] {
    krevo::assoc_array a = ASSOC_ARRAY_INIT;
    for (size_t i = 0; i < n; i++) {
      objs[i].key = k.insert_order[i];
      if (!assoc_apply(krevo::assoc_array_insert(&a, &aops, &objs[i].key, &objs[i]))) state.SkipWithError("insert failed");
      if (i % 256 == 0) krevo::rcu_barrier();
    }
    size_t j = 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(krevo::assoc_array_find(&a, &aops, &k.lookup_order[j]));
      if (++j == n) j = 0;
    }
    krevo::assoc_array_destroy(&a, &aops);
    krevo::rcu_barrier();
  });
  set_rates(state, 1);
}

// --- standard library references ---

template <typename Map>
void BM_Std_InsertErase(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  const Keys& k = keys(n);
  for (auto _ : state) {
    Map m;
    for (krevo::u32 key : k.insert_order) m.emplace(key, item_for(key));
    for (krevo::u32 key : k.insert_order) m.erase(key);
    benchmark::DoNotOptimize(m.size());
  }
  set_rates(state, 2 * n);
}

template <typename Map>
void BM_Std_Lookup(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  const Keys& k = keys(n);
  Map m;
  for (krevo::u32 key : k.insert_order) m.emplace(key, item_for(key));
  size_t j = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.find(k.lookup_order[j]));
    if (++j == n) j = 0;
  }
  set_rates(state, 1);
}

using StdMap = std::map<krevo::u32, void*>;
using StdHash = std::unordered_map<krevo::u32, void*>;

#define SIZES RangeMultiplier(10)->Range(1000, 1000000)

BENCHMARK(BM_RbTree_InsertErase)->SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RbTree_Lookup)->SIZES;
BENCHMARK(BM_Radix_Dense_InsertErase)->SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Radix_Dense_Lookup)->SIZES;
// Sparse trees need a node per item: the interim allocator's 32 MB hold about 1e4 of them
// comfortably.
BENCHMARK(BM_Radix_Sparse_InsertErase)->RangeMultiplier(10)->Range(1000, 10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Radix_Sparse_Lookup)->RangeMultiplier(10)->Range(1000, 10000);
BENCHMARK(BM_Idr_AllocRemove)->SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Idr_Find)->SIZES;
BENCHMARK(BM_AssocArray_InsertErase)->SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssocArray_Find)->SIZES;
BENCHMARK_TEMPLATE(BM_Std_InsertErase, StdMap)->SIZES->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Std_Lookup, StdMap)->SIZES;
BENCHMARK_TEMPLATE(BM_Std_InsertErase, StdHash)->SIZES->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Std_Lookup, StdHash)->SIZES;

}  // namespace
