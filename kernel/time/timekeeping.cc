// The timekeeping core: the system's clocks from the selected clock source, their
// readers, setting and stepping the wall clock, switching clock sources, and the tick's
// accumulation of elapsed cycles into the clocks.
#include <krevo/clocksource.h>
#include <krevo/errno.h>
#include <krevo/hrtimer.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/loadavg.h>
#include <krevo/lock_guard.h>
#include <krevo/module.h>
#include <krevo/notifier.h>
#include <krevo/printk.h>
#include <krevo/spinlock.h>
#include <krevo/stop_machine.h>
#include <krevo/string.h>
#include <krevo/tick.h>
#include <krevo/timekeeper_internal.h>
#include <krevo/timekeeping.h>
#include <krevo/timex.h>
#include "asm/time.h"

namespace krevo {

u64 cycles_at_suspend;
// The counter value captured at suspend. Before timekeeping_init every readout reads it
// (and reads 0), so an early reader sees time standing at 0.
cycle_t dummy_clock_read(clocksource*) { return cycles_at_suspend; }

namespace {
constexpr tk_readout kDummyReadout = {nullptr, dummy_clock_read, 0, 0, 0, 0, 0, 0};
constexpr timekeeper dummy_timekeeper() {
  timekeeper t{};
  t.mono = t.raw = kDummyReadout;
  return t;
}
}  // namespace

tk_core_t tk_core = {{0}, dummy_timekeeper()};
timekeeper shadow_timekeeper = dummy_timekeeper();
DEFINE_SPINLOCK(timekeeper_lock);
tk_fast tk_fast_mono = {0, {kDummyReadout, kDummyReadout}};
tk_fast tk_fast_raw = {0, {kDummyReadout, kDummyReadout}};
int timekeeping_suspended;
bool persistent_clock_exists;

namespace {

raw_notifier_head pvclock_gtod_chain;
ktime_t* const offsets[3] = {&tk_core.tk.offset_real, &tk_core.tk.offset_boot,
                             &tk_core.tk.offset_tai};

constexpr u64 NTP_INTERVAL_LENGTH = TICK_NSEC;

// The timekeeper's write window: timekeeper_lock with interrupts off, then the count.
class TkWrite {
 public:
  TkWrite() {
    raw_spin_lock_irqsave(&timekeeper_lock, flags_);
    write_seqcount_begin(&tk_core.seq);
  }
  ~TkWrite() {
    write_seqcount_end(&tk_core.seq);
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags_);
  }
  TkWrite(const TkWrite&) = delete;
  TkWrite& operator=(const TkWrite&) = delete;

