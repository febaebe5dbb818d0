// Scalable bitmaps and the per-processor tag pool.
#include "common.h"

#include <krevo/percpu.h>
#include <krevo/percpu_ida.h>
#include <krevo/sbitmap.h>

using namespace krevo;

namespace {

using Sbitmap = lib_percpu::TwoCpus;

TEST_F(Sbitmap, Shapes) {
  env.run([] {
    struct Case {
      unsigned depth;
      int shift;
      unsigned want_shift, want_words;
    } cases[] = {{64, -1, 4, 4}, {10, -1, 1, 5}, {3, -1, 5, 1}, {128, -1, 5, 4}, {127, -1, 4, 8},
                 {40, 5, 5, 2}, {0, -1, 5, 0}, {1000, 2, 2, 250}};
    for (const Case& c : cases) {
      sbitmap sb;
      ASSERT_EQ(sbitmap_init_node(&sb, c.depth, c.shift, GFP_KERNEL, -1), 0);
      EXPECT_EQ(sb.shift, c.want_shift) << c.depth;
      EXPECT_EQ(sb.map_nr, c.want_words) << c.depth;
      sbitmap_free(&sb);
    }
    sbitmap sb;
    EXPECT_EQ(sbitmap_init_node(&sb, 64, 6, GFP_KERNEL, -1), -EINVAL);

    ASSERT_EQ(sbitmap_init_node(&sb, 40, 5, GFP_KERNEL, -1), 0);
    EXPECT_EQ(sb.map[0].depth, 32u);
    EXPECT_EQ(sb.map[1].depth, 8u);
    sbitmap_set_bit(&sb, 35);
    EXPECT_EQ(sb.map[1].word, 1ul << 3);
    EXPECT_TRUE(sbitmap_any_bit_set(&sb));
    EXPECT_EQ(sbitmap_weight(&sb), 1u);
    for (unsigned i = 0; i < 40; i++) sbitmap_set_bit(&sb, i);
    EXPECT_FALSE(sbitmap_any_bit_clear(&sb));
    EXPECT_EQ(sbitmap_get(&sb, 0, false), -1);
    sbitmap_clear_bit(&sb, 39);
    EXPECT_TRUE(sbitmap_any_bit_clear(&sb));
    EXPECT_EQ(sbitmap_get(&sb, 3, false), 39);
    sbitmap_resize(&sb, 20);
    EXPECT_EQ(sb.map_nr, 1u);
    EXPECT_EQ(sb.map[0].depth, 20u);
    EXPECT_EQ(sbitmap_weight(&sb), 20u);
    sbitmap_free(&sb);
  });
}

TEST_F(Sbitmap, HintsAndRoundRobin) {
  env.run([] {
    sbitmap sb;
    ASSERT_EQ(sbitmap_init_node(&sb, 64, 5, GFP_KERNEL, -1), 0);
    EXPECT_EQ(sbitmap_get(&sb, 10, false), 10);
    EXPECT_EQ(sbitmap_get(&sb, 10, false), 11);
    // Word 0 full from bit 20 on: without round robin the search wraps inside the word.
    for (unsigned i = 20; i < 32; i++) sbitmap_set_bit(&sb, i);
    EXPECT_EQ(sbitmap_get(&sb, 25, false), 0);
    // With round robin it goes on to the next word instead.
    EXPECT_EQ(sbitmap_get(&sb, 25, true), 32);
    EXPECT_EQ(sbitmap_get(&sb, 63, true), 63);
    EXPECT_EQ(sbitmap_get(&sb, 63, true), 1);  // wraps to word 0, from its start
    EXPECT_EQ(sbitmap_get(&sb, 1000, false), 2);  // a hint outside the map starts at 0
    sbitmap_free(&sb);
  });
}

TEST_F(Sbitmap, QueueWakeBatchAndHints) {
  env.run([] {
    for (auto [depth, batch] : {std::pair{1u, 1u}, {15u, 1u}, {16u, 2u}, {40u, 5u}, {64u, 8u}, {1000u, 8u}}) {
      sbitmap_queue q;
      ASSERT_EQ(sbitmap_queue_init_node(&q, depth, -1, false, GFP_KERNEL, -1), 0);
      EXPECT_EQ(q.wake_batch, batch) << depth;
      for (unsigned cpu = 0; cpu < 2; cpu++) EXPECT_LT(*per_cpu_ptr(q.alloc_hint, cpu), depth);
      for (unsigned i = 0; i < 8; i++) EXPECT_EQ(atomic_read(&q.ws[i].wait_cnt), static_cast<int>(batch));
      sbitmap_queue_free(&q);
    }
    sbitmap_queue q;
    ASSERT_EQ(sbitmap_queue_init_node(&q, 32, -1, false, GFP_KERNEL, -1), 0);
    *this_cpu_ptr(q.alloc_hint) = 5;
    EXPECT_EQ(__sbitmap_queue_get(&q), 5);
    EXPECT_EQ(*this_cpu_ptr(q.alloc_hint), 6u);
    EXPECT_EQ(__sbitmap_queue_get(&q), 6);
    sbitmap_queue_clear(&q, 5, 0);
    EXPECT_EQ(*this_cpu_ptr(q.alloc_hint), 5u);  // a freed tag becomes the hint
    std::set<int> tags;
    for (int i = 0; i < 32; i++) tags.insert(__sbitmap_queue_get(&q));
    EXPECT_EQ(tags.count(-1), 1u);  // 31 free tags, then none
    EXPECT_EQ(tags.size(), 32u);
    EXPECT_EQ(*this_cpu_ptr(q.alloc_hint), 0u);
    sbitmap_queue_resize(&q, 8);
    EXPECT_EQ(q.wake_batch, 1u);
    EXPECT_EQ(q.sb.depth, 8u);
    sbitmap_queue_free(&q);
  });
}

TEST_F(Sbitmap, ClearsWakeTheWaitQueuesInTurn) {
  // Waiters on CPU 1 sleep on the queues; CPU 0 frees tags. Every wake-batch frees wake
  // one queue, and the queues are served in turn.
  static sbitmap_queue q;
  static Atomic<int> woken{0}, waiting{0};
  env.run([] {
    ASSERT_EQ(sbitmap_queue_init_node(&q, 16, -1, false, GFP_KERNEL, -1), 0);  // batch 2
    for (int i = 0; i < 16; i++) ASSERT_GE(__sbitmap_queue_get(&q), 0);
  });
  env.run_both(
      [] {
        while (waiting.load() < 1) cpu_relax();
        EXPECT_EQ(atomic_read(&q.wake_index), 0);
        sbitmap_queue_clear(&q, 0, 0);  // count 2 -> 1
        EXPECT_EQ(woken.load(), 0);
        sbitmap_queue_clear(&q, 1, 0);  // -> 0: wake queue 0, move on
        while (woken.load() < 1) cpu_relax();
        EXPECT_EQ(atomic_read(&q.wake_index), 1);
        EXPECT_EQ(atomic_read(&q.ws[0].wait_cnt), 2);
      },
      [] {
        wait_queue_entry w;
        init_wait_entry(&w, 0);
        prepare_to_wait_exclusive(&q.ws[0].wait, &w, TASK_UNINTERRUPTIBLE);
        waiting.store(1);
        while (READ_ONCE(current->state) != TASK_RUNNING) schedule();
        finish_wait(&q.ws[0].wait, &w);
        woken.store(1);
      });
  env.run([] { sbitmap_queue_free(&q); });
}

constexpr int DEPTH = 256, ROUNDS = 600;

TEST_F(Sbitmap, BothProcessorsTakeDistinctTags) {
  static sbitmap_queue q;
  static int got[2][ROUNDS];
  env.run([] { ASSERT_EQ(sbitmap_queue_init_node(&q, DEPTH, -1, false, GFP_KERNEL, -1), 0); });
  static Atomic<int> held[DEPTH];
  auto worker = [](int cpu) {
    return [cpu] {
      for (int r = 0; r < ROUNDS; r++) {
        int t = __sbitmap_queue_get(&q);
        ASSERT_GE(t, 0);
        ASSERT_LT(t, DEPTH);
        EXPECT_EQ(held[t].exchange(1), 0) << "tag " << t << " given twice";
        got[cpu][r] = t;
        if (r % 3 == 2) {
          for (int k = r - 2; k <= r; k++) {
            held[got[cpu][k]].store(0);
            sbitmap_queue_clear(&q, static_cast<unsigned>(got[cpu][k]), static_cast<unsigned>(cpu));
          }
        }
      }
    };
  };
  env.run_both(worker(0), worker(1));
  env.run([] {
    EXPECT_EQ(sbitmap_weight(&q.sb), 0u);
    sbitmap_queue_free(&q);
  });
}

using PercpuIda = lib_percpu::TwoCpus;

int count_tag(unsigned, void* data) {
  ++*static_cast<int*>(data);
  return 0;
}

TEST_F(PercpuIda, CachesBatchesAndStealing) {
  env.run([] {
    percpu_ida pool;
    EXPECT_EQ(__percpu_ida_init(&pool, (1ul << 31) + 1, 8, 4), -EINVAL);
    ASSERT_EQ(__percpu_ida_init(&pool, 10, 4, 2), 0);
    EXPECT_EQ(percpu_ida_free_tags(&pool, nr_cpu_ids), 10u);
    EXPECT_EQ(percpu_ida_alloc(&pool, TASK_RUNNING), 9);  // a batch of 2 from the end
    EXPECT_EQ(percpu_ida_free_tags(&pool, 0), 1u);
    EXPECT_EQ(percpu_ida_free_tags(&pool, nr_cpu_ids), 8u);
    int tags[10];
    tags[0] = 9;
    for (int i = 1; i < 10; i++) tags[i] = percpu_ida_alloc(&pool, TASK_RUNNING);
    EXPECT_EQ(percpu_ida_alloc(&pool, TASK_RUNNING), -ENOSPC);
    std::set<int> distinct(tags, tags + 10);
    EXPECT_EQ(distinct.size(), 10u);
    EXPECT_EQ(*distinct.begin(), 0);
    EXPECT_EQ(*distinct.rbegin(), 9);
    // The cache-size-th free moves a batch to the global list.
    for (int i = 0; i < 3; i++) percpu_ida_free(&pool, static_cast<unsigned>(tags[i]));
    EXPECT_EQ(percpu_ida_free_tags(&pool, 0), 3u);
    percpu_ida_free(&pool, static_cast<unsigned>(tags[3]));
    EXPECT_EQ(percpu_ida_free_tags(&pool, 0), 2u);
    EXPECT_EQ(percpu_ida_free_tags(&pool, nr_cpu_ids), 2u);
    int n = 0;
    EXPECT_EQ(percpu_ida_for_each_free(&pool, count_tag, &n), 0);
    EXPECT_EQ(n, 4);
    percpu_ida_destroy(&pool);
  });
}

TEST_F(PercpuIda, StealsTheOtherProcessorsCache) {
  static percpu_ida pool;
  env.run([] {
    ASSERT_EQ(__percpu_ida_init(&pool, 8, 4, 4), 0);
    for (int i = 0; i < 8; i++) ASSERT_GE(percpu_ida_alloc(&pool, TASK_RUNNING), 0);
  });
  // CPU 1 gives three tags back to its own cache.
  env.run_both([] {}, [] {
    for (unsigned t : {1u, 2u, 3u}) percpu_ida_free(&pool, t);
  });
  env.run([] {
    EXPECT_EQ(percpu_ida_free_tags(&pool, 1), 3u);
    EXPECT_EQ(percpu_ida_free_tags(&pool, nr_cpu_ids), 0u);
    EXPECT_EQ(percpu_ida_alloc(&pool, TASK_RUNNING), 3);  // stolen, the cache is a stack
    EXPECT_EQ(percpu_ida_free_tags(&pool, 1), 0u);
    EXPECT_EQ(percpu_ida_free_tags(&pool, 0), 2u);
    EXPECT_EQ(pool.cpu_last_stolen, 1u);
    percpu_ida_destroy(&pool);
  });
}

TEST_F(PercpuIda, WaiterGetsTheTagFreedOnTheOtherProcessor) {
  static percpu_ida pool;
  static int got = -100;
  env.run([] {
    ASSERT_EQ(__percpu_ida_init(&pool, 4, 2, 1), 0);
    for (int i = 0; i < 4; i++) ASSERT_GE(percpu_ida_alloc(&pool, TASK_RUNNING), 0);
  });
  env.run_both([] { got = percpu_ida_alloc(&pool, TASK_UNINTERRUPTIBLE); },
               [] {
                 for (int i = 0; i < 5000; i++) cpu_relax();
                 percpu_ida_free(&pool, 2);
               });
  EXPECT_EQ(got, 2);
  env.run([] { percpu_ida_destroy(&pool); });
}

TEST(PercpuIdaDeathTest, FreeingATagOutsideThePoolIsAKernelBug) {
  krevo_test::set_death_test_style();
  EXPECT_EXIT(
      {
        krevo_test::KernelEnv env;
        env.exit_on_kernel_stop();
        env.run([] {
          percpu_ida pool;
          if (__percpu_ida_init(&pool, 4, 2, 1) == 0) percpu_ida_free(&pool, 4);
        });
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
