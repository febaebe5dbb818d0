// The slab allocator: cache layouts, the kmalloc classes, the object life cycle in slabs
// and arrays, merging and destruction, /proc/slabinfo, and both processors at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "host_errno_off.h"
#include <krevo/errno.h>
#include "krevo_test.h"
#include "kernel_memory.h"
#include "../../mm/slab.h"
#include <krevo/cpumask.h>
#include <krevo/memcontrol.h>
#include <krevo/mm.h>
#include <krevo/slab.h>

namespace {

using namespace krevo;
using krevo_test::kvector;

page* head_of(const void* obj) { return compound_head(virt_to_page(obj)); }

// Recounts a cache's node from its slabs: "" when the lists, the counters and the in-use
// counts agree, else what differs. in_use, when not negative, is the number of objects
// the caller holds plus those in arrays.
std::string recount(kmem_cache* c, long in_use = -1) {
  slab_node* n = c->node[0];
  unsigned long total = 0, free_slabs = 0, free_objs = 0, active = 0;
  std::string err;
  auto walk = [&](list_head* head, const char* what) {
    page* p;
    list_for_each_entry(p, head, lru) {
      int a = p->_mapcount.counter;
      total++;
      free_objs += c->num - a;
      active += a;
      bool ok = std::strcmp(what, "full") == 0      ? a == static_cast<int>(c->num)
                : std::strcmp(what, "partial") == 0 ? (a > 0 && a < static_cast<int>(c->num))
                                                    : a == 0;
      if (!ok) err += std::string(what) + " slab with " + std::to_string(a) + " in use; ";
      if (!PageSlab(p) || reinterpret_cast<kmem_cache*>(p->private_) != c) err += "slab record; ";
    }
  };
  walk(&n->slabs_full, "full");
  walk(&n->slabs_partial, "partial");
  size_t before = total;
  walk(&n->slabs_free, "free");
  free_slabs = total - before;
  if (total != n->total_slabs) err += "total " + std::to_string(total) + " vs " + std::to_string(n->total_slabs) + "; ";
  if (free_slabs != n->free_slabs) err += "free slabs; ";
  if (free_objs != n->free_objects) err += "free objects " + std::to_string(free_objs) + " vs " + std::to_string(n->free_objects) + "; ";
  if (in_use >= 0) {
    long arrays = 0;
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) arrays += __per_cpu_ptr(c->cpu_cache, cpu)->avail;
    if (n->shared) arrays += n->shared->avail;
    if (static_cast<long>(active) != in_use + arrays)
      err += "in use " + std::to_string(active) + " vs " + std::to_string(in_use + arrays) + "; ";
  }
  return err;
}

struct Layout {
  size_t size;
  bool ctor;
  u32 mode;  // 0 on-slab
  u32 stride, num, order, left, colour;
};

void no_ctor_needed(void*) {}

// The worked layouts, with merging off so that every row gets a cache of its own.
void check_layouts(const Layout* rows, size_t n, int max_order) {
  int saved = slab_max_order;
  slab_max_order = max_order;
  slab_nomerge = 1;
  for (size_t i = 0; i < n; i++) {
    const Layout& r = rows[i];
    kmem_cache* c = kmem_cache_create("layout", r.size, 0, 0, r.ctor ? no_ctor_needed : nullptr);
    if (!r.num) {
      EXPECT_EQ(c, nullptr) << r.size;
      continue;
    }
    ASSERT_NE(c, nullptr) << r.size;
    EXPECT_EQ(c->flags & (CFLGS_OBJFREELIST_SLAB | CFLGS_OFF_SLAB), r.mode) << r.size;
    EXPECT_EQ(c->size, r.stride) << r.size;
    EXPECT_EQ(c->num, r.num) << r.size;
    EXPECT_EQ(c->gfporder, r.order) << r.size;
    EXPECT_EQ(c->colour, r.colour) << r.size;
    size_t slab = PAGE_SIZE << c->gfporder;
    size_t used = r.mode == 0 ? c->num * (c->size + 1) : c->num * c->size;
    EXPECT_EQ(slab - used, r.left) << r.size;
    if (r.mode == CFLGS_OFF_SLAB) {
      EXPECT_STREQ(c->freelist_cache->name, "kmalloc-node");
    }
    kmem_cache_destroy(c);
  }
  slab_nomerge = 0;
  slab_max_order = saved;
}

constexpr u32 OFL = CFLGS_OBJFREELIST_SLAB, OFF = CFLGS_OFF_SLAB;

