// The scheduler clock: a free-running counter extended to 64-bit nanoseconds from an
// epoch that a high-resolution timer refreshes before the counter wraps. Readers take no
// lock: the clock data has two copies behind a latch sequence count. Unless a platform
// registers a faster counter, the counter is jiffies at 1000 Hz.
#include <krevo/sched_clock.h>

#include <krevo/clocksource.h>
#include <krevo/hrtimer.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/printk.h>

#include "asm/irqflags.h"

namespace krevo {

namespace {

struct clock_read_data {
  u64 epoch_ns;
  u64 epoch_cyc;
  u64 sched_clock_mask;
  u64 (*read_sched_clock)();
  u32 mult;
  u32 shift;
};

struct clock_data {
  seqcount_t seq;
  clock_read_data read_data[2];
  ktime_t wrap_kt;
  unsigned long rate;
  u64 (*actual_read_sched_clock)();
};

// Jiffies start 300,000 below the 32-bit wrap; counting from there starts at 0. Until a
// counter is registered the clock runs on these 32 bits.
u64 jiffy_sched_clock_read() { return static_cast<u64>(static_cast<u32>(jiffies - INITIAL_JIFFIES)); }

clock_data cd = {
    .seq = {},
    .read_data = {{0, 0, 0xFFFFFFFFull, jiffy_sched_clock_read, NSEC_PER_SEC / HZ, 0}, {}},
    .wrap_kt = 0,
    .rate = 0,
    .actual_read_sched_clock = jiffy_sched_clock_read,
};

hrtimer sched_clock_timer;

u64 cyc_to_ns(u64 cyc, u32 mult, u32 shift) { return (cyc * mult) >> shift; }

// While suspended the clock stands at the epoch of the copy in use.
u64 suspended_sched_clock_read() {
  unsigned seq = cd.seq.sequence;
  return cd.read_data[seq & 1].epoch_cyc;
}

// Readers move to copy 1 while copy 0 is rewritten, then back.
void update_clock_read_data(const clock_read_data* rd) {
  cd.read_data[1] = *rd;
  smp_wmb();
  cd.seq.sequence++;
  smp_wmb();
  cd.read_data[0] = *rd;
  smp_wmb();
  cd.seq.sequence++;
  smp_wmb();
}

void update_sched_clock() {
  clock_read_data rd = cd.read_data[0];
  u64 cyc = cd.actual_read_sched_clock();
  u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
  rd.epoch_ns = ns;
  rd.epoch_cyc = cyc;
  update_clock_read_data(&rd);
}

hrtimer_restart sched_clock_poll(hrtimer* timer) {
  update_sched_clock();
  (void)hrtimer_forward_now(timer, cd.wrap_kt);
  return HRTIMER_RESTART;
}

}  // namespace

u64 sched_clock() {
  unsigned seq;
  u64 res;
  do {
    seq = READ_ONCE(cd.seq.sequence);
    smp_rmb();
    const clock_read_data* rd = &cd.read_data[seq & 1];
    u64 cyc = (rd->read_sched_clock() - rd->epoch_cyc) & rd->sched_clock_mask;
    res = rd->epoch_ns + cyc_to_ns(cyc, rd->mult, rd->shift);
    smp_rmb();
  } while (READ_ONCE(cd.seq.sequence) != seq);
  return res;
}

void sched_clock_register(u64 (*read)(), int bits, unsigned long rate) {
  // A faster counter is never replaced by a slower one.
  if (cd.rate > rate) return;
  WARN_ON(!irqs_disabled());
  u32 new_mult, new_shift;
  clocks_calc_mult_shift(&new_mult, &new_shift, static_cast<u32>(rate), NSEC_PER_SEC, 3600);
  u64 new_mask = bits >= 64 ? ~0ull : (1ull << bits) - 1;
  cd.rate = rate;
  u64 wrap = clocks_calc_max_nsecs(new_mult, new_shift, 0, new_mask, nullptr);
  cd.wrap_kt = ns_to_ktime(wrap);
  // The clock goes on from its value on the old counter.
  clock_read_data rd = cd.read_data[0];
  u64 new_epoch = read();
  u64 cyc = cd.actual_read_sched_clock();
  u64 ns = rd.epoch_ns + cyc_to_ns((cyc - rd.epoch_cyc) & rd.sched_clock_mask, rd.mult, rd.shift);
  cd.actual_read_sched_clock = read;
  rd.read_sched_clock = read;
  rd.sched_clock_mask = new_mask;
  rd.mult = new_mult;
  rd.shift = new_shift;
  rd.epoch_cyc = new_epoch;
  rd.epoch_ns = ns;
  update_clock_read_data(&rd);
  unsigned long r = rate;
  char r_unit = ' ';
  if (r >= 4000000) {
    r /= 1000000;
    r_unit = 'M';
  } else if (r >= 1000) {
    r /= 1000;
    r_unit = 'k';
  }
  u64 res = cyc_to_ns(1, new_mult, new_shift);
  pr_info("sched_clock: %u bits at %lu%cHz, resolution %lluns, wraps every %lluns\n", static_cast<unsigned>(bits), r,
          r_unit, static_cast<unsigned long long>(res), static_cast<unsigned long long>(wrap));
}

void sched_clock_postinit() {
  if (cd.actual_read_sched_clock == jiffy_sched_clock_read) sched_clock_register(jiffy_sched_clock_read, 32, HZ);
  update_sched_clock();
  hrtimer_init(&sched_clock_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  sched_clock_timer.function = sched_clock_poll;
  hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL);
}

int sched_clock_suspend() {
  update_sched_clock();
  (void)hrtimer_cancel(&sched_clock_timer);
  cd.read_data[0].read_sched_clock = suspended_sched_clock_read;
  return 0;
}

void sched_clock_resume() {
  cd.read_data[0].epoch_cyc = cd.actual_read_sched_clock();
  hrtimer_start(&sched_clock_timer, cd.wrap_kt, HRTIMER_MODE_REL);
  cd.read_data[0].read_sched_clock = cd.actual_read_sched_clock;
}

}  // namespace krevo
