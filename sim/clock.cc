#include "sim/clock.h"

#include <algorithm>
#include <chrono>

namespace sim {

namespace {
std::uint64_t host_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Clock::Clock(Mode mode) : mode_(mode), host_origin_ns_(host_ns()) {}

std::uint64_t Clock::now_ns() {
  if (mode_ == Mode::Host) return host_ns() - host_origin_ns_;
  return virt_ns_.load(std::memory_order_acquire);
}

void Clock::charge(std::uint64_t ns) {
  if (mode_ == Mode::Virtual) virt_ns_.fetch_add(ns, std::memory_order_acq_rel);
}

void Clock::arm(std::uint64_t deadline_ns) {
  std::lock_guard<std::mutex> g(m_);
  armed_.push_back(deadline_ns);
  cv_.notify_all();
}

void Clock::kick() {
  std::lock_guard<std::mutex> g(m_);
  kicks_++;
  cv_.notify_all();
}

void Clock::wait(std::uint64_t deadline_ns, unsigned runnable_cpus) {
  std::unique_lock<std::mutex> g(m_);
  std::uint64_t kicks = kicks_;
  if (mode_ == Mode::Host) {
    if (deadline_ns == kNever) {
      cv_.wait(g, [&] { return kicks_ != kicks; });
    } else {
      std::uint64_t now = now_ns();
      if (deadline_ns > now)
        cv_.wait_for(g, std::chrono::nanoseconds(deadline_ns - now), [&] { return kicks_ != kicks; });
    }
    return;
  }
  // Virtual: the last processor to wait moves time to the earliest deadline.
  waiting_++;
  armed_.push_back(deadline_ns);
  for (;;) {
    if (kicks_ != kicks || now_ns() >= deadline_ns) break;
    if (waiting_ >= runnable_cpus) {
      std::uint64_t next = kNever;
      std::uint64_t now = now_ns();
      for (auto d : armed_)
        if (d > now) next = std::min(next, d);
      if (next != kNever) {
        virt_ns_.store(next, std::memory_order_release);
        cv_.notify_all();
        continue;
      }
    }
    cv_.wait(g);
  }
  waiting_--;
  auto now = now_ns();
  armed_.erase(std::remove_if(armed_.begin(), armed_.end(), [&](std::uint64_t d) { return d <= now; }),
               armed_.end());
}

}  // namespace sim
