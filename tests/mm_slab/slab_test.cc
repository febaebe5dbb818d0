// The slab allocator: cache layouts, the kmalloc classes, the object life cycle in slabs
// and arrays, merging and destruction, /proc/slabinfo, and both processors at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <cstring>
#include <random>
#include <string>

#include "host_errno_off.h"
#include <krevo/errno.h>
#include "krevo_test.h"
#include "pending_work.h"
#include "seq_text.h"
#include "kernel_memory.h"
#include "log_capture.h"
#include "../../mm/slab.h"
#include <krevo/cpuhotplug.h>
#include <krevo/cpumask.h>
#include <krevo/jiffies.h>
#include <krevo/memcontrol.h>
#include <krevo/mm.h>
#include <krevo/proc_fs.h>
#include <krevo/seq_file.h>
#include <krevo/slab.h>
#include <krevo/sock.h>
#include <krevo/timer.h>
#include <krevo/workqueue.h>
#include "asm/hosted.h"
#include "asm/irqflags.h"
#include "asm/mipsregs.h"
#include "asm/uaccess.h"

namespace {

using namespace krevo;
using krevo_test::arena_alloc;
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

// The objects of the cache in use now (start-up's own allocations among them).
long objects_in_use(kmem_cache* c) {
  slab_node* n = c->node[0];
  long active = 0;
  page* p;
  list_for_each_entry(p, &n->slabs_full, lru) active += p->_mapcount.counter;
  list_for_each_entry(p, &n->slabs_partial, lru) active += p->_mapcount.counter;
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) active -= __per_cpu_ptr(c->cpu_cache, cpu)->avail;
  if (n->shared) active -= n->shared->avail;
  return active;
}

// The /proc/slabinfo text (or a memory group's "kmem.slabinfo" with memcg set), read by
// a task outside any group so that the reader's buffer charges no group.
std::string slabinfo_text(mem_cgroup* memcg = nullptr) {
  mem_cgroup* in = memcg_current();
  memcg_set_current(nullptr);
  std::string text = krevo_test::read_seq_file(memcg ? &memcg_slabinfo_op : &slabinfo_op, memcg);
  memcg_set_current(in);
  return text;
}

// A write to /proc/slabinfo of a kernel buffer.
long slabinfo_put(const char* text, size_t len) {
  mm_segment_t old = get_fs();
  set_fs(KERNEL_DS);
  krevo_test::kstring k = krevo_test::kstr(std::string_view(text, len));
  long r = slabinfo_write(nullptr, k.c_str(), len, nullptr);
  set_fs(old);
  return r;
}
long slabinfo_put(const char* text) { return slabinfo_put(text, std::strlen(text)); }

// One reaper pass on the calling processor, with its work item disarmed first.
void reap_pass() {
  delayed_work* w = slab_reap_work_of(smp_processor_id());
  if (!w->work.func) INIT_DEFERRABLE_WORK(w, cache_reap);
  (void)cancel_delayed_work_sync(w);
  cache_reap(&w->work);
}

