// Scalable bitmaps: a bitmap spread over words that each have a 64-byte cache line of
// their own, so that processors allocating from different words do not contend; and
// the queue form with per-processor allocation hints and eight wait queues woken in
// turn, in batches, as bits are freed.
#pragma once
#include <krevo/atomic.h>
#include <krevo/gfp.h>
#include <krevo/types.h>
#include <krevo/wait.h>

namespace krevo {

struct sbitmap_word {
  unsigned long word;
  unsigned long depth;  // usable bits of this word
  char pad[64 - 2 * sizeof(unsigned long)];
};
static_assert(sizeof(sbitmap_word) == 64);

struct sbitmap {
  unsigned depth;
  unsigned shift;   // log2 of the bits per word
  unsigned map_nr;  // words in use
  sbitmap_word* map;
  unsigned map_capacity;  // words allocated at init; a resize stays within them
};

constexpr unsigned SBQ_WAIT_QUEUES = 8;
constexpr unsigned SBQ_WAKE_BATCH = 8;

struct sbq_wait_state {
  atomic_t wait_cnt;
  wait_queue_head_t wait;
  char pad[64 - sizeof(atomic_t) - sizeof(wait_queue_head_t)];
};
static_assert(sizeof(sbq_wait_state) == 64);

struct sbitmap_queue {
  sbitmap sb;
  unsigned* alloc_hint;  // per processor
  unsigned wake_batch;
  atomic_t wake_index;
  sbq_wait_state* ws;
  bool round_robin;
};

[[nodiscard]] int sbitmap_init_node(sbitmap* sb, unsigned depth, int shift, gfp_t flags, int node);
void sbitmap_resize(sbitmap* sb, unsigned depth);
int sbitmap_get(sbitmap* sb, unsigned alloc_hint, bool round_robin);
bool sbitmap_any_bit_set(const sbitmap* sb);
bool sbitmap_any_bit_clear(const sbitmap* sb);
unsigned sbitmap_weight(const sbitmap* sb);

inline unsigned SB_NR_TO_INDEX(const sbitmap* sb, unsigned bitnr) { return bitnr >> sb->shift; }
inline unsigned SB_NR_TO_BIT(const sbitmap* sb, unsigned bitnr) { return bitnr & ((1u << sb->shift) - 1); }
inline void sbitmap_set_bit(sbitmap* sb, unsigned bitnr) {
  __atomic_fetch_or(&sb->map[SB_NR_TO_INDEX(sb, bitnr)].word, 1ul << SB_NR_TO_BIT(sb, bitnr), __ATOMIC_SEQ_CST);
}
inline void sbitmap_clear_bit(sbitmap* sb, unsigned bitnr) {
  __atomic_fetch_and(&sb->map[SB_NR_TO_INDEX(sb, bitnr)].word, ~(1ul << SB_NR_TO_BIT(sb, bitnr)), __ATOMIC_SEQ_CST);
}
inline bool sbitmap_test_bit(const sbitmap* sb, unsigned bitnr) {
  return (__atomic_load_n(&sb->map[SB_NR_TO_INDEX(sb, bitnr)].word, __ATOMIC_RELAXED) >> SB_NR_TO_BIT(sb, bitnr)) & 1;
}
void sbitmap_free(sbitmap* sb);

[[nodiscard]] int sbitmap_queue_init_node(sbitmap_queue* sbq, unsigned depth, int shift,
                                          bool round_robin, gfp_t flags, int node);
void sbitmap_queue_free(sbitmap_queue* sbq);
void sbitmap_queue_resize(sbitmap_queue* sbq, unsigned depth);
int __sbitmap_queue_get(sbitmap_queue* sbq);
void sbitmap_queue_clear(sbitmap_queue* sbq, unsigned nr, unsigned cpu);
void sbitmap_queue_wake_all(sbitmap_queue* sbq);

}  // namespace krevo
