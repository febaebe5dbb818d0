// Resizable hash tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <vector>

#include "host_errno_off.h"
#include <krevo/rhashtable.h>
#include "krevo_test.h"
#include "pending_work.h"

using namespace krevo;

namespace {

struct Obj {
  int key;
  rhash_head node;
  int value;
};

struct ListObj {
  u32 key;
  rhlist_head node;
  int value;
};

rhashtable_params obj_params() {
  rhashtable_params p{};
  p.key_len = sizeof(int);
  p.key_offset = offsetof(Obj, key);
  p.link_offset = offsetof(Obj, node);
  return p;
}

constexpr int MAX_OBJS = 4096;
Obj objs[MAX_OBJS];

void init_objs(int n, int base = 0) {
  for (int i = 0; i < n; i++) objs[i] = Obj{base + i, {}, i};
}

int found(rhashtable* ht, int n) {
  int hits = 0;
  for (int i = 0; i < n; i++) {
    int key = objs[i].key;
    if (rhashtable_lookup_fast(ht, &key) == &objs[i]) hits++;
  }
  return hits;
}

KERNEL_TEST(Jhash, Lookup3ReferenceValues) {
  // The values of Jenkins' published self-test.
  EXPECT_EQ(jhash("", 0, 0), 0xdeadbeefu);
  EXPECT_EQ(jhash("", 0, 0xdeadbeef), 0xbd5b7ddeu);
  EXPECT_EQ(jhash("Four score and seven years ago", 30, 0), 0x17770551u);
  EXPECT_EQ(jhash("Four score and seven years ago", 30, 1), 0xcd628161u);
  // The word form equals the byte form over the same little-endian bytes.
  const u32 words[7] = {1, 0xFFFFFFFF, 0x12345678, 0, 42, 7, 0x80000000};
  for (u32 n = 0; n <= 7; n++)
    for (u32 seed : {0u, 1u, 0xCAFEu}) EXPECT_EQ(jhash2(words, n, seed), jhash(words, n * 4, seed)) << n;
}

TEST(Rhashtable, InitSizesAndErrors) {
  krevo_test::KernelEnv env;
  env.run([] {
    struct Case {
      u16 size_hint, min_size;
      unsigned max_size;
      unsigned want_size, want_min, want_max, want_entries;
    } cases[] = {
        {0, 0, 0, 64, 4, 0, 0},
        {100, 0, 0, 256, 4, 0, 0},  // 133 rounded up
        {0, 3, 0, 64, 4, 0, 0},
        {10, 128, 0, 128, 128, 0, 0},
        {0, 0, 1000, 64, 4, 512, 1024},
    };
    for (const Case& c : cases) {
      rhashtable ht;
      rhashtable_params p = obj_params();
      p.size_hint = c.size_hint;
      p.min_size = c.min_size;
      p.max_size = c.max_size;
      ASSERT_EQ(rhashtable_init(&ht, &p), 0);
      EXPECT_EQ(ht.table->size, c.want_size) << c.size_hint;
      EXPECT_EQ(ht.params.min_size, c.want_min);
      EXPECT_EQ(ht.params.max_size, c.want_max);
      EXPECT_EQ(ht.params.max_entries, c.want_entries);
      EXPECT_EQ(ht.chain_limit, 16u);
      EXPECT_EQ(ht.hash_key_len, 1u);  // 4-byte keys use the word hash
      EXPECT_EQ(ht.params.hash_fn, &rhashtable_jhash2);
      // 32 locks per processor, at most one per two buckets.
      EXPECT_EQ(ht.table->lock_mask + 1, std::min(64u, c.want_size / 2));
      EXPECT_EQ(ht.table->buckets[5], reinterpret_cast<rhash_head*>((5 << 1) | 1));
      rhashtable_destroy(&ht);
    }

    rhashtable ht;
    rhashtable_params p = obj_params();
    p.key_len = 6;
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    EXPECT_EQ(ht.hash_key_len, 6u);
    EXPECT_EQ(ht.params.hash_fn, &rhashtable_jhash);
    rhashtable_destroy(&ht);

    p = obj_params();
    p.marker_base = 1;
    EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);
    p.marker_base = (1u << 27) - 1;
    EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);
    p.marker_base = 1u << 27;
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ht.table->buckets[3]), (((1u << 27) + 3) << 1) | 1);
    rhltable hlt;
    EXPECT_EQ(rhltable_init(&hlt, &p), -EINVAL);
    rhashtable_destroy(&ht);

    p = obj_params();
    p.key_len = 0;
    EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);
    p.obj_hash_fn = [](const void*, u32, u32) { return 0u; };
    EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);  // no compare function
  });
}