// A cache of its own: merging is off while it is made.
kmem_cache* own_cache(const char* name, size_t size, unsigned long flags = 0, void (*ctor)(void*) = nullptr) {
  slab_nomerge = 1;
  kmem_cache* c = kmem_cache_create(name, size, 0, flags, ctor);
  slab_nomerge = 0;
  return c;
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
  kmem_cache* z = own_cache("zero-test", 100);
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
  kmem_cache* c = own_cache("limit", 1024);  // 4 a slab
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
  std::string text = slabinfo_text();
  EXPECT_NE(text.find("\nhundred "), std::string::npos);
  EXPECT_EQ(text.find("one-twenty-eight"), std::string::npos);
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

// The /proc entry start-up creates: owner-only, and its operations read the same text in
// pieces of any size, read it again after a seek to the start, and take writes.
KERNEL_TEST(Slabinfo, ProcEntryReadsSeeksAndWrites) {
  if (!proc_lookup_entry("slabinfo", nullptr)) ASSERT_EQ(slab_proc_init(), 0);
  proc_dir_entry* e = proc_lookup_entry("slabinfo", nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mode, S_IFREG | 0600u);
  const file_operations* ops = e->fops;
  auto* f = new (krevo_test::arena_alloc(sizeof(filp))) filp{};
  ASSERT_EQ(ops->open(nullptr, f), 0);
  mm_segment_t old = get_fs();
  set_fs(KERNEL_DS);
  char* piece = static_cast<char*>(krevo_test::arena_alloc(97));
  auto read_all = [&] {
    std::string text;
    for (;;) {
      long n = ops->read(f, piece, 97, &f->position);
      EXPECT_GE(n, 0);
      if (n <= 0) break;
      text.append(piece, static_cast<size_t>(n));
    }
    return text;
  };
  std::string first = read_all();
  EXPECT_EQ(first.rfind("slabinfo - version: 2.1\n", 0), 0u);
  EXPECT_EQ(ops->llseek(f, 0, SEEK_SET), 0);
  EXPECT_EQ(read_all(), first);
  EXPECT_EQ(ops->llseek(f, -1, SEEK_SET), -EINVAL);
  EXPECT_EQ(ops->llseek(f, 0, 2), -EINVAL);
  krevo_test::kstring w = krevo_test::kstr("no-such-cache 10 5 0");
  EXPECT_EQ(ops->write(f, w.c_str(), w.size(), &f->position), -EINVAL);
  set_fs(old);
  krevo_test::arena_free(piece);
  EXPECT_EQ(ops->release(nullptr, f), 0);
  krevo_test::arena_free(f);
  // Each reader holds one page of text, so a fresh read shows the same figures.
  EXPECT_EQ(first, slabinfo_text());
  // A second entry of the name is refused.
  LogCapture cap;
  EXPECT_EQ(proc_create("slabinfo", 0600, nullptr, ops), nullptr);
  EXPECT_NE(cap.text().find("proc_dir_entry '/proc/slabinfo' already registered"), std::string::npos);
}

KERNEL_TEST(Slabinfo, ShowAndWrite) {
  std::string text = slabinfo_text();
  EXPECT_EQ(text.rfind("slabinfo - version: 2.1\n# name            <active_objs> <num_objs> <objsize> "
                       "<objperslab> <pagesperslab> : tunables <limit> <batchcount> <sharedfactor> : "
                       "slabdata <active_slabs> <num_slabs> <sharedavail>\n",
                       0),
            0u);
  // Newest cache first; every line in the fixed format.
  slabinfo info{};
  kmem_cache* c = kmalloc_caches[8];
  get_slabinfo(c, &info);
  char line[160];
  std::snprintf(line, sizeof(line), "\n%-17s %6lu %6lu %6u %4u %4d : tunables %4u %4u %4u : slabdata %6lu %6lu %6lu\n",
                "kmalloc-256", info.active_objs, info.num_objs, 256u, c->num, 1, c->limit, c->batchcount, c->shared,
                info.active_slabs, info.num_slabs, info.shared_avail);
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_LT(text.find("\nkmalloc-4194304 "), text.find("\nkmalloc-node "));

  u32 limit = c->limit;
  EXPECT_EQ(slabinfo_put("kmalloc-256 0 0 0"), 17);  // nothing changes, the write succeeds
  EXPECT_EQ(c->limit, limit);
  EXPECT_EQ(slabinfo_put("no-such-cache 10 5 0"), -EINVAL);
  EXPECT_EQ(slabinfo_put("kmalloc-256"), -EINVAL);
  EXPECT_EQ(slabinfo_put("kmalloc-256 1 x 0"), -EINVAL);
  char long_text[130];
  std::memset(long_text, 'a', 129);
  EXPECT_EQ(slabinfo_put(long_text, 129), -EINVAL);
  // Sizes that would wrap 32 bits (16 + 4 x limit, 16 + 4 x sharedfactor x batchcount):
  // -ENOMEM, and the old arrays stay in place.
  obj_array* arrays = c->cpu_cache;
  obj_array* shared = c->node[0]->shared;
  u32 batch = c->batchcount, sharedfactor = c->shared;
  for (const char* bad : {"kmalloc-256 1073741824 1 0", "kmalloc-256 1073741820 1 0", "kmalloc-256 16 16 268435456",
                          "kmalloc-256 16 16 67108864", "kmalloc-256 2147483647 2147483647 2147483647"}) {
    EXPECT_EQ(slabinfo_put(bad), -ENOMEM) << bad;
    EXPECT_EQ(c->cpu_cache, arrays) << bad;
    EXPECT_EQ(c->node[0]->shared, shared) << bad;
    EXPECT_EQ(c->limit, limit) << bad;
    EXPECT_EQ(c->batchcount, batch) << bad;
    EXPECT_EQ(c->shared, sharedfactor) << bad;
  }
  void* still = kmalloc(200, GFP_KERNEL);  // the cache still serves
  ASSERT_NE(still, nullptr);
  kfree(still);
  EXPECT_EQ(slabinfo_put("kmalloc-256 32 16 2"), 19);
  EXPECT_EQ(c->limit, 32u);
  EXPECT_EQ(__per_cpu_ptr(c->cpu_cache, 0)->limit, 32u);
  EXPECT_EQ(c->node[0]->shared->limit, 32u);
  EXPECT_EQ(recount(c), "");
  // After shrink a cache whose objects are all back shows 0 and 0.
  kmem_cache* s = own_cache("shrunk", 700);
  void* o = kmem_cache_alloc(s, GFP_KERNEL);
  kmem_cache_free(s, o);
  EXPECT_EQ(kmem_cache_shrink(s), 0);
  get_slabinfo(s, &info);
  EXPECT_EQ(info.active_objs, 0u);
  EXPECT_EQ(info.num_objs, 0u);
  kmem_cache_destroy(s);
  // Default tunables.
  kmem_cache* big = own_cache("big", 131073);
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
  reap_pass();
  EXPECT_EQ(ac->avail, avail);
  EXPECT_EQ(ac->touched, 0u);
  reap_pass();
  EXPECT_LT(ac->avail, avail);
  EXPECT_EQ(recount(c), "");
  (void)slab_offline_cpu(0);
}

// A memory group for the tests, brought online by the interim controller.
struct TestGroup {
  mem_cgroup g{};
  TestGroup(u64 serial, const char* name) {
    g.serial_nr = serial;
    g.name = name;
    g.kmemcg_id = -1;
    EXPECT_EQ(memcg_online_kmem(&g), 0);
  }
  ~TestGroup() {
    memcg_set_current(nullptr);
    memcg_free_kmem(&g);
  }
};

// With accounting on, an object freed under the wrong cache is reported and goes back to
// the cache it came from; a copy's object is accepted under its root's name.
KERNEL_TEST(SlabCache, WrongCacheReleasesIntoTheOwner) {
  LogCapture log;
  kmem_cache* a = own_cache("owner", 64);
  kmem_cache* b = own_cache("named", 64);
  auto* group = new (arena_alloc(sizeof(TestGroup))) TestGroup(7, "wrong");
  void* o = kmem_cache_alloc(a, GFP_KERNEL);
  void* mine = kmem_cache_alloc(b, GFP_KERNEL);
  kmem_cache_free(b, mine);  // the top of b's array
  log.clear();
  kmem_cache_free(b, o);
  EXPECT_NE(log.text().find("cache_from_obj: Wrong slab cache. named but object is from owner\n"), std::string::npos)
      << log.text();
  EXPECT_EQ(kmem_cache_alloc(b, GFP_KERNEL), mine);  // b's array never saw o
  EXPECT_EQ(kmem_cache_alloc(a, GFP_KERNEL), o);     // back in the owner's array
  kmem_cache_free(a, o);
  kmem_cache_free(b, mine);
  group->~TestGroup();
  EXPECT_EQ(recount(a, 0), "");
  EXPECT_EQ(recount(b, 0), "");
}

// Copies for a memory group: made on the group's first accounted allocation (the root
// serves meanwhile), charged to the group, tuned with the root, shown under the root's
// name, emptied when the group goes offline and destroyed with it or the root.
KERNEL_TEST(SlabMemcg, CopiesOfRootCaches) {
  LogCapture log;
  kmem_cache* root = own_cache("acct", 300, SLAB_ACCOUNT);
  kmem_cache* plain = own_cache("plain", 300);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->memcg_params.memcg_caches, nullptr);  // no ids yet
  auto* t = new (arena_alloc(sizeof(TestGroup))) TestGroup(42, "box");
  mem_cgroup* g = &t->g;
  EXPECT_EQ(memcg_nr_cache_ids, 4);  // the smallest number of ids
  ASSERT_NE(root->memcg_params.memcg_caches, nullptr);
  memcg_set_current(g);

  void* first = kmem_cache_alloc(root, GFP_KERNEL);
  EXPECT_EQ(head_of(first)->private_, reinterpret_cast<unsigned long>(root));
  void* unaccounted = kmem_cache_alloc(plain, GFP_KERNEL);
  EXPECT_EQ(head_of(unaccounted)->private_, reinterpret_cast<unsigned long>(plain));
  EXPECT_EQ(krevo_test::run_pending_work(), 1u);  // the copy's creation
  kmem_cache* copy = root->memcg_params.memcg_caches->entries[g->kmemcg_id];
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy->name, "acct(42:box)");
  EXPECT_FALSE(copy->memcg_params.is_root_cache);
  EXPECT_EQ(copy->memcg_params.root_cache, root);
  EXPECT_EQ(copy->size, root->size);
  EXPECT_EQ(copy->num, root->num);
  EXPECT_EQ(copy->limit, root->limit);

  kvector<void*> objs(3 * copy->num);
  for (auto& o : objs) {
    o = kmem_cache_alloc(root, GFP_KERNEL);
    ASSERT_EQ(head_of(o)->private_, reinterpret_cast<unsigned long>(copy));
    EXPECT_EQ(head_of(o)->mem_cgroup_, g);
  }
  long pages = static_cast<long>(copy->node[0]->total_slabs) << copy->gfporder;
  EXPECT_EQ(g->kmem_pages, pages);
  EXPECT_EQ(g->slab_unreclaimable, pages);
  // A kmalloc block with the accounting flag comes from its class's copy, made the same way.
  void* k = kmalloc(300, GFP_KERNEL | __GFP_ACCOUNT);
  EXPECT_EQ(head_of(k)->private_, reinterpret_cast<unsigned long>(kmalloc_caches[9]));
  EXPECT_EQ(krevo_test::run_pending_work(), 1u);
  kfree(k);
  k = kmalloc(300, GFP_KERNEL | __GFP_ACCOUNT);
  EXPECT_STREQ(reinterpret_cast<kmem_cache*>(head_of(k)->private_)->name, "kmalloc-512(42:box)");
  kfree(k);

  // The root's line adds the copy's figures; the group's file shows the copy's own.
  slabinfo ri{}, ci{};
  get_slabinfo(root, &ri);
  get_slabinfo(copy, &ci);
  char want[64];
  std::snprintf(want, sizeof(want), "\nacct              %6lu %6lu ", ri.active_objs + ci.active_objs,
                ri.num_objs + ci.num_objs);
  std::string text = slabinfo_text();
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_EQ(text.find("acct(42:box)"), std::string::npos);
  std::string mine = slabinfo_text(g);
  EXPECT_EQ(mine.rfind("slabinfo - version: 2.1\n", 0), 0u);
  std::snprintf(want, sizeof(want), "\nacct              %6lu %6lu ", ci.active_objs, ci.num_objs);
  EXPECT_NE(mine.find(want), std::string::npos) << mine;
  EXPECT_EQ(mine.find("\nplain "), std::string::npos);

  // Tuning the root tunes its copies.
  EXPECT_EQ(slabinfo_put("acct 16 8 4"), 11);
  EXPECT_EQ(copy->limit, 16u);
  EXPECT_EQ(copy->node[0]->shared->limit, 32u);

  // Freed under the root's name: accepted, no report.
  log.clear();
  for (auto& o : objs) kmem_cache_free(root, o);
  EXPECT_EQ(log.text().find("Wrong slab cache"), std::string::npos) << log.text();
  EXPECT_EQ(recount(copy, 0), "");

  // Destroying the root while a copy still holds an object: reported, nothing freed.
  void* held = kmem_cache_alloc(root, GFP_KERNEL);
  ASSERT_EQ(head_of(held)->private_, reinterpret_cast<unsigned long>(copy));
  log.clear();
  kmem_cache_destroy(root);
  EXPECT_NE(log.text().find("kmem_cache_destroy acct: Slab cache still has objects\n"), std::string::npos);
  EXPECT_NE(slabinfo_text().find("\nacct "), std::string::npos);
  kmem_cache_free(root, held);
  root->refcount = 1;

  // Offline: the copy is emptied and unreachable; the root serves the group again.
  memcg_offline_kmem(g);
  EXPECT_EQ(copy->node[0]->total_slabs, 0u);
  EXPECT_EQ(g->kmem_pages, 0);
  void* after = kmem_cache_alloc(root, GFP_KERNEL);
  EXPECT_EQ(head_of(after)->private_, reinterpret_cast<unsigned long>(root));
  EXPECT_EQ(krevo_test::run_pending_work(), 0u);
  kmem_cache_free(root, after);
  kmem_cache_free(root, first);
  kmem_cache_free(plain, unaccounted);
  // Destroying the root takes the offline group's copy with it.
  kmem_cache_destroy(root);
  text = slabinfo_text();
  EXPECT_EQ(text.find("\nacct "), std::string::npos);
  t->~TestGroup();
  EXPECT_EQ(g->slab_unreclaimable, 0);
  kmem_cache_destroy(plain);
  // The kmalloc class's copy went with the group.
  EXPECT_TRUE(list_empty(&kmalloc_caches[9]->memcg_params.list));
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
    c = own_cache("smp", 200);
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