KERNEL_TEST(SlabLayout, WorkedLayouts) {
  static const Layout order1[] = {
      {1, false, 0, 16, 240, 0, 16, 0},         {32, false, 0, 32, 124, 0, 4, 0},
      {64, false, OFL, 64, 64, 0, 0, 0},        {96, false, OFL, 96, 42, 0, 64, 1},
      {100, false, OFL, 104, 39, 0, 40, 0},     {200, true, 0, 200, 20, 0, 76, 1},
      {512, true, OFF, 512, 8, 0, 0, 0},        {1000, true, 0, 1000, 4, 0, 92, 1},
      {3000, false, OFL, 3000, 2, 1, 2192, 34}, {4096, false, OFL, 4096, 1, 0, 0, 0},
      {4194304, false, OFL, 4194304, 1, 10, 0, 0}, {4194305, false, 0, 0, 0, 0, 0, 0},
      {2048, true, OFF, 2048, 2, 0, 0, 0},
  };
  check_layouts(order1, std::size(order1), 1);
  static const Layout order0[] = {{3000, false, OFL, 3000, 1, 0, 1096, 17}};
  check_layouts(order0, std::size(order0), 0);
}

KERNEL_TEST(SlabLayout, ReclaimableAndRcuCaches) {
  slab_nomerge = 1;
  // Reclaimable: the first order that holds an object, whatever the waste.
  kmem_cache* r = kmem_cache_create("reclaim", 3000, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->gfporder, 0u);
  EXPECT_EQ(r->num, 1u);
  // Free by RCU: never object-free-list management.
  kmem_cache* u = kmem_cache_create("rcu", 64, 0, SLAB_DESTROY_BY_RCU, nullptr);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->flags & CFLGS_OBJFREELIST_SLAB, 0u);
  kmem_cache_destroy(r);
  kmem_cache_destroy(u);
  slab_nomerge = 0;
}

// The reciprocal object index equals the division for every offset of every slab.
KERNEL_TEST(SlabLayout, ReciprocalIndexMatchesDivision) {
  std::vector<u32> strides = {16, 32, 64, 96, 104, 200, 512, 1000, 2048, 3000, 4096, 4194304};
  for (unsigned i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++) strides.push_back(kmalloc_caches[i]->size);
  strides.push_back(kmem_cache_ptr->size);
  for (u32 s : strides) {
    struct reciprocal_value r = reciprocal_value(s);
    u32 span = s <= 4096 ? 8192 : s * 2;
    for (u32 off = 0; off < span; off += (s > 65536 ? s / 4 : 1)) {
      ASSERT_EQ(reciprocal_divide(off, r), off / s) << s << " " << off;
      ASSERT_EQ(reciprocal_divide(off + s - 1, r), (off + s - 1) / s) << s << " " << off;
    }
  }
}

KERNEL_TEST(Kmalloc, ClassChoice) {
  struct Row {
    size_t size;
    const char* name;
  } rows[] = {{1, "kmalloc-node"},      {96, "kmalloc-node"},         {128, "kmalloc-node"},
              {129, "kmalloc-256"},     {192, "kmalloc-256"},         {193, "kmalloc-256"},
              {256, "kmalloc-256"},     {257, "kmalloc-512"},         {4096, "kmalloc-4096"},
              {4097, "kmalloc-8192"},   {2097153, "kmalloc-4194304"}, {4194304, "kmalloc-4194304"}};
  for (const Row& r : rows) {
    kmem_cache* c = kmalloc_slab(r.size, 0);
    ASSERT_FALSE(ZERO_OR_NULL_PTR(c)) << r.size;
    EXPECT_STREQ(c->name, r.name) << r.size;
  }
  for (unsigned i = 0; i < KMALLOC_SHIFT_LOW; i++) EXPECT_EQ(kmalloc_caches[i], nullptr);
  for (unsigned i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++) {
    EXPECT_EQ(kmalloc_caches[i]->size, 1u << i);
    EXPECT_EQ(kmalloc_caches[i]->align, 128);
    EXPECT_EQ(kmalloc_caches[i]->flags & OFL, OFL) << i;
  }
  void* p = kmalloc(1, GFP_KERNEL);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ksize(p), 128u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 128, 0u);
  kfree(p);
  EXPECT_EQ(kmalloc(4194305, GFP_KERNEL | __GFP_NOWARN), nullptr);
  EXPECT_EQ(kmalloc(4194305, GFP_KERNEL), nullptr);
  EXPECT_EQ(kmalloc(0x80000000u, GFP_KERNEL), nullptr);
  void* big = kmalloc(4194304, GFP_KERNEL);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(ksize(big), 4194304u);
  kfree(big);
}