 private:
  unsigned long flags_;
};

inline u64 tk_delta(const tk_readout* tkr, cycle_t now) {
  return (now - tkr->cycle_last) & tkr->mask;
}
// Nanoseconds the readout adds for a counter value: from cycle_last and the shifted
// sub-second part.
inline u64 tk_ns(const tk_readout* tkr, cycle_t now) {
  return (tk_delta(tkr, now) * tkr->mult + tkr->nsec_shifted) >> tkr->shift;
}
inline u64 tk_ns_now(const tk_readout* tkr) { return tk_ns(tkr, tkr->read(tkr->clock)); }

timespec64 tk_xtime(const timekeeper* tk) {
  return {tk->wall_sec, static_cast<long>(tk->mono.nsec_shifted >> tk->mono.shift)};
}

void tk_set_xtime(timekeeper* tk, const timespec64* ts) {
  tk->wall_sec = ts->tv_sec;
  tk->mono.nsec_shifted = static_cast<u64>(ts->tv_nsec) << tk->mono.shift;
}

void tk_xtime_add(timekeeper* tk, const timespec64* ts) {
  tk->wall_sec += ts->tv_sec;
  tk->mono.nsec_shifted += static_cast<u64>(ts->tv_nsec) << tk->mono.shift;
  u64 limit = static_cast<u64>(NSEC_PER_SEC) << tk->mono.shift;
  while (tk->mono.nsec_shifted >= limit) {
    tk->mono.nsec_shifted -= limit;
    tk->wall_sec++;
  }
}

ktime_t timespec64_neg_ktime(timespec64 ts, timespec64* neg) {
  set_normalized_timespec64(neg, -ts.tv_sec, -static_cast<s64>(ts.tv_nsec));
  // Negated wall_to_mono is never negative in a consistent timekeeper; saturate like
  // the seconds conversion.
  return timespec64_to_ktime(*neg);
}

void tk_set_wall_to_mono(timekeeper* tk, timespec64 wtm) {
  timespec64 tmp;
  WARN_ONCE(tk->offset_real != timespec64_neg_ktime(tk->wall_to_mono, &tmp),
            "timekeeping: offset_real does not match wall_to_mono\n");
  tk->wall_to_mono = wtm;
  tk->offset_real = timespec64_neg_ktime(wtm, &tmp);
  tk->offset_tai = ktime_add(tk->offset_real, ktime_set(tk->tai_offset, 0));
}

void update_fast_timekeeper(const tk_readout* tkr, tk_fast* tkf) {
  tk_readout* base = tkf->base;
  __atomic_store_n(&tkf->seq, tkf->seq + 1, __ATOMIC_RELAXED);
  smp_wmb();
  memcpy(base, tkr, sizeof(*base));
  smp_wmb();
  __atomic_store_n(&tkf->seq, tkf->seq + 1, __ATOMIC_RELAXED);
  smp_wmb();
  memcpy(base + 1, base, sizeof(*base));
}

u64 fast_ns(tk_fast* tkf) {
  u32 seq;
  u64 now;
  do {
    seq = __atomic_load_n(&tkf->seq, __ATOMIC_ACQUIRE);
    const tk_readout* tkr = tkf->base + (seq & 1);
    now = static_cast<u64>(tkr->base) + tk_ns_now(tkr);
    smp_rmb();
  } while (__atomic_load_n(&tkf->seq, __ATOMIC_RELAXED) != seq);
  return now;
}

void tk_update_derived(timekeeper* tk) {
  s64 seconds = tk->wall_sec + tk->wall_to_mono.tv_sec;
  u32 nsec = static_cast<u32>(tk->wall_to_mono.tv_nsec);
  tk->mono.base = seconds * NSEC_PER_SEC + nsec;
  tk->raw.base = timespec64_to_ktime(tk->raw_ts);
  nsec += static_cast<u32>(tk->mono.nsec_shifted >> tk->mono.shift);
  if (nsec >= static_cast<u32>(NSEC_PER_SEC)) seconds++;
  tk->mono_sec = static_cast<u32>(seconds);
}

// Accumulates the cycles since the last accumulation into the clocks, before a set, a
// step, a clock change or suspend.
void timekeeping_forward_now(timekeeper* tk) {
  cycle_t now = tk->mono.read(tk->mono.clock);
  u64 delta = tk_delta(&tk->mono, now);
  tk->mono.cycle_last = now;
  tk->raw.cycle_last = now;
  tk->mono.nsec_shifted += delta * tk->mono.mult;
  u64 limit = static_cast<u64>(NSEC_PER_SEC) << tk->mono.shift;
  while (tk->mono.nsec_shifted >= limit) {
    tk->mono.nsec_shifted -= limit;
    tk->wall_sec++;
  }
  timespec64_add_ns(&tk->raw_ts, (delta * tk->raw.mult) >> tk->raw.shift);
}

void tk_setup_internals(timekeeper* tk, clocksource* clock) {
  tk->cs_change_seq++;
  clocksource* old = tk->mono.clock;
  tk_readout* readouts[] = {&tk->mono, &tk->raw};
  for (tk_readout* r : readouts) {
    r->clock = clock;
    r->read = clock->read;
    r->mask = clock->mask;
  }
  tk->mono.cycle_last = tk->mono.read(clock);
  tk->raw.cycle_last = tk->mono.cycle_last;

  u64 ntpinterval = NTP_INTERVAL_LENGTH << clock->shift;
  u64 interval = (ntpinterval + clock->mult / 2) / clock->mult;
  if (interval == 0) interval = 1;
  tk->interval_cycles = interval;
  tk->interval_snsec = interval * clock->mult;
  tk->interval_remainder = static_cast<s64>(ntpinterval - tk->interval_snsec);
  tk->interval_raw_ns = static_cast<u32>((interval * clock->mult) >> clock->shift);

  if (old) {
    int change = static_cast<int>(clock->shift) - static_cast<int>(old->shift);
    if (change < 0)
      tk->mono.nsec_shifted >>= -change;
    else
      tk->mono.nsec_shifted <<= change;
  }
  tk->raw.nsec_shifted = 0;
  tk->mono.shift = tk->raw.shift = clock->shift;
  tk->ntp_error = 0;
  tk->ntp_error_shift = 32 - clock->shift;
  tk->ntp_tick = ntpinterval << tk->ntp_error_shift;
  tk->mono.mult = tk->raw.mult = clock->mult;
  tk->ntp_error_corr = 0;
}

int change_clocksource(void* data) {
  auto* cs = static_cast<clocksource*>(data);
  timekeeper* tk = &tk_core.tk;
  TkWrite w;
  timekeeping_forward_now(tk);
  if (try_module_get(cs->owner)) {
    if (!cs->enable || cs->enable(cs) == 0) {
      clocksource* old = tk->mono.clock;
      tk_setup_internals(tk, cs);
      if (old->disable) old->disable(old);
      module_put(old->owner);
    } else {
      module_put(cs->owner);
    }
  }
  timekeeping_update(tk, TK_UPD_CLEAR_NTP | TK_UPD_MIRROR | TK_UPD_CLOCK_SET);
  return 0;
}

// The readers' window: fn copies what it needs while the count says no writer is in.
template <class Fn>
inline void tk_read(Fn fn) {
  unsigned seq;
  do {
    seq = read_seqcount_begin(&tk_core.seq);
    fn(tk_core.tk);
  } while (read_seqcount_retry(&tk_core.seq, seq));
}

}  // namespace

