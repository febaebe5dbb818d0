// The chip's timers, all counting the 27 MHz reference derived from the board clock.
//
// Wake-up timer (`WakeTimer`, in the always-on block), 32-bit registers:
//   0x00 event: bit 0 reads 1 once the counter has stepped to the alarm value; writing
//        1 to bit 0 clears it. The event is the timer's interrupt output (bit 3 of the
//        always-on level-2 block).
//   0x04 counter: steps once every `prescaler` ticks; writing it sets the count and
//        starts a new step.
//   0x08 alarm: the counter value that raises the event when the counter steps to it.
//   0x0C prescaler: bits 0-24 the ticks per step (0 counts as 1), bits 25-31 kept as
//        written; writing it starts a new step. Starts at 27,000,000 (one step a second),
//        as the boot firmware leaves it.
//   0x10 prescaler value: prescaler minus the ticks counted in the current step, so
//        1 to prescaler; it reads the full prescaler in the first tick of a step.
// A read of the counter followed by a read of the prescaler value on the same
// processor gives a coherent pair: the second read returns the phase at the time of
// the first, so a pair can never mix two steps. A test can tear one pair
// (`tear_next_pair`) to make a reader retry.
//
// Peripheral timer block (`TimerBlock`), four timers; at the block's base the control
// registers of timers 0-3 (0x00-0x0C) and then their counts (0x10-0x1C):
//   control: bit 31 enable, bit 30 kept as written, bits 0-29 the terminal count; the
//            count runs from 0 up to the terminal count and starts again at 0. Setting
//            the enable bit starts counting from 0; clearing it stops the count.
//   count:   bits 0-29 the current count; read-only.
// The timers' interrupt outputs are not modelled.
//
// Every read of a timer register costs board time (`kTimerReadCostNs`), so that a loop
// that waits for a timer finishes on the virtual clock too.
#pragma once
#include <cstdint>
#include <mutex>

#include "sim/bus.h"
#include "sim/clock.h"
#include "sim/intc.h"

namespace sim {

constexpr std::uint32_t kWakeTimerBase = 0x10408E80;
constexpr std::uint32_t kWakeTimerSize = 0x14;
constexpr std::uint32_t kTimerBlockBase = 0x1040668C;  // timer 0 control
constexpr std::uint32_t kTimerBlockSize = 0x20;
constexpr std::uint64_t kRefHz = 27000000;             // the chip's reference clock
constexpr std::uint64_t kTimerReadCostNs = 100;        // one uncached register read

// Ticks of the 27 MHz reference at board time `ns`, and the first board time at which
// the tick count reaches `ticks` (Clock::kNever when beyond the clock's range).
std::uint64_t ref_ticks(std::uint64_t ns);
std::uint64_t ref_ticks_to_ns(std::uint64_t ticks);

class WakeTimer : public Device {
 public:
  // start: the counter's value at board time 0.
  WakeTimer(Clock& clock, std::uint32_t start);
  ~WakeTimer() override;

  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  void set_irq(IrqLine irq);
  bool event();
  // Tears the next counter/prescaler-value pair, as a read across a second boundary
  // would: that prescaler-value read returns 0x01FFFFFF (not below 27,000,000).
  void tear_next_pair();

 private:
  std::uint64_t step_ticks() const;
  void update_locked(std::uint64_t t);
  void rearm_locked(std::uint64_t t);
  void rebase_locked(std::uint64_t t, std::uint32_t seconds);
  std::uint32_t counter_at(std::uint64_t t) const;
  std::uint32_t phase_at(std::uint64_t t) const;

  Clock& clock_;
  Clock::EventId ev_;
  std::mutex m_;
  IrqLine irq_;
  std::uint64_t base_tick_ = 0;     // tick at which the current count was set
  std::uint32_t base_seconds_ = 0;  // the count at that tick
  std::uint32_t prescaler_ = 27000000;
  std::uint32_t alarm_ = 0;
  std::uint64_t fire_tick_ = ~0ull;  // when the counter next steps to the alarm
  bool event_ = false;
  bool tear_next_ = false;
  // Per processor (and one for callers that are none): the tick of a pending counter
  // read whose prescaler value has not been read yet.
  std::uint64_t latched_[3] = {};
  bool latch_valid_[3] = {};
};

class TimerBlock : public Device {
 public:
  static constexpr unsigned kTimers = 4;
  explicit TimerBlock(Clock& clock);

  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  std::uint32_t count(unsigned timer);

 private:
  std::uint32_t count_locked(unsigned timer, std::uint64_t t) const;
  Clock& clock_;
  std::mutex m_;
  std::uint32_t ctrl_[kTimers] = {};
  std::uint64_t start_[kTimers] = {};
  std::uint32_t frozen_[kTimers] = {};
};

}  // namespace sim