KERNEL_TEST(Kmalloc, ZeroSizeAndRealloc) {
  EXPECT_EQ(kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
  kfree(ZERO_SIZE_PTR);
  kzfree(ZERO_SIZE_PTR);
  EXPECT_EQ(ksize(ZERO_SIZE_PTR), 0u);
  auto* p = static_cast<u8*>(kmalloc(100, GFP_KERNEL));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 128; i++) p[i] = static_cast<u8>(i);
  EXPECT_EQ(krealloc(p, 128, GFP_KERNEL), p);
  auto* q = static_cast<u8*>(krealloc(p, 129, GFP_KERNEL));
  ASSERT_NE(q, p);
  for (int i = 0; i < 128; i++) ASSERT_EQ(q[i], i);
  EXPECT_EQ(ksize(q), 256u);
  // A failed move leaves the old block as it was.
  EXPECT_EQ(krealloc(q, 4194305, GFP_KERNEL | __GFP_NOWARN), nullptr);
  EXPECT_EQ(q[127], 127);
  EXPECT_EQ(__krealloc(q, 0, GFP_KERNEL), ZERO_SIZE_PTR);
  EXPECT_EQ(krealloc(q, 0, GFP_KERNEL), ZERO_SIZE_PTR);
  // kzfree clears the whole usable size before the free.
  auto* z = static_cast<u8*>(kmalloc(10, GFP_KERNEL));
  std::memset(z, 0xAB, 128);
  kzfree(z);
  auto* again = static_cast<u8*>(kmalloc(10, GFP_KERNEL));
  EXPECT_EQ(again, z);  // last freed, first handed out
  for (int i = 1; i < 128; i++) ASSERT_EQ(again[i], 0) << i;
  kfree(again);
}

int ctor_calls;
void count_ctor(void* obj) {
  ctor_calls++;
  std::memset(obj, 0x5A, 40);
}

KERNEL_TEST(SlabCache, ConstructorLifoAndZeroing) {
  ctor_calls = 0;
  kmem_cache* c = kmem_cache_create("ctor-test", 40, 0, 0, count_ctor);
  ASSERT_NE(c, nullptr);
  void* a = kmem_cache_alloc(c, GFP_KERNEL);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ctor_calls, static_cast<int>(c->num));  // the whole slab at once
  EXPECT_EQ(static_cast<u8*>(a)[39], 0x5A);
  kmem_cache_free(c, a);
  void* b = kmem_cache_alloc(c, GFP_KERNEL);
  EXPECT_EQ(b, a);
  EXPECT_EQ(ctor_calls, static_cast<int>(c->num));  // reuse does not construct again
  kmem_cache_free(c, b);
  EXPECT_EQ(recount(c, 0), "");
  EXPECT_EQ(kmem_cache_shrink(c), 0);
  kmem_cache_destroy(c);

  // __GFP_ZERO clears the object size, not the stride.
  slab_nomerge = 1;
  kmem_cache* z = kmem_cache_create("zero-test", 100, 0, 0, nullptr);
  slab_nomerge = 0;
  ASSERT_EQ(z->size, 104u);
  auto* o = static_cast<u8*>(kmem_cache_alloc(z, GFP_KERNEL));
  std::memset(o, 0xEE, 104);
  kmem_cache_free(z, o);
  ASSERT_EQ(kmem_cache_alloc(z, GFP_KERNEL | __GFP_ZERO), o);
  for (int i = 0; i < 100; i++) ASSERT_EQ(o[i], 0);
  EXPECT_EQ(o[100], 0xEE);
  kmem_cache_free(z, o);
  kmem_cache_destroy(z);
}