void timekeeping_update(timekeeper* tk, unsigned action) {
  if (action & TK_UPD_CLEAR_NTP) {
    tk->ntp_error = 0;
    ntp_clear();
  }
  tk->next_leap_mono = ntp_get_next_leap();
  if (tk->next_leap_mono != KTIME_MAX) tk->next_leap_mono -= tk->offset_real;
  tk_update_derived(tk);
  update_vsyscall(tk);
  raw_notifier_call_chain(&pvclock_gtod_chain, (action & TK_UPD_CLOCK_SET) ? 1 : 0, tk);
  update_fast_timekeeper(&tk->mono, &tk_fast_mono);
  update_fast_timekeeper(&tk->raw, &tk_fast_raw);
  if (action & TK_UPD_CLOCK_SET) tk->clock_set_seq++;
  if (action & TK_UPD_MIRROR)
    memcpy(&shadow_timekeeper, &tk_core.tk, sizeof(tk_core.tk));
}

// --- Readers -------------------------------------------------------------------------

ktime_t ktime_get() {
  WARN_ON(timekeeping_suspended);
  ktime_t base;
  u64 nsecs;
  tk_read([&](const timekeeper& tk) {
    base = tk.mono.base;
    nsecs = tk_ns_now(&tk.mono);
  });
  return ktime_add(base, static_cast<ktime_t>(nsecs));
}

ktime_t ktime_get_with_offset(tk_offsets offs) {
  WARN_ON(timekeeping_suspended);
  ktime_t base;
  u64 nsecs;
  tk_read([&](const timekeeper& tk) {
    base = ktime_add(tk.mono.base, *offsets[offs]);
    nsecs = tk_ns_now(&tk.mono);
  });
  return ktime_add(base, static_cast<ktime_t>(nsecs));
}

