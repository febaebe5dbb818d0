// Scalable bitmaps and their queue form.
#include <krevo/cpumask.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/percpu.h>
#include <krevo/random.h>
#include <krevo/sbitmap.h>
#include <krevo/slab.h>

namespace krevo {

namespace {

constexpr unsigned BITS_PER_LONG = 32;

// The first clear bit of the word at or after `from`, below depth; depth when none.
unsigned find_next_zero_bit(unsigned long word, unsigned long depth, unsigned from) {
  if (from >= depth) return static_cast<unsigned>(depth);
  unsigned long free = ~word & (~0ul << from);
  if (depth < BITS_PER_LONG) free &= (1ul << depth) - 1;
  return free ? static_cast<unsigned>(__builtin_ctzl(free)) : static_cast<unsigned>(depth);
}

bool test_and_set_bit(unsigned nr, unsigned long* word) {
  return __atomic_fetch_or(word, 1ul << nr, __ATOMIC_SEQ_CST) & (1ul << nr);
}

unsigned long word_mask(unsigned long depth) { return depth >= BITS_PER_LONG ? ~0ul : (1ul << depth) - 1; }

int __sbitmap_get_word(sbitmap_word* w, unsigned hint, bool wrap) {
  unsigned long depth = w->depth;
  unsigned orig_hint = hint;
  for (;;) {
    unsigned nr = find_next_zero_bit(__atomic_load_n(&w->word, __ATOMIC_RELAXED), depth, hint);
    if (unlikely(nr >= depth)) {
      // Started past the word's start: once more from its first bit.
      if (orig_hint && hint && wrap) {
        hint = orig_hint = 0;
        continue;
      }
      return -1;
    }
    if (!test_and_set_bit(nr, &w->word)) return static_cast<int>(nr);
    // Another processor took it.
    hint = nr + 1;
    if (hint >= depth - 1) hint = 0;
  }
}

void set_word_depths(sbitmap* sb, unsigned depth) {
  unsigned bits_per_word = 1u << sb->shift;
  for (unsigned i = 0; i < sb->map_nr; i++) {
    sb->map[i].depth = min(depth, bits_per_word);
    depth -= static_cast<unsigned>(sb->map[i].depth);
  }
}

unsigned sbq_calc_wake_batch(unsigned depth) { return clamp(depth / SBQ_WAIT_QUEUES, 1u, SBQ_WAKE_BATCH); }

unsigned sbq_index_inc(unsigned index) { return (index + 1) & (SBQ_WAIT_QUEUES - 1); }

void sbq_index_atomic_inc(atomic_t* index) {
  int old = atomic_read(index);
  atomic_cmpxchg(index, old, static_cast<int>(sbq_index_inc(static_cast<unsigned>(old))));
}

sbq_wait_state* sbq_wake_ptr(sbitmap_queue* sbq) {
  unsigned wake_index = static_cast<unsigned>(atomic_read(&sbq->wake_index));
  for (unsigned i = 0; i < SBQ_WAIT_QUEUES; i++) {
    sbq_wait_state* ws = &sbq->ws[wake_index];
    if (waitqueue_active(&ws->wait)) {
      int o = atomic_read(&sbq->wake_index);
      if (static_cast<int>(wake_index) != o) atomic_cmpxchg(&sbq->wake_index, o, static_cast<int>(wake_index));
      return ws;
    }
    wake_index = sbq_index_inc(wake_index);
  }
  return nullptr;
}

void sbq_wake_up(sbitmap_queue* sbq) {
  // The clear must be seen before the wait queues are looked at.
  smp_mb();
  sbq_wait_state* ws = sbq_wake_ptr(sbq);
  if (!ws) return;
  int wait_cnt = atomic_dec_return(&ws->wait_cnt);
  if (unlikely(wait_cnt < 0)) wait_cnt = atomic_inc_return(&ws->wait_cnt);
  if (wait_cnt == 0) {
    atomic_add(static_cast<int>(sbq->wake_batch), &ws->wait_cnt);
    sbq_index_atomic_inc(&sbq->wake_index);
    wake_up(&ws->wait);
  }
}

void set_hint(sbitmap_queue* sbq, unsigned hint) {
  unsigned long flags;
  local_irq_save(flags);
  *this_cpu_ptr(sbq->alloc_hint) = hint;
  local_irq_restore(flags);
}

}  // namespace

int sbitmap_init_node(sbitmap* sb, unsigned depth, int shift, gfp_t flags, int) {
  if (shift < 0) {
    shift = 5;  // a word per 32 bits
    // A small bitmap is spread over at least four words.
    if (depth >= 4)
      while ((4u << shift) > depth) shift--;
  }
  if (shift > 5) return -EINVAL;
  unsigned bits_per_word = 1u << shift;
  sb->shift = static_cast<unsigned>(shift);
  sb->depth = depth;
  sb->map_nr = DIV_ROUND_UP(depth, bits_per_word);
  sb->map_capacity = sb->map_nr;
  if (depth == 0) {
    sb->map = nullptr;
    return 0;
  }
  sb->map = static_cast<sbitmap_word*>(kcalloc(sb->map_nr, sizeof(sbitmap_word), flags));
  if (!sb->map) return -ENOMEM;
  set_word_depths(sb, depth);
  return 0;
}

void sbitmap_free(sbitmap* sb) {
  kfree(sb->map);
  sb->map = nullptr;
}

void sbitmap_resize(sbitmap* sb, unsigned depth) {
  // The word array is not reallocated: a depth beyond the one of init is cut back to it.
  unsigned most = sb->map_capacity << sb->shift;
  if (WARN_ON_ONCE(depth > most)) depth = most;
  sb->depth = depth;
  sb->map_nr = DIV_ROUND_UP(depth, 1u << sb->shift);
  set_word_depths(sb, depth);
}

int sbitmap_get(sbitmap* sb, unsigned alloc_hint, bool round_robin) {
  if (!sb->map_nr) return -1;
  if (alloc_hint >= sb->depth) alloc_hint = 0;
  unsigned index = SB_NR_TO_INDEX(sb, alloc_hint);
  for (unsigned i = 0; i < sb->map_nr; i++) {
    int nr = __sbitmap_get_word(&sb->map[index], SB_NR_TO_BIT(sb, alloc_hint), !round_robin);
    if (nr != -1) return nr + static_cast<int>(index << sb->shift);
    // On to the next word, from its first bit.
    index++;
    alloc_hint = index << sb->shift;
    if (index >= sb->map_nr) {
      index = 0;
      alloc_hint = 0;
    }
  }
  return -1;
}

bool sbitmap_any_bit_set(const sbitmap* sb) {
  for (unsigned i = 0; i < sb->map_nr; i++)
    if (__atomic_load_n(&sb->map[i].word, __ATOMIC_RELAXED)) return true;
  return false;
}

bool sbitmap_any_bit_clear(const sbitmap* sb) {
  for (unsigned i = 0; i < sb->map_nr; i++) {
    const sbitmap_word* w = &sb->map[i];
    if (__atomic_load_n(&w->word, __ATOMIC_RELAXED) != word_mask(w->depth)) return true;
  }
  return false;
}

unsigned sbitmap_weight(const sbitmap* sb) {
  unsigned weight = 0;
  for (unsigned i = 0; i < sb->map_nr; i++) {
    const sbitmap_word* w = &sb->map[i];
    weight += static_cast<unsigned>(__builtin_popcountl(__atomic_load_n(&w->word, __ATOMIC_RELAXED) & word_mask(w->depth)));
  }
  return weight;
}

int sbitmap_queue_init_node(sbitmap_queue* sbq, unsigned depth, int shift, bool round_robin, gfp_t flags,
                            int node) {
  int ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node);
  if (ret) return ret;
  sbq->alloc_hint = static_cast<unsigned*>(__alloc_percpu_gfp(sizeof(unsigned), alignof(unsigned), flags));
  if (!sbq->alloc_hint) {
    sbitmap_free(&sbq->sb);
    return -ENOMEM;
  }
  if (depth && !round_robin) {
    unsigned cpu;
    for_each_possible_cpu(cpu) *per_cpu_ptr(sbq->alloc_hint, cpu) = prandom_u32() % depth;
  }
  sbq->wake_batch = sbq_calc_wake_batch(depth);
  atomic_set(&sbq->wake_index, 0);
  sbq->ws = static_cast<sbq_wait_state*>(kcalloc(SBQ_WAIT_QUEUES, sizeof(sbq_wait_state), flags));
  if (!sbq->ws) {
    free_percpu(sbq->alloc_hint);
    sbitmap_free(&sbq->sb);
    return -ENOMEM;
  }
  for (unsigned i = 0; i < SBQ_WAIT_QUEUES; i++) {
    init_waitqueue_head(&sbq->ws[i].wait);
    atomic_set(&sbq->ws[i].wait_cnt, static_cast<int>(sbq->wake_batch));
  }
  sbq->round_robin = round_robin;
  return 0;
}