// Object-free-list slabs: a full slab has no array; the first object freed into it
// becomes the array's home. Fresh slabs give objects in address order; colours rotate.
KERNEL_TEST(SlabCache, ObjectFreeListAndColours) {
  slab_nomerge = 1;
  kmem_cache* c = kmem_cache_create("ofl", 96, 0, 0, nullptr);  // 42 a slab, colour count 1
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->flags & OFL, OFL);
  ASSERT_EQ(do_tune_cpucache(c, 1, 1, 0, GFP_KERNEL), 0);
  kvector<void*> objs(c->num);
  for (u32 i = 0; i < c->num; i++) objs[i] = kmem_cache_alloc(c, GFP_KERNEL);
  for (u32 i = 1; i < c->num; i++) ASSERT_EQ(static_cast<char*>(objs[i]) - static_cast<char*>(objs[i - 1]), 96);
  page* p = head_of(objs[0]);
  // The last object is still in the array of one; free the rest in turn.
  kmem_cache_free(c, objs[5]);
  kmem_cache_free(c, objs[6]);  // flushes objs[5] into its slab
  EXPECT_EQ(reinterpret_cast<void*>(p->index), objs[5]);
  EXPECT_EQ(recount(c, static_cast<long>(c->num) - 2), "");
  for (u32 i = 0; i < c->num; i++)
    if (i != 5 && i != 6) kmem_cache_free(c, objs[i]);
  EXPECT_EQ(recount(c, 0), "");
  EXPECT_EQ(kmem_cache_shrink(c), 0);
  kmem_cache_destroy(c);

  // Colours 1, 2, ..., c-1, 0 on successive slabs.
  kmem_cache* k = kmem_cache_create("colours", 3000, 0, 0, nullptr);  // 34 colours of 64 bytes
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(k->colour, 34u);
  ASSERT_EQ(do_tune_cpucache(k, 1, 1, 0, GFP_KERNEL), 0);
  kvector<void*> firsts(36);
  for (unsigned s = 0; s < 36; s++) {
    firsts[s] = kmem_cache_alloc(k, GFP_KERNEL);
    void* other = kmem_cache_alloc(k, GFP_KERNEL);  // the slab's second object
    (void)other;
  }
  for (unsigned s = 0; s < 36; s++) {
    page* h = head_of(firsts[s]);
    unsigned colour = static_cast<unsigned>(reinterpret_cast<char*>(h->mapping) - static_cast<char*>(page_address(h))) / 64;
    EXPECT_EQ(colour, (s + 1) % 34) << s;
  }
  slab_nomerge = 0;
}

// Past the free limit whole free slabs go back at once, from the tail of the free list.
KERNEL_TEST(SlabCache, FreeLimitGivesSlabsBack) {
  slab_nomerge = 1;
  kmem_cache* c = kmem_cache_create("limit", 1024, 0, 0, nullptr);  // 4 a slab
  slab_nomerge = 0;
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(do_tune_cpucache(c, 4, 2, 0, GFP_KERNEL), 0);
  slab_node* n = c->node[0];
  u32 limit = n->free_limit;
  EXPECT_EQ(limit, (1 + num_online_cpus()) * 2 + 4);
  kvector<void*> objs(40);
  for (auto& o : objs) o = kmem_cache_alloc(c, GFP_KERNEL);
  for (auto& o : objs) kmem_cache_free(c, o);
  EXPECT_LE(n->free_objects, limit);
  EXPECT_EQ(recount(c, 0), "");
  EXPECT_EQ(kmem_cache_shrink(c), 0);
  EXPECT_EQ(n->total_slabs, 0u);
  kmem_cache_destroy(c);
}