ktime_t ktime_mono_to_any(ktime_t tmono, tk_offsets offs) {
  ktime_t off;
  tk_read([&](const timekeeper&) { off = *offsets[offs]; });
  return ktime_add(tmono, off);
}

ktime_t ktime_get_raw() {
  ktime_t base;
  u64 nsecs;
  tk_read([&](const timekeeper& tk) {
    base = tk.raw.base;
    nsecs = tk_ns_now(&tk.raw);
  });
  return ktime_add(base, static_cast<ktime_t>(nsecs));
}

void ktime_get_ts64(timespec64* ts) {
  WARN_ON(timekeeping_suspended);
  timespec64 tomono;
  u64 nsec;
  tk_read([&](const timekeeper& tk) {
    ts->tv_sec = tk.wall_sec;
    nsec = tk_ns_now(&tk.mono);
    tomono = tk.wall_to_mono;
  });
  ts->tv_sec += tomono.tv_sec;
  ts->tv_nsec = 0;
  timespec64_add_ns(ts, nsec + static_cast<u64>(tomono.tv_nsec));
}

int __getnstimeofday64(timespec64* ts) {
  u64 nsecs;
  tk_read([&](const timekeeper& tk) {
    ts->tv_sec = tk.wall_sec;
    nsecs = tk_ns_now(&tk.mono);
  });
  ts->tv_nsec = 0;
  timespec64_add_ns(ts, nsecs);
  return timekeeping_suspended ? -EAGAIN : 0;
}

void getnstimeofday64(timespec64* ts) { WARN_ON(__getnstimeofday64(ts)); }

void do_gettimeofday(timeval* tv) {
  WARN_ON(timekeeping_suspended);
  timespec64 now;
  (void)__getnstimeofday64(&now);
  tv->tv_sec = static_cast<s32>(now.tv_sec);
  tv->tv_usec = static_cast<s32>(now.tv_nsec / 1000);
}

unsigned long get_seconds() { return static_cast<unsigned long>(READ_ONCE(tk_core.tk.wall_sec)); }

s64 ktime_get_real_seconds() {
  s64 s;
  tk_read([&](const timekeeper& tk) { s = tk.wall_sec; });
  return s;
}

s64 __ktime_get_real_seconds() { return tk_core.tk.wall_sec; }

s64 ktime_get_seconds() {
  WARN_ON(timekeeping_suspended);
  return READ_ONCE(tk_core.tk.mono_sec);
}

timespec64 current_kernel_time64() {
  timespec64 now;
  tk_read([&](const timekeeper& tk) { now = tk_xtime(&tk); });
  return now;
}

timespec __current_kernel_time() {
  return timespec64_to_timespec(tk_xtime(&tk_core.tk));
}

timespec64 get_monotonic_coarse64() {
  timespec64 now, mono;
  tk_read([&](const timekeeper& tk) {
    now = tk_xtime(&tk);
    mono = tk.wall_to_mono;
  });
  timespec64 r;
  set_normalized_timespec64(&r, now.tv_sec + mono.tv_sec, static_cast<s64>(now.tv_nsec) + mono.tv_nsec);
  return r;
}

void getboottime64(timespec64* ts) {
  const timekeeper& tk = tk_core.tk;
  *ts = ktime_to_timespec64(ktime_sub(tk.offset_real, tk.offset_boot));
}

void getrawmonotonic64(timespec64* ts) {
  u64 nsecs;
  tk_read([&](const timekeeper& tk) {
    *ts = tk.raw_ts;
    nsecs = tk_ns_now(&tk.raw);
  });
  timespec64_add_ns(ts, nsecs);
}

u32 ktime_get_resolution_ns() {
  WARN_ON(timekeeping_suspended);
  u32 r;
  tk_read([&](const timekeeper& tk) { r = tk.mono.mult >> tk.mono.shift; });
  return r;
}

