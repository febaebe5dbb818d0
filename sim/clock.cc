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

std::atomic<std::uint64_t> g_clock_ids{0};

// What the calling thread last saw of a clock's kick count when its `wait` returned.
struct Seen {
  std::uint64_t clock_id = 0;
  std::uint64_t kicks = 0;
};
thread_local Seen t_seen;

}  // namespace

Clock::Clock(Mode mode) : mode_(mode), host_origin_ns_(host_ns()), id_(++g_clock_ids) {}

std::uint64_t Clock::now_ns() {
  if (mode_ == Mode::Host) return host_ns() - host_origin_ns_;
  return virt_ns_.load(std::memory_order_seq_cst);
}

void Clock::charge(std::uint64_t ns) {
  // Sequentially consistent with the waiter's arming: a waiter publishes its deadline and
  // then reads the time, a running processor moves the time and then reads the earliest
  // deadline; one of the two sees the other, so a deadline passed meanwhile is never
  // missed (with weaker ordering both reads could miss, and the waiter slept on).
  if (mode_ == Mode::Virtual) virt_ns_.fetch_add(ns, std::memory_order_seq_cst);
  // With nothing armed there is no deadline to pass: the host clock is not read.
  std::uint64_t due = next_due_.load(std::memory_order_seq_cst);
  if (due != kNever && now_ns() >= due) deadline_passed();
}

void Clock::advance_to(std::uint64_t ns) {
  std::uint64_t cur = virt_ns_.load(std::memory_order_acquire);
  while (cur < ns && !virt_ns_.compare_exchange_weak(cur, ns, std::memory_order_seq_cst)) {
  }
}

std::uint64_t Clock::next_deadline_locked(std::uint64_t after) const {
  std::uint64_t next = kNever;
  auto it = wakeups_.upper_bound(after);
  if (it != wakeups_.end()) next = *it;
  for (const Event& e : events_)
    if (e.live && e.deadline > after) next = std::min(next, e.deadline);
  return next;
}

void Clock::update_next_locked() {
  std::uint64_t next = wakeups_.empty() ? kNever : *wakeups_.begin();
  for (const Event& e : events_)
    if (e.live) next = std::min(next, e.deadline);
  next_due_.store(next, std::memory_order_seq_cst);
}

void Clock::prune_locked(std::uint64_t now) {
  wakeups_.erase(wakeups_.begin(), wakeups_.upper_bound(now));
  update_next_locked();
}

void Clock::deadline_passed() {
  {
    std::lock_guard<std::mutex> g(m_);
    std::uint64_t now = now_ns();
    if (now < next_due_.load(std::memory_order_acquire)) return;  // someone was first
    // Waiting processors re-check what they wait for. Every waiter leaves its wait at a
    // kick, so none counts as waiting any longer: the virtual clock cannot jump again on
    // their account before they have looked.
    kicks_++;
    waiting_ = 0;
    prune_locked(now);
    cv_.notify_all();
  }
  run_due();
}

Clock::EventId Clock::add_event(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(m_);
  events_.push_back(Event{std::move(fn), kNever, true});
  return static_cast<EventId>(events_.size() - 1);
}

void Clock::arm_event(EventId id, std::uint64_t deadline_ns) {
  std::lock_guard<std::mutex> g(m_);
  if (id >= events_.size() || !events_[id].live) return;
  events_[id].deadline = deadline_ns;
  update_next_locked();
  cv_.notify_all();
}

void Clock::cancel_event(EventId id) {
  std::lock_guard<std::mutex> g(m_);
  if (id >= events_.size()) return;
  events_[id].deadline = kNever;
  update_next_locked();
}

void Clock::remove_event(EventId id) {
  std::lock_guard<std::mutex> g(m_);
  if (id >= events_.size()) return;
  events_[id] = Event{};
  update_next_locked();
}

void Clock::arm(std::uint64_t deadline_ns) {
  if (deadline_ns == kNever) return;
  std::lock_guard<std::mutex> g(m_);
  wakeups_.insert(deadline_ns);
  update_next_locked();
  cv_.notify_all();
}

void Clock::run_due() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> g(m_);
    std::uint64_t now = now_ns();
    for (Event& e : events_) {
      if (e.live && e.deadline <= now) {
        e.deadline = kNever;
        if (e.fn) due.push_back(e.fn);
      }
    }
    prune_locked(now);
  }
  if (due.empty()) return;
  for (auto& fn : due) fn();
  // A waiter may have checked what it waits for after this thread claimed the routines
  // but before they ran: let every waiter check again.
  kick();
}

void Clock::kick() {
  std::lock_guard<std::mutex> g(m_);
  kicks_++;
  waiting_ = 0;  // every waiter leaves: see deadline_passed
  cv_.notify_all();
}

void Clock::processor_started() {
  std::lock_guard<std::mutex> g(m_);
  running_++;
  cv_.notify_all();
}

void Clock::processor_stopped() {
  std::lock_guard<std::mutex> g(m_);
  if (running_ > 0) running_--;
  cv_.notify_all();
}

unsigned Clock::processors_running() {
  std::lock_guard<std::mutex> g(m_);
  return running_;
}

void Clock::wait(std::uint64_t deadline_ns, unsigned runnable_cpus) {
  std::unique_lock<std::mutex> g(m_);
  if (t_seen.clock_id != id_ || t_seen.kicks != kicks_) {
    // Something changed since this thread last returned from here: the caller's check
    // may predate it, so let it check again.
    t_seen = Seen{id_, kicks_};
    return;
  }
  const std::uint64_t seen = kicks_;
  // The waiter's own deadline is armed too, so that a processor that keeps running
  // and moves the virtual clock past it wakes this one.
  bool own_armed = deadline_ns != kNever;
  if (own_armed) {
    wakeups_.insert(deadline_ns);
    update_next_locked();
  }
  waiting_++;
  for (;;) {
    if (kicks_ != seen) break;
    std::uint64_t now = now_ns();
    if (now >= deadline_ns) break;
    std::uint64_t earliest = next_due_.load(std::memory_order_acquire);
    if (now >= earliest) break;  // a deadline is due: the caller runs it
    std::uint64_t target = std::min(deadline_ns, earliest);
    if (mode_ == Mode::Host) {
      if (target == kNever) {
        cv_.wait(g);
      } else {
        auto tp = std::chrono::steady_clock::time_point(
            std::chrono::nanoseconds(host_origin_ns_ + target));
        cv_.wait_until(g, tp);
      }
      continue;
    }
    unsigned need = std::min(runnable_cpus, running_);
    if (need == 0) need = 1;
    if (waiting_ >= need) {
      std::uint64_t next = std::min(deadline_ns, next_deadline_locked(now));
      if (next != kNever) {
        // Every processor waits: nothing can happen before the next deadline.
        advance_to(next);
        kicks_++;
        waiting_ = 0;  // the other waiters leave too: see deadline_passed
        cv_.notify_all();
        break;
      }
    }
    cv_.wait(g);
  }
  // A kick since this thread began waiting has already counted it out.
  if (kicks_ == seen) waiting_--;
  if (own_armed) {
    auto it = wakeups_.find(deadline_ns);
    if (it != wakeups_.end()) wakeups_.erase(it);
  }
  prune_locked(now_ns());
  t_seen = Seen{id_, kicks_};
  g.unlock();
  run_due();
}

}  // namespace sim