TEST(Rhashtable, InsertLookupRemove) {
  krevo_test::KernelEnv env;
  env.run([] {
    rhashtable ht;
    rhashtable_params p = obj_params();
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    init_objs(40);
    for (int i = 0; i < 40; i++) ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[i].node), 0);
    EXPECT_EQ(atomic_read(&ht.element_count), 40);
    EXPECT_EQ(found(&ht, 40), 40);
    int missing = 1000;
    EXPECT_EQ(rhashtable_lookup_fast(&ht, &missing), nullptr);

    // The same key again: reported, table unchanged.
    Obj dup{7, {}, 99};
    EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &dup.node), -EEXIST);
    EXPECT_EQ(rhashtable_lookup_get_insert_fast(&ht, &dup.node), &objs[7]);
    EXPECT_EQ(rhashtable_insert_slow(&ht, &dup.key, &dup.node), &objs[7]);
    EXPECT_EQ(atomic_read(&ht.element_count), 40);

    for (int i = 0; i < 40; i += 2) ASSERT_EQ(rhashtable_remove_fast(&ht, &objs[i].node), 0);
    EXPECT_EQ(rhashtable_remove_fast(&ht, &objs[0].node), -ENOENT);
    EXPECT_EQ(atomic_read(&ht.element_count), 20);
    for (int i = 0; i < 40; i++) {
      int key = i;
      EXPECT_EQ(rhashtable_lookup_fast(&ht, &key), i % 2 ? &objs[i] : nullptr) << i;
    }
    EXPECT_EQ(krevo_test::run_pending_work(), 0u);  // nothing asked for a resize
    rhashtable_destroy(&ht);
  });
}

TEST(Rhashtable, GrowsInTheBackgroundAndInTheSlowPath) {
  krevo_test::KernelEnv env;
  env.run([] {
    rhashtable ht;
    rhashtable_params p = obj_params();
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    init_objs(200);
    for (int i = 0; i < 48; i++) ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i].node), 0);
    EXPECT_FALSE(work_pending(&ht.resize_work));
    ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[48].node), 0);  // above 75%
    EXPECT_TRUE(work_pending(&ht.resize_work));
    // The worker has not run: up to 64 elements the fast path still inserts, beyond
    // that the slow path attaches the doubled table itself.
    for (int i = 49; i < 65; i++) ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i].node), 0);
    EXPECT_EQ(ht.table->next_table, nullptr);
    ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[65].node), 0);
    bucket_table* old = ht.table;
    ASSERT_NE(old->next_table, nullptr);
    EXPECT_EQ(old->next_table->size, 128u);
    EXPECT_EQ(found(&ht, 66), 66);  // readers see both tables

    EXPECT_GE(krevo_test::run_pending_work(), 1u);
    EXPECT_EQ(ht.table->size, 128u);
    EXPECT_EQ(ht.table->next_table, nullptr);
    EXPECT_EQ(old->rehashed, 64u);
    EXPECT_EQ(found(&ht, 66), 66);
    rcu_barrier();  // the old table goes after a grace period

    for (int i = 66; i < 200; i++) {
      ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i].node), 0);
      krevo_test::run_pending_work();
    }
    EXPECT_EQ(ht.table->size, 512u);  // 200 > 75% of 256
    EXPECT_EQ(found(&ht, 200), 200);
    rhashtable_destroy(&ht);
    rcu_barrier();
  });
}

TEST(Rhashtable, MaxSizeAndElementLimit) {
  krevo_test::KernelEnv env;
  env.run([] {
    rhashtable ht;
    rhashtable_params p = obj_params();
    p.max_size = 1000;
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    init_objs(1025);
    for (int i = 0; i < 1024; i++) {
      ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i].node), 0) << i;
      krevo_test::run_pending_work();
    }
    EXPECT_EQ(ht.table->size, 512u);
    EXPECT_EQ(rhashtable_insert_fast(&ht, &objs[1024].node), -E2BIG);
    EXPECT_EQ(atomic_read(&ht.element_count), 1024);
    EXPECT_EQ(found(&ht, 1024), 1024);
    rhashtable_destroy(&ht);
    rcu_barrier();
  });
}