ktime_t ktime_get_update_offsets_now(unsigned* cwsseq, ktime_t* offs_real, ktime_t* offs_boot,
                                     ktime_t* offs_tai) {
  ktime_t base;
  u64 nsecs;
  tk_read([&](const timekeeper& tk) {
    base = tk.mono.base;
    nsecs = tk_ns_now(&tk.mono);
    base = ktime_add(base, static_cast<ktime_t>(nsecs));
    if (*cwsseq != tk.clock_set_seq) {
      *cwsseq = tk.clock_set_seq;
      *offs_real = tk.offset_real;
      *offs_boot = tk.offset_boot;
      *offs_tai = tk.offset_tai;
    }
    // Timers see the leap second before the tick applies it.
    if (base >= tk.next_leap_mono) *offs_real = ktime_sub(tk.offset_real, ktime_set(1, 0));
  });
  return base;
}

s32 timekeeping_get_tai_offset() {
  s32 r;
  tk_read([&](const timekeeper& tk) { r = tk.tai_offset; });
  return r;
}

int timekeeping_valid_for_hres() {
  int r;
  tk_read([&](const timekeeper& tk) { r = (tk.mono.clock && (tk.mono.clock->flags & CS_FLAG_HRES_VALID)) ? 1 : 0; });
  return r;
}

u64 timekeeping_max_deferment() {
  u64 r;
  tk_read([&](const timekeeper& tk) { r = tk.mono.clock ? tk.mono.clock->max_idle_ns : 0; });
  return r;
}

u64 ktime_get_mono_fast_ns() { return fast_ns(&tk_fast_mono); }
u64 ktime_get_raw_fast_ns() { return fast_ns(&tk_fast_raw); }
u64 ktime_get_boot_fast_ns() {
  return ktime_get_mono_fast_ns() + static_cast<u64>(READ_ONCE(tk_core.tk.offset_boot));
}

// --- Writers -------------------------------------------------------------------------

int do_settimeofday64(const timespec64* ts) {
  if (!timespec64_valid_strict(ts)) return -EINVAL;
  int ret = 0;
  {
    TkWrite w;
    timekeeper* tk = &tk_core.tk;
    timekeeping_forward_now(tk);
    timespec64 xt = tk_xtime(tk);
    timespec64 delta = {ts->tv_sec - xt.tv_sec, ts->tv_nsec - xt.tv_nsec};
    if (timespec64_compare(&tk->wall_to_mono, &delta) > 0) {
      ret = -EINVAL;
    } else {
      tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, delta));
      tk_set_xtime(tk, ts);
    }
    timekeeping_update(tk, TK_UPD_CLEAR_NTP | TK_UPD_MIRROR | TK_UPD_CLOCK_SET);
  }
  clock_was_set();
  return ret;
}

int timekeeping_inject_offset(const timespec64* ts) {
  if (ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC) return -EINVAL;
  int ret = 0;
  {
    TkWrite w;
    timekeeper* tk = &tk_core.tk;
    timekeeping_forward_now(tk);
    timespec64 tmp = timespec64_add(tk_xtime(tk), *ts);
    if (timespec64_compare(&tk->wall_to_mono, ts) > 0 || !timespec64_valid_strict(&tmp)) {
      ret = -EINVAL;
    } else {
      tk_xtime_add(tk, ts);
      tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, *ts));
    }
    timekeeping_update(tk, TK_UPD_CLEAR_NTP | TK_UPD_MIRROR | TK_UPD_CLOCK_SET);
  }
  clock_was_set();
  return ret;
}

void timekeeping_set_tai_offset(s32 tai_offset) {
  {
    TkWrite w;
    timekeeper* tk = &tk_core.tk;
    tk->tai_offset = tai_offset;
    tk->offset_tai = ktime_add(tk->offset_real, ktime_set(tai_offset, 0));
    timekeeping_update(tk, TK_UPD_MIRROR | TK_UPD_CLOCK_SET);
  }
  clock_was_set();
}

