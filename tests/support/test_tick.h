// A tick for tests of code that waits for jiffies to move (delay calibration) while the
// kernel has no timer interrupt of its own: a native handler bound at the interrupt
// vector takes the processor's Count/Compare interrupt (IP7), advances jiffies and arms
// the next tick one jiffy (1 ms of Count) later. Install and remove it in kernel context
// on the processor that is to tick; interrupts stay enabled (IE and IM7) until removal.
#pragma once
#include <cstdint>

#include "asm/mipsregs.h"
#include "krevo_test.h"
#include <krevo/jiffies.h>

namespace krevo_test {

// The Compare value of a test tick's next interrupt: one period after the last match, or
// one period from now when the tick was taken more than a period late (the other
// processor may move the board's time on meanwhile), since a match already passed would
// come only after the Count wraps, seconds later.
inline std::uint32_t next_tick_compare(std::uint32_t period) {
  std::uint32_t next = krevo::read_c0_compare() + period;
  std::uint32_t now = krevo::read_c0_count();
  if (static_cast<std::int32_t>(next - now) <= 0) next = now + period;
  return next;
}

class TestTick {
 public:
  static constexpr std::uint32_t kIp7 = 1u << 15;

  // Count runs at half the processor clock.
  explicit TestTick(const sim::Settings& s) { period() = s.cpu_mhz * 1000000u / 2 / krevo::HZ; }

  void install() {
    vector_ = (krevo::read_c0_ebase() & 0xFFFFF000u) + 0x180;
    hw_bind_gate(vector_, handler);
    krevo::write_c0_cause(krevo::read_c0_cause() & ~krevo::CAUSEF_IV);
    krevo::write_c0_compare(krevo::read_c0_count() + period());
    krevo::write_c0_status((krevo::read_c0_status() & ~krevo::ST0_BEV) | kIp7 | krevo::ST0_IE);
  }
  void remove() {
    krevo::write_c0_status(krevo::read_c0_status() & ~(kIp7 | krevo::ST0_IE));
    hw_unbind_gate(vector_);
  }

 private:
  static std::uint32_t& period() {
    static std::uint32_t p;
    return p;
  }
  // Returning leaves the PC at the gate: the eret of the interrupt.
  static void handler(std::uint32_t) {
    if (!(krevo::read_c0_cause() & kIp7)) return;
    krevo::jiffies_64 = krevo::jiffies_64 + 1;
    krevo::write_c0_compare(next_tick_compare(period()));
  }
  std::uint32_t vector_ = 0;
};

}  // namespace krevo_test