TEST(Rhashtable, ShrinksWhenSparse) {
  krevo_test::KernelEnv env;
  env.run([] {
    rhashtable ht;
    rhashtable_params p = obj_params();
    p.auto_shrink = true;
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    init_objs(300);
    for (int i = 0; i < 300; i++) {
      ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i].node), 0);
      krevo_test::run_pending_work();
    }
    EXPECT_EQ(ht.table->size, 512u);
    for (int i = 10; i < 300; i++) ASSERT_EQ(rhashtable_remove_fast(&ht, &objs[i].node), 0);
    EXPECT_TRUE(work_pending(&ht.resize_work));
    krevo_test::run_pending_work();
    EXPECT_EQ(ht.table->size, 16u);  // 10 x 3 / 2 rounded up
    EXPECT_EQ(found(&ht, 10), 10);
    rhashtable_destroy(&ht);
    rcu_barrier();
  });
}

u32 same_hash(const void*, u32, u32) { return 0; }

TEST(Rhashtable, LongChainForcesRehashAndBusy) {
  krevo_test::KernelEnv env;
  env.run([] {
    rhashtable ht;
    rhashtable_params p = obj_params();
    p.hash_fn = same_hash;  // every key collides
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    init_objs(40);
    for (int i = 0; i < 16; i++) ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[i].node), 0);
    EXPECT_EQ(ht.table->next_table, nullptr);
    // The 17th finds the chain at its limit: a same-size table with a new seed is
    // attached and takes it.
    bucket_table* old = ht.table;
    ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[16].node), 0);
    ASSERT_NE(old->next_table, nullptr);
    EXPECT_EQ(old->next_table->size, 64u);
    for (int i = 17; i < 32; i++) ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[i].node), 0);
    // Now the newer table's chain is full too, and a rehash is already pending.
    EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[32].node), -EBUSY);
    EXPECT_EQ(atomic_read(&ht.element_count), 32);
    EXPECT_EQ(found(&ht, 32), 32);
    rhashtable_destroy(&ht);

    // Without the chain limit chains grow as they must.
    p.no_chain_limit = true;
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    EXPECT_EQ(ht.chain_limit, 0u);
    for (int i = 0; i < 40; i++) ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[i].node), 0);
    EXPECT_EQ(ht.table->next_table, nullptr);
    EXPECT_EQ(found(&ht, 40), 40);
    rhashtable_destroy(&ht);
  });
}

void walk_all(rhashtable_iter* it, std::multiset<int>* seen, int* eagain) {
  for (;;) {
    void* o = rhashtable_walk_next(it);
    if (!o) return;
    if (IS_ERR(o)) {
      ASSERT_EQ(PTR_ERR(o), -EAGAIN);
      ++*eagain;
      continue;
    }
    seen->insert(static_cast<Obj*>(o)->key);
  }
}

