// Memory pools: the allocator first and then the reserve, the flags each attempt uses,
// frees into a short or a full reserve, resizing both ways, and a sleeping allocation
// on one processor that gets the element the other processor returns.
#include <gtest/gtest.h>

#include <vector>

#include <krevo/atomic.h>
#include <krevo/gfp.h>
#include <krevo/list.h>
#include <krevo/mempool.h>
#include <krevo/mm.h>
#include <krevo/slab.h>
#include <krevo/wait.h>
#include "krevo_test.h"

using namespace krevo;

namespace {

// An element source that can be told to fail, recording the flags of every call.
struct Source {
  bool fail = false;
  int allocs = 0, frees = 0;
  gfp_t flags[8] = {};
  int calls = 0;
};

void* source_alloc(gfp_t gfp, void* data) {
  auto* s = static_cast<Source*>(data);
  if (s->calls < 8) s->flags[s->calls] = gfp;
  __atomic_add_fetch(&s->calls, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&s->fail, __ATOMIC_SEQ_CST)) return nullptr;
  s->allocs++;
  return kmalloc(32, gfp & ~__GFP_NOWARN);
}
void source_free(void* element, void* data) {
  __atomic_add_fetch(&static_cast<Source*>(data)->frees, 1, __ATOMIC_SEQ_CST);
  kfree(element);
}

KERNEL_TEST(Mempool, AllocatorFirstThenTheReserve) {
  Source src;
  mempool_t* pool = mempool_create(3, source_alloc, source_free, &src);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->curr_nr, 3);
  EXPECT_EQ(src.flags[0], GFP_KERNEL);

  // While the allocator serves, the reserve is left alone; its first try has no reclaim.
  src.calls = 0;
  void* a = mempool_alloc(pool, GFP_KERNEL);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(pool->curr_nr, 3);
  EXPECT_EQ(src.flags[0], (GFP_KERNEL | __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN) &
                              ~(__GFP_DIRECT_RECLAIM | __GFP_IO));

  // A failing allocator: the reserve, top first, then null for a caller that may not sleep.
  src.fail = true;
  void* top = pool->elements[2];
  std::vector<void*> got;
  for (int i = 0; i < 3; i++) got.push_back(mempool_alloc(pool, GFP_ATOMIC));
  EXPECT_EQ(got[0], top);
  for (void* e : got) EXPECT_NE(e, nullptr);
  src.calls = 0;
  EXPECT_EQ(mempool_alloc(pool, GFP_NOWAIT), nullptr);
  EXPECT_EQ(src.calls, 1);  // no reclaim allowed: no second try
  EXPECT_EQ(mempool_alloc(pool, __GFP_IO), nullptr);
  EXPECT_EQ(src.calls, 3);  // the reduced flags, then the caller's

  // Frees refill the reserve first; into a full reserve they go to the free callback.
  for (void* e : got) mempool_free(e, pool);
  EXPECT_EQ(pool->curr_nr, 3);
  EXPECT_EQ(src.frees, 0);
  mempool_free(a, pool);
  EXPECT_EQ(src.frees, 1);
  mempool_free(nullptr, pool);
  mempool_destroy(pool);
  EXPECT_EQ(src.frees, 4);
  mempool_destroy(nullptr);
}

// A creation whose allocator gives out part-way frees what it got and gives null.
KERNEL_TEST(Mempool, CreationFailureFreesTheElements) {
  struct Limited {
    Source s;
    int left = 2;
  } lim;
  auto alloc = [](gfp_t gfp, void* d) -> void* {
    auto* l = static_cast<Limited*>(d);
    if (l->left-- <= 0) return nullptr;
    return source_alloc(gfp, &l->s);
  };
  auto release = [](void* e, void* d) { source_free(e, &static_cast<Limited*>(d)->s); };
  EXPECT_EQ(mempool_create(4, alloc, release, &lim), nullptr);
  EXPECT_EQ(lim.s.allocs, 2);
  EXPECT_EQ(lim.s.frees, 2);
}

KERNEL_TEST(Mempool, ResizeBothWays) {
  Source src;
  mempool_t* pool = mempool_create(4, source_alloc, source_free, &src);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(mempool_resize(pool, 2), 0);
  EXPECT_EQ(pool->min_nr, 2);
  EXPECT_EQ(pool->curr_nr, 2);
  EXPECT_EQ(src.frees, 2);
  EXPECT_EQ(mempool_resize(pool, 6), 0);
  EXPECT_EQ(pool->min_nr, 6);
  EXPECT_EQ(pool->curr_nr, 6);
  EXPECT_EQ(src.allocs, 8);
  // A larger reserve the allocator cannot fill stays short.
  src.fail = true;
  EXPECT_EQ(mempool_resize(pool, 9), 0);
  EXPECT_EQ(pool->min_nr, 9);
  EXPECT_EQ(pool->curr_nr, 6);
  EXPECT_EQ(mempool_resize(pool, 0x40000000), -ENOMEM);
  EXPECT_EQ(pool->min_nr, 9);
  mempool_destroy(pool);
  EXPECT_EQ(src.frees, 8);
}

