// Dynamic queue limits. All differences are unsigned 32-bit; the positive part of a
// difference is that difference as a signed number when above 0, else 0.
#include <krevo/dynamic_queue_limits.h>
#include <krevo/jiffies.h>

namespace krevo {

namespace {
unsigned posdiff(unsigned a, unsigned b) { return static_cast<int>(a - b) > 0 ? a - b : 0; }
bool after_eq(unsigned a, unsigned b) { return static_cast<int>(a - b) >= 0; }
}  // namespace

void dql_completed(dql* q, unsigned count) {
  unsigned num_queued = READ_ONCE(q->num_queued);
  // More cannot complete than is in flight.
  BUG_ON(count > num_queued - q->num_completed);

  unsigned completed = q->num_completed + count;
  unsigned limit = q->limit;
  unsigned ovlimit = posdiff(num_queued - q->num_completed, limit);
  unsigned inprogress = num_queued - completed;
  unsigned prev_inprogress = q->prev_num_queued - q->num_completed;
  bool all_prev_completed = after_eq(completed, q->prev_num_queued);

  if ((ovlimit && !inprogress) || (q->prev_ovlimit && all_prev_completed)) {
    // Starved: over the limit with nothing left in flight, or over it last time with
    // everything then queued now done. The limit grows by what was sent and completed
    // in the interval, plus the previous over-limit.
    limit += posdiff(completed, q->prev_num_queued) + q->prev_ovlimit;
    q->slack_start_time = jiffies;
    q->lowest_slack = 0xFFFFFFFFu;
  } else if (inprogress && prev_inprogress && !all_prev_completed) {
    // Busy the whole interval: the slack, the excess above what prevents starvation,
    // is the larger of the limit plus the previous over-limit less twice the completed
    // count, and the part of the last queuing not in a previous over-limit. The lowest
    // slack over the hold time comes off the limit.
    unsigned slack = posdiff(limit + q->prev_ovlimit, 2 * (completed - q->num_completed));
    unsigned slack_last_objs = q->prev_ovlimit ? posdiff(q->prev_last_obj_cnt, q->prev_ovlimit) : 0;
    slack = max(slack, slack_last_objs);
    if (slack < q->lowest_slack) q->lowest_slack = slack;
    if (time_after(jiffies, q->slack_start_time + q->slack_hold_time)) {
      limit = posdiff(limit, q->lowest_slack);
      q->slack_start_time = jiffies;
      q->lowest_slack = 0xFFFFFFFFu;
    }
  }

  limit = min(max(limit, q->min_limit), q->max_limit);
  if (limit != q->limit) {
    q->limit = limit;
    ovlimit = 0;
  }
  q->adj_limit = limit + completed;
  q->prev_ovlimit = ovlimit;
  q->prev_last_obj_cnt = q->last_obj_cnt;
  q->num_completed = completed;
  q->prev_num_queued = num_queued;
}

void dql_reset(dql* q) {
  q->limit = 0;
  q->num_queued = 0;
  q->num_completed = 0;
  q->last_obj_cnt = 0;
  q->prev_num_queued = 0;
  q->prev_last_obj_cnt = 0;
  q->prev_ovlimit = 0;
  q->lowest_slack = 0xFFFFFFFFu;
  q->slack_start_time = jiffies;
}

int dql_init(dql* q, unsigned hold_time) {
  q->max_limit = DQL_MAX_LIMIT;
  q->min_limit = 0;
  q->slack_hold_time = hold_time;
  // The room left is defined from the start: limit 0 with nothing completed.
  q->adj_limit = 0;
  dql_reset(q);
  return 0;
}

}  // namespace krevo