TEST(Rhashtable, WalksSeeEveryElement) {
  krevo_test::KernelEnv env;
  env.run([] {
    rhashtable ht;
    rhashtable_params p = obj_params();
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    init_objs(300);
    for (int i = 0; i < 40; i++) ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i].node), 0);

    rhashtable_iter it;
    std::multiset<int> seen;
    int eagain = 0;
    rhashtable_walk_enter(&ht, &it);
    ASSERT_EQ(rhashtable_walk_start(&it), 0);
    walk_all(&it, &seen, &eagain);
    rhashtable_walk_stop(&it);
    EXPECT_EQ(eagain, 0);
    EXPECT_EQ(seen.size(), 40u);
    EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), 40u);

    // A walk across stops: parked walker loses its table in a resize and is told so.
    rhashtable_walk_exit(&it);
    rhashtable_walk_enter(&ht, &it);
    seen.clear();
    ASSERT_EQ(rhashtable_walk_start(&it), 0);
    for (int i = 0; i < 10; i++) seen.insert(static_cast<Obj*>(rhashtable_walk_next(&it))->key);
    rhashtable_walk_stop(&it);
    for (int i = 40; i < 100; i++) ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i].node), 0);
    krevo_test::run_pending_work();
    ASSERT_EQ(ht.table->size, 256u);  // 100 > 75% of 128: two resizes
    EXPECT_EQ(it.walker_table, nullptr);
    // It goes on where it stood, in the new table: it may see objects again or miss
    // some, but never fails.
    EXPECT_EQ(rhashtable_walk_start(&it), -EAGAIN);
    EXPECT_EQ(it.walker_table, ht.table);
    walk_all(&it, &seen, &eagain);
    rhashtable_walk_stop(&it);
    rhashtable_walk_exit(&it);
    EXPECT_EQ(eagain, 0);
    for (int k : seen) EXPECT_TRUE(k >= 0 && k < 100) << k;

    // A table attached during a running walk: the walk says -EAGAIN once at the end of
    // the old table and goes on in the new one.
    rhashtable_walk_enter(&ht, &it);
    ASSERT_EQ(rhashtable_walk_start(&it), 0);
    seen.clear();
    for (int i = 100; i < 300; i++) ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i].node), 0);
    ASSERT_NE(ht.table->next_table, nullptr);  // the 258th attached a doubled table
    walk_all(&it, &seen, &eagain);
    EXPECT_EQ(eagain, 1);
    rhashtable_walk_stop(&it);
    rhashtable_walk_exit(&it);
    EXPECT_EQ(seen.size(), 300u);
    EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), 300u);
    krevo_test::run_pending_work();
    rhashtable_destroy(&ht);
    rcu_barrier();
  });
}

int freed;
void count_free(void* ptr, void* arg) {
  freed++;
  EXPECT_EQ(arg, &freed);
  static_cast<Obj*>(ptr)->value = -1;
}

TEST(Rhashtable, DestroyFreesEveryObjectAlsoInAPendingTable) {
  krevo_test::KernelEnv env;
  env.run([] {
    rhashtable ht;
    rhashtable_params p = obj_params();
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    init_objs(70);
    for (int i = 0; i < 70; i++) ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i].node), 0);
    ASSERT_NE(ht.table->next_table, nullptr);  // the resize never ran
    freed = 0;
    rhashtable_free_and_destroy(&ht, count_free, &freed);
    EXPECT_EQ(freed, 70);
    for (int i = 0; i < 70; i++) EXPECT_EQ(objs[i].value, -1) << i;
    EXPECT_FALSE(work_pending(&ht.resize_work));
  });
}

TEST(Rhltable, DuplicatesListedFreedAndRemoved) {
  krevo_test::KernelEnv env;
  env.run([] {
    static ListObj lo[8];
    rhltable hlt;
    rhashtable_params p{};
    p.key_len = sizeof(u32);
    p.key_offset = offsetof(ListObj, key);
    p.link_offset = offsetof(ListObj, node);
    ASSERT_EQ(rhltable_init(&hlt, &p), 0);
    EXPECT_TRUE(hlt.ht.is_list_table);
    const u32 keys[8] = {1, 2, 1, 3, 1, 2, 4, 1};
    for (int i = 0; i < 8; i++) {
      lo[i] = ListObj{keys[i], {}, i};
      ASSERT_EQ(rhltable_insert(&hlt, &lo[i].node), 0);
    }
    EXPECT_EQ(atomic_read(&hlt.ht.element_count), 4);  // distinct keys
    auto values = [&](u32 key) {
      std::vector<int> v;
      rcu_read_lock();
      for (rhlist_head* l = rhltable_lookup(&hlt, &key); l; l = l->next_duplicate)
        v.push_back(container_of(l, ListObj, node)->value);
      rcu_read_unlock();
      return v;
    };
    EXPECT_EQ(values(1), (std::vector<int>{7, 4, 2, 0}));  // newest first
    EXPECT_EQ(values(2), (std::vector<int>{5, 1}));

    rhashtable_iter it;
    rhltable_walk_enter(&hlt, &it);
    ASSERT_EQ(rhashtable_walk_start(&it), 0);
    std::multiset<int> seen;
    for (void* o; (o = rhashtable_walk_next(&it));) seen.insert(static_cast<ListObj*>(o)->value);
    rhashtable_walk_stop(&it);
    rhashtable_walk_exit(&it);
    EXPECT_EQ(seen, (std::multiset<int>{0, 1, 2, 3, 4, 5, 6, 7}));

    ASSERT_EQ(rhltable_remove(&hlt, &lo[4].node), 0);  // a middle duplicate
    ASSERT_EQ(rhltable_remove(&hlt, &lo[7].node), 0);  // the head of the list
    EXPECT_EQ(values(1), (std::vector<int>{2, 0}));
    ASSERT_EQ(rhltable_remove(&hlt, &lo[3].node), 0);  // a key's only object
    EXPECT_EQ(values(3), std::vector<int>{});
    EXPECT_EQ(rhltable_remove(&hlt, &lo[3].node), -ENOENT);
    EXPECT_EQ(atomic_read(&hlt.ht.element_count), 3);

    static int list_freed;
    list_freed = 0;
    rhltable_free_and_destroy(&hlt, [](void*, void*) { list_freed++; }, nullptr);
    EXPECT_EQ(list_freed, 5);
  });
}

