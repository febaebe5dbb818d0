// The board clock: one time base from which Count, the 27 MHz wake-up timer and timer
// 0 are all derived.
//
// Host mode follows the host's monotonic clock. Virtual mode starts at 0 and moves only
// when charged: every read of a timer and every poll point costs some board time, and
// when every processor waits the clock jumps to the earliest armed event.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace sim {

class Clock {
 public:
  enum class Mode { Host, Virtual };

  explicit Clock(Mode mode = Mode::Host);

  Mode mode() const { return mode_; }
  // Board time in nanoseconds since the board was powered on.
  std::uint64_t now_ns();
  // Board time cost of one timer read or poll point (virtual mode moves by this much;
  // host mode is charged nothing since host time moves by itself).
  void charge(std::uint64_t ns = kPollCostNs);

  // Events: devices and processors arm a deadline; `wait_until_event` sleeps (host
  // mode) or jumps (virtual mode, once all `sleepers` are waiting) to it.
  void arm(std::uint64_t deadline_ns);
  // Sleeps until board time reaches `deadline_ns` or `kick` is called. `waiters` is how
  // many processors are able to run at all; the virtual clock jumps only when all of them
  // wait.
  void wait(std::uint64_t deadline_ns, unsigned runnable_cpus);
  void kick();

  static constexpr std::uint64_t kPollCostNs = 20;
  static constexpr std::uint64_t kNever = ~0ull;

 private:
  Mode mode_;
  std::uint64_t host_origin_ns_;
  std::atomic<std::uint64_t> virt_ns_{0};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::uint64_t> armed_;
  unsigned waiting_ = 0;
  std::uint64_t kicks_ = 0;
};

}  // namespace sim