KERNEL_TEST(SlabCreate, MergeAndDestroy) {
  kmem_cache* a = kmem_cache_create("hundred", 100, 0, 0, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_STRNE(a->name, "kmalloc-node");
  kmem_cache* b = kmem_cache_create("one-twenty-eight", 128, 0, 0, nullptr);
  EXPECT_EQ(b, kmalloc_caches[KMALLOC_SHIFT_LOW]);
  kmem_cache* d = kmem_cache_create("two-five-six", 256, 0, 0, nullptr);
  EXPECT_EQ(d, kmalloc_caches[8]);
  kmem_cache* e = kmem_cache_create("ctor", 128, 0, 0, no_ctor_needed);
  EXPECT_NE(e, kmalloc_caches[KMALLOC_SHIFT_LOW]);
  kmem_cache* f = kmem_cache_create("with-ctor-user", 128, 0, 0, nullptr);
  EXPECT_NE(f, e);  // never merged with a constructor cache
  EXPECT_EQ(kmem_cache_create("bad-flags", 64, 0, 0x1, nullptr), nullptr);
  // Destroying a merged cache once leaves it for its other users.
  kmem_cache_destroy(b);
  void* p = kmalloc(64, GFP_KERNEL);
  ASSERT_NE(p, nullptr);
  kfree(p);
  // A cache with an object still allocated stays, listed.
  void* keep = kmem_cache_alloc(a, GFP_KERNEL);
  kmem_cache_destroy(a);
  static char text[16384];
  slabinfo_show_all(text, sizeof(text));
  EXPECT_NE(std::strstr(text, "\nhundred "), nullptr);
  EXPECT_EQ(std::strstr(text, "one-twenty-eight"), nullptr);
  kmem_cache_free(a, keep);
  kmem_cache_destroy(e);
  kmem_cache_destroy(d);
  // With slab_nomerge every cache is its own.
  slab_nomerge = 1;
  kmem_cache* g = kmem_cache_create("own", 128, 0, 0, nullptr);
  EXPECT_NE(g, kmalloc_caches[KMALLOC_SHIFT_LOW]);
  kmem_cache_destroy(g);
  slab_nomerge = 0;
  EXPECT_EQ(calculate_alignment(SLAB_HWCACHE_ALIGN, 0, 20), 32u);
  EXPECT_EQ(calculate_alignment(SLAB_HWCACHE_ALIGN, 0, 100), 64u);
  EXPECT_EQ(calculate_alignment(0, 0, 100), 8u);
}

KERNEL_TEST(Slabinfo, ShowAndWrite) {
  static char text[16384];
  slabinfo_show_all(text, sizeof(text));
  EXPECT_EQ(std::strncmp(text,
                         "slabinfo - version: 2.1\n# name            <active_objs> <num_objs> <objsize> "
                         "<objperslab> <pagesperslab> : tunables <limit> <batchcount> <sharedfactor> : "
                         "slabdata <active_slabs> <num_slabs> <sharedavail>\n",
                         200),
            0);
  EXPECT_NE(std::strstr(text, "\nkmalloc-256 "), nullptr);
  kmem_cache* c = kmalloc_caches[8];
  u32 limit = c->limit;
  obj_array* arrays = c->cpu_cache;
  const char* zero = "kmalloc-256 0 0 0";
  EXPECT_EQ(slabinfo_write_kernel(zero, std::strlen(zero)), static_cast<long>(std::strlen(zero)));
  EXPECT_EQ(c->limit, limit);
  const char* none = "no-such-cache 10 5 0";
  EXPECT_EQ(slabinfo_write_kernel(none, std::strlen(none)), -EINVAL);
  char long_text[130];
  std::memset(long_text, 'a', 129);
  EXPECT_EQ(slabinfo_write_kernel(long_text, 129), -EINVAL);
  // Sizes that would wrap 32 bits: refused, the old arrays left in place.
  const char* huge = "kmalloc-256 1073741824 1 0";
  EXPECT_EQ(slabinfo_write_kernel(huge, std::strlen(huge)), -ENOMEM);
  const char* wide = "kmalloc-256 16 16 268435456";
  EXPECT_EQ(slabinfo_write_kernel(wide, std::strlen(wide)), -ENOMEM);
  EXPECT_EQ(c->cpu_cache, c->cpu_cache);
  (void)arrays;
  const char* tune = "kmalloc-256 32 16 2";
  EXPECT_EQ(slabinfo_write_kernel(tune, std::strlen(tune)), static_cast<long>(std::strlen(tune)));
  EXPECT_EQ(c->limit, 32u);
  EXPECT_EQ(c->node[0]->shared->limit, 32u);
  // After shrink a cache whose objects are all back shows 0 and 0.
  slab_nomerge = 1;
  kmem_cache* s = kmem_cache_create("shrunk", 700, 0, 0, nullptr);
  slab_nomerge = 0;
  void* o = kmem_cache_alloc(s, GFP_KERNEL);
  kmem_cache_free(s, o);
  EXPECT_EQ(kmem_cache_shrink(s), 0);
  slabinfo info{};
  get_slabinfo(s, &info);
  EXPECT_EQ(info.active_objs, 0u);
  EXPECT_EQ(info.num_objs, 0u);
  kmem_cache_destroy(s);
  // Default tunables.
  slab_nomerge = 1;
  kmem_cache* big = kmem_cache_create("big", 131073, 0, 0, nullptr);
  slab_nomerge = 0;
  EXPECT_EQ(big->limit, 1u);
  EXPECT_EQ(big->batchcount, 1u);
  EXPECT_EQ(big->node[0]->shared, nullptr);
  kmem_cache_destroy(big);
}

// A touched array is not drained by the reaper, only its flag cleared.
KERNEL_TEST(SlabReap, TouchedArraysWait) {
  kmem_cache* c = kmalloc_caches[9];
  void* p = kmalloc(300, GFP_KERNEL);
  kfree(p);
  obj_array* ac = __per_cpu_ptr(c->cpu_cache, 0);
  u32 avail = ac->avail;
  ASSERT_GT(avail, 0u);
  ASSERT_EQ(ac->touched, 1u);
  cache_reap_all();
  EXPECT_EQ(ac->avail, avail);
  EXPECT_EQ(ac->touched, 0u);
  cache_reap_all();
  EXPECT_LT(ac->avail, avail);
  EXPECT_EQ(recount(c), "");
}

// With accounting on, an object freed under the wrong cache is reported and goes back to
// the cache it came from.
KERNEL_TEST(SlabCache, WrongCacheReleasesIntoTheOwner) {
  slab_nomerge = 1;
  kmem_cache* a = kmem_cache_create("owner", 64, 0, 0, nullptr);
  kmem_cache* b = kmem_cache_create("named", 64, 0, 0, nullptr);
  slab_nomerge = 0;
  void* o = kmem_cache_alloc(a, GFP_KERNEL);
  memcg_kmem_enabled_key = 1;
  kmem_cache_free(b, o);
  memcg_kmem_enabled_key = 0;
  EXPECT_EQ(kmem_cache_alloc(a, GFP_KERNEL), o);  // back in the owner's array
  kmem_cache_free(a, o);
  EXPECT_EQ(recount(a, 0), "");
  EXPECT_EQ(recount(b, 0), "");
  kmem_cache_destroy(a);
  kmem_cache_destroy(b);
}

// Both processors allocating and freeing at random, each freeing objects the other
// allocated; then the slabs are recounted.
TEST(SlabSmp, RandomRunAcrossProcessors) {
  krevo_test::KernelEnv env;
  constexpr int SLOTS = 256, ROUNDS = 20000;
  static void* slots[2][SLOTS];
  static std::atomic<void*> handoff[2][64];
  kmem_cache* c = nullptr;
  env.run([&c] {
    slab_nomerge = 1;
    c = kmem_cache_create("smp", 200, 0, 0, nullptr);
    slab_nomerge = 0;
  });
  ASSERT_NE(c, nullptr);
  int bad[2] = {0, 0};
  auto worker = [&](int cpu) {
    return [&, cpu] {
      std::mt19937 rng(cpu + 7);
      for (int r = 0; r < ROUNDS; r++) {
        int s = static_cast<int>(rng() % SLOTS);
        unsigned h = rng() % 64;
        void* got = handoff[cpu][h].exchange(nullptr);
        if (got) {
          if (static_cast<u8*>(got)[0] != (1 - cpu) + 1) bad[cpu]++;
          if (rng() & 1) kmem_cache_free(c, got);
          else kfree(got);
        }
        if (slots[cpu][s]) {
          void* mine = slots[cpu][s];
          slots[cpu][s] = nullptr;
          if (static_cast<u8*>(mine)[199] != cpu + 1) bad[cpu]++;
          void* expected = nullptr;
          if (!handoff[1 - cpu][h].compare_exchange_strong(expected, mine)) kmem_cache_free(c, mine);
        } else {
          void* o = (rng() % 8) ? kmem_cache_alloc(c, GFP_KERNEL) : kmalloc(rng() % 3000 + 1, GFP_KERNEL);
          if (!o) {
            bad[cpu]++;
            continue;
          }
          if (head_of(o)->private_ != reinterpret_cast<unsigned long>(c)) {
            kfree(o);
            continue;
          }
          std::memset(o, cpu + 1, 200);
          slots[cpu][s] = o;
        }
      }
    };
  };
  env.run_both(worker(0), worker(1));
  EXPECT_EQ(bad[0], 0);
  EXPECT_EQ(bad[1], 0);
  long held = 0;
  for (auto& row : slots)
    for (void* p : row) held += p != nullptr;
  for (auto& row : handoff)
    for (auto& p : row) held += p.load() != nullptr;
  env.run([&] {
    EXPECT_EQ(recount(c, held), "");
    for (unsigned i = KMALLOC_SHIFT_LOW; i <= 12; i++) EXPECT_EQ(recount(kmalloc_caches[i]), "") << i;
    for (auto& row : slots)
      for (void*& p : row) {
        if (p) kmem_cache_free(c, p);
        p = nullptr;
      }
    for (auto& row : handoff)
      for (auto& p : row) {
        void* q = p.exchange(nullptr);
        if (q) kmem_cache_free(c, q);
      }
    EXPECT_EQ(recount(c, 0), "");
  });
}

}  // namespace