TEST(Rhashtable, ReadersAndWritersGoOnWhileTheOtherProcessorResizes) {
  // CPU 1 is the work queue's worker; CPU 0 inserts a stable set and churns another one,
  // growing and shrinking the table, and checks after every few steps that each stable
  // element is found. At the end of each phase CPU 0 flushes the resize work.
  krevo_test::KernelEnv env;
  static rhashtable ht;
  static Atomic<bool> done;
  constexpr int STABLE = 200, CHURN = 3000;
  env.run([] {
    done.store(false);
    rhashtable_params p = obj_params();
    p.auto_shrink = true;
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    init_objs(STABLE + CHURN);
  });
  int misses = 0;
  unsigned grown[2] = {}, shrunk[2] = {};
  env.run_both(
      [&] {
        for (int i = 0; i < STABLE; i++) ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i].node), 0);
        for (int round = 0; round < 2; round++) {
          for (int i = STABLE; i < STABLE + CHURN; i++) {
            ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[i].node), 0) << i;
            if (i % 16 == 0) misses += STABLE - found(&ht, STABLE);
          }
          krevo_test::wait_for_work(&ht.resize_work);
          grown[round] = ht.table->size;
          for (int i = STABLE; i < STABLE + CHURN; i++) {
            ASSERT_EQ(rhashtable_remove_fast(&ht, &objs[i].node), 0) << i;
            if (i % 16 == 0) misses += STABLE - found(&ht, STABLE);
          }
          krevo_test::wait_for_work(&ht.resize_work);
          shrunk[round] = ht.table->size;
        }
        done.store(true);
      },
      [] {
        while (!done.load()) krevo_test::run_pending_work();
      });
  env.run([&] {
    EXPECT_EQ(misses, 0);
    for (int round = 0; round < 2; round++) {
      EXPECT_GE(grown[round], 4096u) << round;
      EXPECT_LE(shrunk[round], 512u) << round;
    }
    EXPECT_EQ(atomic_read(&ht.element_count), STABLE);
    EXPECT_EQ(found(&ht, STABLE), STABLE);
    rhashtable_destroy(&ht);
    rcu_barrier();
  });
}

TEST(Rhashtable, BothProcessorsInsertAndResize) {
  // Both processors insert their own keys and both drive the resize work.
  krevo_test::KernelEnv env;
  static rhashtable ht;
  constexpr int N = 1500;
  env.run([] {
    rhashtable_params p = obj_params();
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    init_objs(2 * N);
  });
  auto inserter = [](int first) {
    return [first] {
      for (int i = first; i < 2 * N; i += 2) {
        ASSERT_EQ(rhashtable_lookup_insert_fast(&ht, &objs[i].node), 0) << i;
        if (i % 64 == first) krevo_test::run_pending_work();
        int key = objs[i].key;
        ASSERT_EQ(rhashtable_lookup_fast(&ht, &key), &objs[i]);
      }
    };
  };
  env.run_both(inserter(0), inserter(1));
  env.run([] {
    krevo_test::run_pending_work();
    EXPECT_EQ(atomic_read(&ht.element_count), 2 * N);
    EXPECT_EQ(found(&ht, 2 * N), 2 * N);
    EXPECT_GE(ht.table->size, 2048u);
    rhashtable_destroy(&ht);
    rcu_barrier();
  });
}

}  // namespace
