// Dynamic queue limits: how many bytes a transmit queue may hold in flight, raised
// when the queue starves and lowered when it keeps slack. The queuing side and the
// completion side sit in separate cache lines.
#pragma once
#include <krevo/compiler.h>
#include <krevo/kernel.h>
#include <krevo/types.h>

namespace krevo {

constexpr unsigned DQL_MAX_OBJECT = 0xFFFFFFFFu / 16;
constexpr unsigned DQL_MAX_LIMIT = (0xFFFFFFFFu / 2) - DQL_MAX_OBJECT;
static_assert(DQL_MAX_LIMIT == 0x70000000u);

struct dql {
  // Queuing side.
  unsigned num_queued;    // bytes ever queued
  unsigned adj_limit;     // limit + num_completed
  unsigned last_obj_cnt;  // count of the last queuing
  char pad_[64 - 3 * sizeof(unsigned)];
  // Completion side.
  unsigned limit;
  unsigned num_completed;
  unsigned prev_ovlimit;
  unsigned prev_num_queued;
  unsigned prev_last_obj_cnt;
  unsigned lowest_slack;
  unsigned long slack_start_time;
  // Configuration.
  unsigned max_limit;
  unsigned min_limit;
  unsigned slack_hold_time;
};
static_assert(__builtin_offsetof(dql, limit) == 64);

// Records count bytes queued.
inline void dql_queued(dql* q, unsigned count) {
  BUG_ON(count > DQL_MAX_OBJECT);
  q->last_obj_cnt = count;
  barrier();
  q->num_queued += count;
}

// Room left before the limit; negative when the queue must stop.
inline int dql_avail(const dql* q) {
  return static_cast<int>(READ_ONCE(q->adj_limit) - READ_ONCE(q->num_queued));
}

void dql_completed(dql* q, unsigned count);
void dql_reset(dql* q);
int dql_init(dql* q, unsigned hold_time);

}  // namespace krevo