int timekeeping_notify(clocksource* cs) {
  timekeeper* tk = &tk_core.tk;
  if (tk->mono.clock == cs) return 0;
  stop_machine(change_clocksource, cs, nullptr);
  tick_clock_notify();
  return tk->mono.clock == cs ? 0 : -1;
}

int pvclock_gtod_register_notifier(notifier_block* nb) {
  unsigned long flags;
  raw_spin_lock_irqsave(&timekeeper_lock, flags);
  int ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
  raw_notifier_call_chain(&pvclock_gtod_chain, 1, &tk_core.tk);
  raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
  return ret;
}

int pvclock_gtod_unregister_notifier(notifier_block* nb) {
  unsigned long flags;
  raw_spin_lock_irqsave(&timekeeper_lock, flags);
  int ret = raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
  raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
  return ret;
}

int do_adjtimex(timex* txc) {
  int ret = ntp_validate_timex(txc);
  if (ret) return ret;
  if (txc->modes & ADJ_SETOFFSET) {
    timespec64 delta = {txc->time_sec, txc->time_usec};
    if (!(txc->modes & ADJ_NANO)) delta.tv_nsec *= 1000;
    ret = timekeeping_inject_offset(&delta);
    if (ret) return ret;
  }
  timespec64 ts;
  getnstimeofday64(&ts);
  s32 orig_tai, tai;
  {
    TkWrite w;
    timekeeper* tk = &tk_core.tk;
    orig_tai = tai = tk->tai_offset;
    ret = __do_adjtimex(txc, &ts, &tai);
    if (tai != orig_tai) {
      tk->tai_offset = tai;
      tk->offset_tai = ktime_add(tk->offset_real, ktime_set(tai, 0));
      timekeeping_update(tk, TK_UPD_MIRROR | TK_UPD_CLOCK_SET);
    }
    tk->next_leap_mono = ntp_get_next_leap();
    if (tk->next_leap_mono != KTIME_MAX) tk->next_leap_mono -= tk->offset_real;
  }
  if (tai != orig_tai) clock_was_set();
  ntp_notify_cmos_timer();
  return ret;
}

// --- Start-up ------------------------------------------------------------------------

__attribute__((weak)) void read_persistent_clock64(timespec64* ts) {
  timespec ts32;
  read_persistent_clock(&ts32);
  *ts = timespec_to_timespec64(ts32);
}

__attribute__((weak)) void read_boot_clock64(timespec64* ts) { *ts = {0, 0}; }

void timekeeping_init() {
  timespec64 now, boot;
  read_persistent_clock64(&now);
  if (!timespec64_valid_strict(&now)) {
    pr_warn("WARNING: Persistent clock returned invalid value!\n"
            "         Check your CMOS/BIOS settings.\n");
    now = {0, 0};
  } else if (now.tv_sec || now.tv_nsec) {
    persistent_clock_exists = true;
  }
  read_boot_clock64(&boot);
  if (!timespec64_valid_strict(&boot)) {
    pr_warn("WARNING: Boot clock returned invalid value!\n"
            "         Check your CMOS/BIOS settings.\n");
    boot = {0, 0};
  }

  TkWrite w;
  timekeeper* tk = &tk_core.tk;
  ntp_init();
  clocksource* clock = clocksource_default_clock();
  if (clock->enable) (void)clock->enable(clock);
  tk_setup_internals(tk, clock);
  tk_set_xtime(tk, &now);
  tk->raw_ts = {0, 0};
  if (boot.tv_sec == 0 && boot.tv_nsec == 0) boot = tk_xtime(tk);
  timespec64 wtm;
  set_normalized_timespec64(&wtm, -boot.tv_sec, -static_cast<s64>(boot.tv_nsec));
  tk_set_wall_to_mono(tk, wtm);
  timekeeping_update(tk, TK_UPD_MIRROR | TK_UPD_CLOCK_SET);
}

