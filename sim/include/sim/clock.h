// The board clock: one time base from which Count, the 27 MHz wake-up timer and the
// peripheral timers are all derived.
//
// Host mode follows the host's monotonic clock. Virtual mode starts at 0 and moves only
// when charged: every read of a timer and every poll point costs some board time, and
// when every running processor waits the clock jumps to the earliest armed deadline.
//
// Deadlines. A device that must act at a board time (an alarm, a compare match) owns an
// event: `add_event` gives it one with the routine to run, `arm_event` sets or moves its
// deadline, `cancel_event` disarms it. The routine runs once per arming, on whichever
// host thread first finds the deadline passed (a poll point, a waiting processor, or
// the processor that made the virtual clock jump), with no clock lock held; it may raise
// interrupt lines and re-arm. An event without a routine only wakes waiting processors.
// `arm` is the same for a deadline nobody needs to cancel.
//
// Waiting. `wait` returns when board time reaches its deadline or any armed deadline,
// when `kick` was called (an interrupt line changed) or when the virtual clock jumped;
// it may also return at once. The caller re-checks what it waits for and calls again.
// No wake-up is lost: a kick after the calling thread's previous return from `wait`
// makes the next call return at once, so checking a condition and then waiting is safe.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace sim {

class Clock {
 public:
  enum class Mode { Host, Virtual };
  using EventId = unsigned;

  explicit Clock(Mode mode = Mode::Host);
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  Mode mode() const { return mode_; }
  // Board time in nanoseconds since the board was powered on.
  std::uint64_t now_ns();
  // A poll point: the board time cost of one timer read or poll (virtual mode moves by
  // this much; host time moves by itself), then the routines of passed deadlines run.
  void charge(std::uint64_t ns = kPollCostNs);

  EventId add_event(std::function<void()> fn);
  void arm_event(EventId id, std::uint64_t deadline_ns);
  void cancel_event(EventId id);
  // Disarms the event for good; its routine is never called again.
  void remove_event(EventId id);
  // A one-shot wake-up at a deadline.
  void arm(std::uint64_t deadline_ns);
  // Runs the routines of every event whose deadline has passed.
  void run_due();

  // Sleeps as described above. `runnable_cpus` is how many processors the caller
  // counts; the virtual clock jumps once the waiters reach that number or the number
  // of running processors, whichever is smaller.
  void wait(std::uint64_t deadline_ns, unsigned runnable_cpus);
  void kick();

  // Processors that are running (not yet started or stopped for good do not count).
  // CPU 0 runs from power-on; the processor model reports the second thread's start
  // and stop.
  void processor_started();
  void processor_stopped();
  unsigned processors_running();

  static constexpr std::uint64_t kPollCostNs = 20;
  static constexpr std::uint64_t kNever = ~0ull;

 private:
  struct Event {
    std::function<void()> fn;
    std::uint64_t deadline = kNever;
    bool live = false;
  };
  std::uint64_t next_deadline_locked(std::uint64_t after) const;
  void update_next_locked();
  void advance_to(std::uint64_t ns);
  void prune_locked(std::uint64_t now);
  void deadline_passed();

  Mode mode_;
  std::uint64_t host_origin_ns_;
  std::uint64_t id_;
  std::atomic<std::uint64_t> virt_ns_{0};
  // Earliest armed deadline (events and one-shot wake-ups), for the poll-point check.
  std::atomic<std::uint64_t> next_due_{kNever};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::multiset<std::uint64_t> wakeups_;
  unsigned waiting_ = 0;
  unsigned running_ = 1;
  std::uint64_t kicks_ = 0;
};

}  // namespace sim