KERNEL_TEST(Mempool, ReadyMadeSources) {
  mempool_t* k = mempool_create_kmalloc_pool(2, 300);
  ASSERT_NE(k, nullptr);
  void* e = mempool_alloc(k, GFP_KERNEL);
  ASSERT_NE(e, nullptr);
  EXPECT_GE(ksize(e), 300u);
  mempool_free(e, k);
  mempool_destroy(k);
  mempool_t* p = mempool_create_page_pool(2, 1);
  ASSERT_NE(p, nullptr);
  auto* pg = static_cast<page*>(mempool_alloc(p, GFP_KERNEL));
  ASSERT_NE(pg, nullptr);
  static_cast<char*>(page_address(pg))[8191] = 1;
  mempool_free(pg, p);
  mempool_destroy(p);
  kmem_cache* c = kmem_cache_create("mempool-test", 48, 0, 0, nullptr);
  ASSERT_NE(c, nullptr);
  mempool_t* s = mempool_create_slab_pool(2, c);
  ASSERT_NE(s, nullptr);
  void* o = mempool_alloc(s, GFP_KERNEL);
  ASSERT_NE(o, nullptr);
  mempool_free(o, s);
  mempool_destroy(s);
  kmem_cache_destroy(c);
}

// A returned element wakes one waiter, not every one.
struct CountingWaiter {
  wait_queue_entry entry;
  int woken = 0;
};
int count_wake(wait_queue_entry* e, unsigned, int, void*) {
  container_of(e, CountingWaiter, entry)->woken++;
  list_del_init(&e->entry);
  return 1;
}

KERNEL_TEST(Mempool, AReturnedElementWakesOneWaiter) {
  Source src;
  mempool_t* pool = mempool_create(1, source_alloc, source_free, &src);
  ASSERT_NE(pool, nullptr);
  src.fail = true;
  void* e = mempool_alloc(pool, GFP_KERNEL);
  ASSERT_NE(e, nullptr);
  CountingWaiter w[3];
  for (CountingWaiter& c : w) {
    init_wait_entry(&c.entry, 0);
    c.entry.func = count_wake;
    c.entry.flags = WQ_FLAG_EXCLUSIVE;
    list_add_tail(&c.entry.entry, &pool->wait.head);
  }
  mempool_free(e, pool);
  EXPECT_EQ(w[0].woken, 1);
  EXPECT_EQ(w[1].woken + w[2].woken, 0);
  for (CountingWaiter& c : w) list_del_init(&c.entry.entry);
  mempool_destroy(pool);
}

// CPU 0 sleeps in mempool_alloc with the allocator failing and the reserve empty; CPU 1
// returns one element once CPU 0 waits, and CPU 0 comes back with exactly that element.
TEST(MempoolTwoCpus, TheWaiterGetsTheReturnedElement) {
  krevo_test::KernelEnv env;
  Source src;
  mempool_t* pool = nullptr;
  void* held = nullptr;
  void* reserved = nullptr;
  env.run([&] {
    pool = mempool_create(1, source_alloc, source_free, &src);
    ASSERT_NE(pool, nullptr);
    held = mempool_alloc(pool, GFP_KERNEL);  // from the allocator
    src.fail = true;
    reserved = mempool_alloc(pool, GFP_KERNEL);  // the reserve is empty now
  });
  ASSERT_NE(held, nullptr);
  ASSERT_NE(reserved, nullptr);
  void* got = nullptr;
  int waited = 0;
  env.run_both(
      [&] { got = mempool_alloc(pool, GFP_KERNEL); },
      [&] {
        // Wait until CPU 0 is on the wait list, then return the element.
        for (;;) {
          spin_lock_irq(&pool->wait.lock);
          bool active = waitqueue_active(&pool->wait);
          spin_unlock_irq(&pool->wait.lock);
          if (active) break;
          cpu_relax();
        }
        waited = 1;
        mempool_free(held, pool);
      });
  EXPECT_EQ(waited, 1);
  EXPECT_EQ(got, held);
  EXPECT_EQ(src.frees, 0);
  env.run([&] {
    EXPECT_FALSE(waitqueue_active(&pool->wait));
    EXPECT_EQ(pool->curr_nr, 0);
    mempool_free(got, pool);
    mempool_free(reserved, pool);
    mempool_destroy(pool);
  });
  EXPECT_EQ(src.frees, 2);
}

}  // namespace
