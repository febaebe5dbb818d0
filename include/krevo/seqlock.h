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
inline void write_seqcount_begin(seqcount_t* s) {
  WRITE_ONCE(s->sequence, s->sequence + 1);
  smp_wmb();
}
inline void write_seqcount_end(seqcount_t* s) {
  smp_wmb();
  WRITE_ONCE(s->sequence, s->sequence + 1);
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

}  // namespace krevo
