// Completions: a counted done event on a wait queue whose lock also guards the count.
// complete() lets one wait pass, complete_all() every wait until re-initialisation.
#pragma once
#include <krevo/wait.h>

namespace krevo {

struct completion {
  unsigned done;
  wait_queue_head wait;
};

constexpr unsigned COMPLETE_ALL_DONE = 0x7FFFFFFF;

inline void init_completion(completion* x) {
  x->done = 0;
  init_waitqueue_head(&x->wait);
}
inline void reinit_completion(completion* x) { x->done = 0; }

void complete(completion* x);
void complete_all(completion* x);

void wait_for_completion(completion* x);
void wait_for_completion_io(completion* x);
// 0 on time-out, else the jiffies left (at least 1).
[[nodiscard]] unsigned long wait_for_completion_timeout(completion* x, unsigned long timeout);
[[nodiscard]] unsigned long wait_for_completion_io_timeout(completion* x, unsigned long timeout);
// 0, or -512 when a signal broke the wait.
[[nodiscard]] int wait_for_completion_interruptible(completion* x);
[[nodiscard]] int wait_for_completion_killable(completion* x);
// -512, 0 on time-out, or the jiffies left.
[[nodiscard]] long wait_for_completion_interruptible_timeout(completion* x, unsigned long timeout);
[[nodiscard]] long wait_for_completion_killable_timeout(completion* x, unsigned long timeout);
// Takes one count without sleeping; true when there was one.
[[nodiscard]] bool try_wait_for_completion(completion* x);
// True when the completion has a count, once a complete() still running elsewhere has
// let go of it; the count stays.
[[nodiscard]] bool completion_done(completion* x);

}  // namespace krevo