// --- The tick's accumulation ---------------------------------------------------------

namespace {

int ilog2_64(u64 v) { return v ? 63 - __builtin_clzll(v) : -1; }

// Whole seconds out of the shifted nanoseconds, with NTP's second processing and leap
// seconds; TK_UPD_CLOCK_SET when a leap second was applied.
unsigned accumulate_nsecs_to_secs(timekeeper* tk) {
  u64 limit = static_cast<u64>(NSEC_PER_SEC) << tk->mono.shift;
  unsigned clock_set = 0;
  while (tk->mono.nsec_shifted >= limit) {
    tk->mono.nsec_shifted -= limit;
    tk->wall_sec++;
    int leap = second_overflow(tk->wall_sec);
    if (unlikely(leap)) {
      tk->wall_sec += leap;
      timespec64 ts = {leap, 0};
      tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_mono, ts));
      tk->tai_offset -= leap;
      tk->offset_tai = ktime_add(tk->offset_real, ktime_set(tk->tai_offset, 0));
      clock_set = TK_UPD_CLOCK_SET;
    }
  }
  return clock_set;
}

// One chunk of 2^shift intervals, if offset holds it; the cycles left.
u64 logarithmic_accumulation(timekeeper* tk, u64 offset, int shift, unsigned* clock_set) {
  u64 interval = tk->interval_cycles << shift;
  if (offset < interval) return offset;
  offset -= interval;
  tk->mono.cycle_last += interval;
  tk->raw.cycle_last += interval;
  tk->mono.nsec_shifted += tk->interval_snsec << shift;
  *clock_set |= accumulate_nsecs_to_secs(tk);

  u64 raw_nsecs = (static_cast<u64>(tk->interval_raw_ns) << shift) + static_cast<u64>(tk->raw_ts.tv_nsec);
  if (raw_nsecs >= static_cast<u64>(NSEC_PER_SEC)) {
    tk->raw_ts.tv_sec += static_cast<s64>(raw_nsecs / NSEC_PER_SEC);
    raw_nsecs %= NSEC_PER_SEC;
  }
  tk->raw_ts.tv_nsec = static_cast<long>(raw_nsecs);

  tk->ntp_error += static_cast<s64>(tk->ntp_tick << shift);
  tk->ntp_error -= static_cast<s64>((tk->interval_snsec + static_cast<u64>(tk->interval_remainder))
                                    << (tk->ntp_error_shift + shift));
  return offset;
}

void timekeeping_apply_adjustment(timekeeper* tk, s64 offset, bool negative, int adj_scale) {
  s64 interval = static_cast<s64>(tk->interval_cycles);
  s32 mult_adj = 1;
  if (negative) {
    mult_adj = -mult_adj;
    interval = -interval;
    offset = -offset;
  }
  mult_adj = static_cast<s32>(static_cast<u32>(mult_adj) << adj_scale);
  interval = static_cast<s64>(static_cast<u64>(interval) << adj_scale);
  offset = static_cast<s64>(static_cast<u64>(offset) << adj_scale);
  if (mult_adj > 0 && tk->mono.mult + static_cast<u32>(mult_adj) < static_cast<u32>(mult_adj)) {
    WARN_ON_ONCE(1);
    return;
  }
  tk->mono.mult += static_cast<u32>(mult_adj);
  tk->interval_snsec += static_cast<u64>(interval);
  tk->mono.nsec_shifted -= static_cast<u64>(offset);
  tk->ntp_error -= static_cast<s64>(static_cast<u64>(interval - offset) << tk->ntp_error_shift);
}

