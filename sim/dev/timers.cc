// The 27 MHz wake-up timer of the always-on block and the peripheral timer block.
#include "sim/timers.h"

#include "sim/cpu.h"

namespace sim {

namespace {
enum : std::uint32_t { WK_EVENT = 0x00, WK_COUNTER = 0x04, WK_ALARM = 0x08, WK_PRESCALER = 0x0C,
                       WK_PRESCALER_VAL = 0x10 };
constexpr std::uint32_t kPrescalerMask = 0x01FFFFFFu;
constexpr std::uint64_t kWrap = 1ull << 32;  // counter steps before the alarm value recurs

unsigned latch_slot() {
  Cpu* c = current_cpu();
  return c && c->id < 2 ? c->id : 2;
}

constexpr std::uint32_t kTimerEnable = 1u << 31;
constexpr std::uint32_t kTimerCountMask = 0x3FFFFFFFu;
}  // namespace

// 27 MHz is 27 ticks every 1000 ns; both conversions are exact and cannot overflow.
std::uint64_t ref_ticks(std::uint64_t ns) { return ns / 1000 * 27 + ns % 1000 * 27 / 1000; }

std::uint64_t ref_ticks_to_ns(std::uint64_t ticks) {
  std::uint64_t whole = ticks / 27;
  if (whole >= (Clock::kNever - 1000) / 1000) return Clock::kNever;
  return whole * 1000 + (ticks % 27 * 1000 + 26) / 27;
}

WakeTimer::WakeTimer(Clock& clock, std::uint32_t start)
    : Device("wktmr"), clock_(clock), base_seconds_(start) {
  ev_ = clock_.add_event([this] {
    std::lock_guard<std::mutex> g(m_);
    update_locked(ref_ticks(clock_.now_ns()));
  });
}

WakeTimer::~WakeTimer() { clock_.remove_event(ev_); }

void WakeTimer::set_irq(IrqLine irq) {
  std::lock_guard<std::mutex> g(m_);
  irq_ = std::move(irq);
  if (irq_) irq_(event_);
}

void WakeTimer::tear_next_pair() {
  std::lock_guard<std::mutex> g(m_);
  tear_next_ = true;
}

bool WakeTimer::event() {
  std::lock_guard<std::mutex> g(m_);
  update_locked(ref_ticks(clock_.now_ns()));
  return event_;
}

std::uint64_t WakeTimer::step_ticks() const {
  std::uint64_t p = prescaler_ & kPrescalerMask;
  return p ? p : 1;
}

std::uint32_t WakeTimer::counter_at(std::uint64_t t) const {
  return static_cast<std::uint32_t>(base_seconds_ + (t - base_tick_) / step_ticks());
}

std::uint32_t WakeTimer::phase_at(std::uint64_t t) const {
  std::uint64_t step = step_ticks();
  return static_cast<std::uint32_t>(step - (t - base_tick_) % step);
}

void WakeTimer::rearm_locked(std::uint64_t t) {
  std::uint64_t step = step_ticks();
  std::uint64_t done = (t - base_tick_) / step;
  std::uint64_t k = static_cast<std::uint32_t>(alarm_ - base_seconds_);
  if (k == 0) k = kWrap;
  while (k <= done) k += kWrap;
  fire_tick_ = base_tick_ + k * step;
  std::uint64_t ns = ref_ticks_to_ns(fire_tick_);
  if (ns == Clock::kNever)
    clock_.cancel_event(ev_);
  else
    clock_.arm_event(ev_, ns);
}

void WakeTimer::update_locked(std::uint64_t t) {
  if (t < fire_tick_) return;
  if (!event_) {
    event_ = true;
    if (irq_) irq_(true);
  }
  rearm_locked(t);
}

void WakeTimer::rebase_locked(std::uint64_t t, std::uint32_t seconds) {
  base_tick_ = t;
  base_seconds_ = seconds;
  for (bool& v : latch_valid_) v = false;
}

std::uint32_t WakeTimer::read(std::uint32_t offset, unsigned width) {
  clock_.charge(kTimerReadCostNs);
  std::lock_guard<std::mutex> g(m_);
  std::uint64_t t = ref_ticks(clock_.now_ns());
  update_locked(t);
  std::uint32_t v = 0;
  unsigned slot = latch_slot();
  switch (offset & ~3u) {
    case WK_EVENT: v = event_ ? 1 : 0; break;
    case WK_COUNTER:
      v = counter_at(t);
      latched_[slot] = t;
      latch_valid_[slot] = true;
      break;
    case WK_ALARM: v = alarm_; break;
    case WK_PRESCALER: v = prescaler_; break;
    case WK_PRESCALER_VAL:
      if (tear_next_) {
        tear_next_ = false;
        latch_valid_[slot] = false;
        v = 0x01FFFFFF;
      } else if (latch_valid_[slot]) {
        v = phase_at(latched_[slot]);
        latch_valid_[slot] = false;
      } else {
        v = phase_at(t);
      }
      break;
  }
  return lanes_read(v, offset, width);
}

void WakeTimer::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  std::lock_guard<std::mutex> g(m_);
  std::uint64_t t = ref_ticks(clock_.now_ns());
  update_locked(t);
  std::uint32_t reg = offset & ~3u;
  switch (reg) {
    case WK_EVENT:
      if (lanes_bits(offset, width, value) & 1) {
        event_ = false;
        if (irq_) irq_(false);
      }
      return;
    case WK_COUNTER:
      rebase_locked(t, lanes_merge(counter_at(t), offset, width, value));
      break;
    case WK_ALARM:
      alarm_ = lanes_merge(alarm_, offset, width, value);
      break;
    case WK_PRESCALER: {
      std::uint32_t now_count = counter_at(t);
      prescaler_ = lanes_merge(prescaler_, offset, width, value);
      rebase_locked(t, now_count);
      break;
    }
    default:
      return;  // the prescaler value is read-only
  }
  rearm_locked(t);
}

TimerBlock::TimerBlock(Clock& clock) : Device("timers"), clock_(clock) {}

std::uint32_t TimerBlock::count_locked(unsigned i, std::uint64_t t) const {
  if (!(ctrl_[i] & kTimerEnable)) return frozen_[i];
  std::uint64_t period = static_cast<std::uint64_t>(ctrl_[i] & kTimerCountMask) + 1;
  return static_cast<std::uint32_t>((t - start_[i]) % period);
}

std::uint32_t TimerBlock::count(unsigned timer) {
  std::lock_guard<std::mutex> g(m_);
  return timer < kTimers ? count_locked(timer, ref_ticks(clock_.now_ns())) : 0;
}

std::uint32_t TimerBlock::read(std::uint32_t offset, unsigned width) {
  clock_.charge(kTimerReadCostNs);
  std::lock_guard<std::mutex> g(m_);
  unsigned reg = offset / 4;
  std::uint32_t v = reg < kTimers ? ctrl_[reg] : count_locked(reg - kTimers, ref_ticks(clock_.now_ns()));
  return lanes_read(v, offset, width);
}

void TimerBlock::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  unsigned reg = offset / 4;
  if (reg >= kTimers) return;  // counts are read-only
  std::lock_guard<std::mutex> g(m_);
  std::uint64_t t = ref_ticks(clock_.now_ns());
  std::uint32_t old = ctrl_[reg];
  std::uint32_t now = lanes_merge(old, offset, width, value);
  if ((now & kTimerEnable) && !(old & kTimerEnable)) start_[reg] = t;
  if (!(now & kTimerEnable) && (old & kTimerEnable)) frozen_[reg] = count_locked(reg, t);
  ctrl_[reg] = now;
}

}  // namespace sim