namespace {

// The reaper: a node's shared array and free list only every 4 s, the arrays every pass;
// each pass queues the next one 2 s on, rounded to a whole second.
KERNEL_TEST(SlabReap, NodeReapTimesAndRequeue) {
  unsigned long saved = jiffies;
  jiffies = 100100;
  kmem_cache* c = own_cache("reap", 1024);  // 4 a slab
  ASSERT_NE(c, nullptr);
  slab_node* n = c->node[0];
  unsigned long first = 100100 + 4000 + reinterpret_cast<uintptr_t>(c) % 4000;
  EXPECT_EQ(n->next_reap, first);
  ASSERT_EQ(do_tune_cpucache(c, 10, 5, 0, GFP_KERNEL), 0);
  // Four free slabs kept (free limit (1 + online) x 5 + 4, raised for the test to 16).
  n->free_limit = 16;
  kvector<void*> objs(32);
  for (auto& o : objs) o = kmem_cache_alloc(c, GFP_KERNEL);
  for (auto& o : objs) kmem_cache_free(c, o);
  obj_array* ac = __per_cpu_ptr(c->cpu_cache, 0);
  ASSERT_EQ(recount(c, 0), "");
  u32 free_slabs = n->free_slabs, avail = ac->avail;
  ASSERT_GT(free_slabs, 0u);
  ASSERT_GE(avail, 6u);

  // Before the node's time: the array (touched) is only marked, the node left alone.
  reap_pass();
  EXPECT_EQ(ac->avail, avail);
  EXPECT_EQ(ac->touched, 0u);
  delayed_work* w = slab_reap_work_of(0);
  EXPECT_TRUE(timer_pending(&w->timer));
  EXPECT_EQ(w->timer.expires, 102000u);  // 100100 + 2000, rounded down to the second
  // Untouched: (limit + 4) / 5 of the oldest objects go back.
  reap_pass();
  EXPECT_EQ(ac->avail, avail - 2);
  EXPECT_EQ(n->free_slabs, free_slabs);
  EXPECT_EQ(recount(c, 0), "");

  // At the node's time, with the free list touched since: only the mark is cleared. (The
  // array is marked touched before each pass from here, so that only the node changes.)
  jiffies = first;
  n->free_touched = 1;
  ac->touched = 1;
  reap_pass();
  EXPECT_EQ(n->free_touched, 0);
  EXPECT_EQ(n->next_reap, first + 4000);
  u32 now_free = n->free_slabs;
  // Not yet 4 s later: nothing; then ceil(16 / (5 x 4)) = 1 free slab goes.
  jiffies = first + 3999;
  ac->touched = 1;
  reap_pass();
  EXPECT_EQ(n->free_slabs, now_free);
  jiffies = first + 4000;
  ac->touched = 1;
  reap_pass();
  EXPECT_EQ(n->free_slabs, now_free - 1);
  EXPECT_EQ(n->next_reap, first + 8000);
  EXPECT_EQ(recount(c, 0), "");
  (void)cancel_delayed_work_sync(w);

  // A busy slab mutex skips the pass but still queues the next one.
  u32 left = ac->avail;
  mutex_lock(&slab_mutex);
  reap_pass();
  mutex_unlock(&slab_mutex);
  EXPECT_EQ(ac->avail, left);
  EXPECT_TRUE(timer_pending(&w->timer));
  (void)slab_offline_cpu(0);
  kmem_cache_destroy(c);
  jiffies = saved;
}

// Processors coming and going: prepare recomputes free limits before a processor starts,
// online starts its reaper 1 s on (rounded for that processor), offline stops it, and a
// dead processor's array goes back into the slabs.
TEST(SlabHotplug, ProcessorComesAndGoes) {
  krevo_test::KernelEnv env;
  kmem_cache* c = nullptr;
  env.run([&c] {
    jiffies = 100100;
    c = own_cache("hotplug", 200);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(num_online_cpus(), 1u);
    EXPECT_EQ(c->node[0]->free_limit, 2 * c->batchcount + c->num);
    EXPECT_EQ(cpucache_init(), 0);
    EXPECT_EQ(slab_state, FULL);
    EXPECT_TRUE(timer_pending(&slab_reap_work_of(0)->timer));
    ASSERT_EQ(cpu_up(1), 0);
    EXPECT_EQ(c->node[0]->free_limit, 3 * c->batchcount + c->num);
    delayed_work* w = slab_reap_work_of(1);
    EXPECT_EQ(w->work.func, cache_reap);
    EXPECT_TRUE(timer_pending(&w->timer));
    EXPECT_EQ(w->timer.expires, 100997u);  // 101100 + 3 rounds down to 101000, less the skew
  });
  env.run_on(1, [c] {
    kvector<void*> objs(40);
    for (auto& o : objs) o = kmem_cache_alloc(c, GFP_KERNEL);
    for (auto& o : objs) kmem_cache_free(c, o);
    EXPECT_EQ(__per_cpu_ptr(c->cpu_cache, 1)->avail, 40u);
  });
  env.run([c] {
    ASSERT_EQ(cpu_down(1), 0);
    delayed_work* w = slab_reap_work_of(1);
    EXPECT_FALSE(timer_pending(&w->timer));
    EXPECT_EQ(w->work.func, nullptr);
    EXPECT_EQ(__per_cpu_ptr(c->cpu_cache, 1)->avail, 0u);
    EXPECT_EQ(c->node[0]->free_limit, 2 * c->batchcount + c->num);
    EXPECT_EQ(c->node[0]->free_slabs, 0u);  // every free slab given back
    EXPECT_EQ(recount(c, 0), "");
    (void)slab_offline_cpu(0);
  });
}

// A timer interrupt that allocates and frees while process context does the same on the
// same processor: interrupts come at the allocator's poll points (Status.IE set again,
// also inside a growing refill that may sleep).
struct IrqLoad {
  static constexpr unsigned kHeld = 8;
  static inline void* held[kHeld];
  static inline unsigned ticks, bad;
  static inline std::uint32_t period;
  static void handler(std::uint32_t) {
    if (!(read_c0_cause() & (1u << 15))) return;
    // As the kernel's interrupt entry does: exception level and interrupts off while the
    // handler runs, the exception level back for the return.
    std::uint32_t status = read_c0_status();
    write_c0_status(status & ~ST0_IRQ_BITS);
    ticks++;
    for (void*& p : held) {
      if (p) {
        if (static_cast<u8*>(p)[0] != 0xA5 || static_cast<u8*>(p)[199] != 0xA5) bad++;
        kfree(p);
      }
      p = kmalloc(200, GFP_ATOMIC);
      if (p) std::memset(p, 0xA5, 200);
      else bad++;
    }
    write_c0_compare(read_c0_count() + period);
    write_c0_status(status);
  }
};

TEST(SlabIrq, TimerInterruptAmidProcessContext) {
  // Board time moves with the work done, so the ticks the loop sees do not depend on how
  // fast the host runs it.
  sim::Settings board = krevo_test::KernelEnv::small_board();
  board.clock = sim::Clock::Mode::Virtual;
  krevo_test::KernelEnv env(board);
  env.run([] {
    const long before = objects_in_use(kmalloc_caches[8]);
    IrqLoad::period = 4000;  // about 10 microseconds of Count
    std::uint32_t vector = (read_c0_ebase() & 0xFFFFF000u) + 0x180;
    hw_bind_gate(vector, IrqLoad::handler);
    write_c0_cause(read_c0_cause() & ~CAUSEF_IV);
    write_c0_compare(read_c0_count() + IrqLoad::period);
    write_c0_status((read_c0_status() & ~ST0_BEV) | (1u << 15) | ST0_IE);
    static void* mine[64];
    std::mt19937 rng(3);
    unsigned rounds = 0;
    while ((IrqLoad::ticks < 300 || rounds < 20000) && rounds < 2000000) {
      rounds++;
      void*& slot = mine[rng() % 64];
      if (slot) {
        if (static_cast<u8*>(slot)[0] != 0x3C || static_cast<u8*>(slot)[150] != 0x3C) IrqLoad::bad++;
        kfree(slot);
        slot = nullptr;
      } else {
        // Sometimes a refill that may sleep (interrupts on while the page allocator works).
        slot = kmalloc(rng() % 2 ? 151 : 200, GFP_KERNEL);
        if (slot) std::memset(slot, 0x3C, 151);
      }
      if (rounds % 5000 == 0) (void)kmem_cache_shrink(kmalloc_caches[8]);
    }
    write_c0_status(read_c0_status() & ~((1u << 15) | ST0_IE));
    hw_unbind_gate(vector);
    EXPECT_GE(IrqLoad::ticks, 300u);
    EXPECT_EQ(IrqLoad::bad, 0u);
    long held = 0;
    for (void* p : mine) held += p != nullptr;
    for (void* p : IrqLoad::held) held += p != nullptr;
    EXPECT_EQ(recount(kmalloc_caches[8], before + held), "");
    for (void*& p : mine) kfree(p), p = nullptr;
    for (void*& p : IrqLoad::held) kfree(p), p = nullptr;
    EXPECT_EQ(recount(kmalloc_caches[8], before), "");
  });
}

}  // namespace