// Steers the working multiplier so the clock follows the NTP tick length.
void timekeeping_adjust(timekeeper* tk, s64 offset) {
  s64 interval = static_cast<s64>(tk->interval_cycles);
  s64 xinterval = static_cast<s64>(tk->interval_snsec);
  if (tk->ntp_error_corr) xinterval -= static_cast<s64>(tk->interval_cycles);
  clocksource* clock = tk->mono.clock;
  u32 base = clock->mult, max = clock->maxadj, cur = tk->mono.mult;
  tk->ntp_tick = ntp_tick_length();
  s64 tick_error = static_cast<s64>(ntp_tick_length() >> tk->ntp_error_shift) -
                   (xinterval + tk->interval_remainder);
  if (tick_error < 0 || tick_error > interval) {
    bool negative = tick_error < 0;
    bool at_limit = negative ? (cur - 1 <= base - max) : (cur + 1 >= base + max);
    if (!at_limit) {
      int scale = 0;
      if (tick_error < 0) tick_error = -tick_error;
      while (tick_error > interval) {
        u32 adj = 1u << (scale + 1);
        if (negative ? (cur - adj <= base - max) : (cur + adj >= base + max)) break;
        scale++;
        tick_error >>= 1;
      }
      timekeeping_apply_adjustment(tk, offset, negative, scale);
    }
  }
  if (!tk->ntp_error_corr && tk->ntp_error > 0) {
    tk->ntp_error_corr = 1;
    timekeeping_apply_adjustment(tk, offset, false, 0);
  } else if (tk->ntp_error_corr && tk->ntp_error <= 0) {
    timekeeping_apply_adjustment(tk, offset, true, 0);
    tk->ntp_error_corr = 0;
  }
  s64 dev = static_cast<s64>(tk->mono.mult) - static_cast<s64>(clock->mult);
  if (clock->maxadj && (dev < 0 ? -dev : dev) > static_cast<s64>(clock->maxadj)) {
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_WARNING "Adjusting %s more than 11%% (%ld vs %ld)\n", clock->name,
             static_cast<long>(tk->mono.mult), static_cast<long>(clock->mult + clock->maxadj));
    }
  }
  if (unlikely(static_cast<s64>(tk->mono.nsec_shifted) < 0)) {
    s64 neg = -static_cast<s64>(tk->mono.nsec_shifted);
    tk->mono.nsec_shifted = 0;
    tk->ntp_error += neg << tk->ntp_error_shift;
  }
}

}  // namespace

void update_wall_time() {
  timekeeper* real = &tk_core.tk;
  timekeeper* tk = &shadow_timekeeper;
  unsigned clock_set = 0;
  unsigned long flags;
  raw_spin_lock_irqsave(&timekeeper_lock, flags);
  if (unlikely(timekeeping_suspended || !tk->mono.clock)) {
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
    return;
  }
  u64 offset = tk_delta(&tk->mono, tk->mono.read(tk->mono.clock));
  if (offset < real->interval_cycles) {
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
    return;
  }
  // Consume the gap in chunks of 2^shift intervals, largest first.
  int shift = ilog2_64(offset) - ilog2_64(tk->interval_cycles);
  if (shift < 0) shift = 0;
  int maxshift = 62 - ilog2_64(ntp_tick_length());
  if (shift > maxshift) shift = maxshift;
  while (offset >= tk->interval_cycles) {
    offset = logarithmic_accumulation(tk, offset, shift, &clock_set);
    if (offset < tk->interval_cycles << shift) shift--;
  }
  timekeeping_adjust(tk, static_cast<s64>(offset));
  clock_set |= accumulate_nsecs_to_secs(tk);

  write_seqcount_begin(&tk_core.seq);
  timekeeping_update(tk, clock_set);
  memcpy(real, tk, sizeof(*tk));
  write_seqcount_end(&tk_core.seq);
  raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
  if (clock_set) clock_was_set_delayed();
}

void do_timer(unsigned long ticks) {
  jiffies_64 = jiffies_64 + ticks;
  calc_global_load(ticks);
}

void xtime_update(unsigned long ticks) {
  write_seqlock(&jiffies_lock);
  do_timer(ticks);
  write_sequnlock(&jiffies_lock);
  update_wall_time();
}

}  // namespace krevo
