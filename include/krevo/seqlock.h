// Sequence counters: a writer makes the count odd while it changes the data it guards;
// readers retry when the count was odd or changed under them.
#pragma once
#include <krevo/compiler.h>
#include <krevo/spinlock.h>

namespace krevo {

struct seqcount_t {
  unsigned sequence;
};

inline void seqcount_init(seqcount_t* s) { s->sequence = 0; }

inline unsigned read_seqcount_begin(const seqcount_t* s) {
  unsigned ret;
  while ((ret = READ_ONCE(s->sequence)) & 1) cpu_relax();
  smp_rmb();
  return ret;
}
inline bool read_seqcount_retry(const seqcount_t* s, unsigned start) {
  smp_rmb();
  return READ_ONCE(s->sequence) != start;
}
// The count as it is (odd while a write is in progress), without waiting.
inline unsigned raw_read_seqcount(const seqcount_t* s) {
  unsigned ret = READ_ONCE(s->sequence);
  smp_rmb();
  return ret;
}
// The count with its low bit cleared: a read begun during a write fails its retry.
inline unsigned raw_seqcount_begin(const seqcount_t* s) { return raw_read_seqcount(s) & ~1u; }
// Retry test without the barrier, for readers that order their loads themselves.
inline bool __read_seqcount_retry(const seqcount_t* s, unsigned start) { return READ_ONCE(s->sequence) != start; }
inline void write_seqcount_begin(seqcount_t* s) {
  WRITE_ONCE(s->sequence, s->sequence + 1);
  smp_wmb();
}
inline void write_seqcount_end(seqcount_t* s) {
  smp_wmb();
  WRITE_ONCE(s->sequence, s->sequence + 1);
}

// Fails every read section open now, without opening a write section (the count moves
// on by two and stays even).
inline void write_seqcount_invalidate(seqcount_t* s) {
  smp_wmb();
  WRITE_ONCE(s->sequence, s->sequence + 2);
}

// A sequence count with the spin lock that serialises its writers.
struct seqlock_t {
  seqcount_t seqcount;
  spinlock_t lock;
};

inline void write_seqlock(seqlock_t* sl) {
  spin_lock(&sl->lock);
  write_seqcount_begin(&sl->seqcount);
}
inline void write_sequnlock(seqlock_t* sl) {
  write_seqcount_end(&sl->seqcount);
  spin_unlock(&sl->lock);
}
inline unsigned read_seqbegin(const seqlock_t* sl) { return read_seqcount_begin(&sl->seqcount); }
inline bool read_seqretry(const seqlock_t* sl, unsigned start) {
  return read_seqcount_retry(&sl->seqcount, start);
}

// Exclusive readers: the lock, without bumping the count.
inline void read_seqlock_excl(seqlock_t* sl) { spin_lock(&sl->lock); }
inline void read_sequnlock_excl(seqlock_t* sl) { spin_unlock(&sl->lock); }

// A read pass that starts lock-free (*seq even) and, when retried with *seq made odd,
// takes the lock instead:
//   seq = 0;
//   again: read_seqbegin_or_lock(sl, &seq); ...; if (need_seqretry(sl, seq)) { seq = 1; goto again; }
//   done_seqretry(sl, seq);
inline void read_seqbegin_or_lock(seqlock_t* sl, unsigned* seq) {
  if (!(*seq & 1))
    *seq = read_seqbegin(sl);
  else
    read_seqlock_excl(sl);
}
inline bool need_seqretry(const seqlock_t* sl, unsigned seq) { return !(seq & 1) && read_seqretry(sl, seq); }
inline void done_seqretry(seqlock_t* sl, unsigned seq) {
  if (seq & 1) read_sequnlock_excl(sl);
}

}  // namespace krevo