namespace {

// While sockets may use the emergency reserves, a slab built from them is marked: its
// objects go straight back to it on free, and ordinary allocations pass it over while the
// node has no free objects to spare.
KERNEL_TEST(SlabReserve, ReserveSlabsStayOutOfArrays) {
  kmem_cache* c = own_cache("reserve", 512);  // 8 a slab
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(do_tune_cpucache(c, 8, 4, 0, GFP_KERNEL), 0);
  kvector<void*> objs(8);
  for (auto& o : objs) o = kmem_cache_alloc(c, GFP_KERNEL);
  page* reserve = head_of(objs[0]);
  for (void* o : objs) ASSERT_EQ(head_of(o), reserve);
  obj_array* ac = __per_cpu_ptr(c->cpu_cache, 0);
  ASSERT_EQ(ac->avail, 0u);
  memalloc_socks = 1;
  SetPageActive(reserve);  // as the grow marks a slab whose pages came from the reserves
  kmem_cache_free(c, objs[0]);
  kmem_cache_free(c, objs[1]);
  EXPECT_EQ(ac->avail, 0u);  // not kept in the array
  EXPECT_EQ(reserve->_mapcount.counter, 6);
  EXPECT_EQ(recount(c, 6), "");
  // 2 free objects, free limit 2 x 4 + 8: the marked slab is passed over for a new one.
  void* fresh = kmem_cache_alloc(c, GFP_KERNEL);
  EXPECT_NE(head_of(fresh), reserve);
  EXPECT_EQ(reserve->_mapcount.counter, 6);
  EXPECT_TRUE(PageActive(reserve));
  EXPECT_EQ(recount(c, 7), "");
  // Without sockets on the reserves nothing is tracked: frees go to the array again.
  memalloc_socks = 0;
  ClearPageActive(reserve);
  kmem_cache_free(c, fresh);
  for (size_t i = 2; i < objs.size(); i++) kmem_cache_free(c, objs[i]);
  EXPECT_GT(ac->avail, 0u);
  EXPECT_EQ(recount(c, 0), "");
  EXPECT_EQ(kmem_cache_shrink(c), 0);
  kmem_cache_destroy(c);
}

}  // namespace