void sbitmap_queue_free(sbitmap_queue* sbq) {
  kfree(sbq->ws);
  free_percpu(sbq->alloc_hint);
  sbitmap_free(&sbq->sb);
}

void sbitmap_queue_resize(sbitmap_queue* sbq, unsigned depth) {
  sbq->wake_batch = sbq_calc_wake_batch(depth);
  sbitmap_resize(&sbq->sb, depth);
}

int __sbitmap_queue_get(sbitmap_queue* sbq) {
  unsigned hint = *this_cpu_ptr(sbq->alloc_hint);
  unsigned depth = READ_ONCE(sbq->sb.depth);
  if (unlikely(hint >= depth)) {
    hint = depth ? prandom_u32() % depth : 0;
    set_hint(sbq, hint);
  }
  int nr = sbitmap_get(&sbq->sb, hint, sbq->round_robin);
  if (nr == -1) {
    // A full map: the hint is of no use.
    set_hint(sbq, 0);
  } else if (static_cast<unsigned>(nr) == hint || unlikely(sbq->round_robin)) {
    // The hint was used: it moves past the tag.
    hint = static_cast<unsigned>(nr) + 1;
    if (hint >= depth - 1) hint = 0;
    set_hint(sbq, hint);
  }
  return nr;
}

void sbitmap_queue_clear(sbitmap_queue* sbq, unsigned nr, unsigned cpu) {
  sbitmap_clear_bit(&sbq->sb, nr);
  sbq_wake_up(sbq);
  if (likely(!sbq->round_robin && nr < sbq->sb.depth)) *per_cpu_ptr(sbq->alloc_hint, cpu) = nr;
}

void sbitmap_queue_wake_all(sbitmap_queue* sbq) {
  smp_mb();
  unsigned wake_index = static_cast<unsigned>(atomic_read(&sbq->wake_index));
  for (unsigned i = 0; i < SBQ_WAIT_QUEUES; i++) {
    sbq_wait_state* ws = &sbq->ws[wake_index];
    if (waitqueue_active(&ws->wait)) wake_up(&ws->wait);
    wake_index = sbq_index_inc(wake_index);
  }
}

}  // namespace krevo
