// Reading and setting the system's clocks.
#pragma once
#include <krevo/time.h>
#include <krevo/time64.h>
#include <krevo/types.h>

namespace krevo {

using ktime_t = s64;
struct clocksource;
struct notifier_block;

enum tk_offsets { TK_OFFSET_REAL = 0, TK_OFFSET_BOOT = 1, TK_OFFSET_TAI = 2 };

// Monotonic time (0 at timekeeping_init), with one of the offsets added.
ktime_t ktime_get();
ktime_t ktime_get_with_offset(tk_offsets offs);
ktime_t ktime_mono_to_any(ktime_t tmono, tk_offsets offs);
inline ktime_t ktime_get_real() { return ktime_get_with_offset(TK_OFFSET_REAL); }
inline ktime_t ktime_get_boottime() { return ktime_get_with_offset(TK_OFFSET_BOOT); }
inline ktime_t ktime_get_clocktai() { return ktime_get_with_offset(TK_OFFSET_TAI); }
ktime_t ktime_get_raw();
void ktime_get_ts64(timespec64* ts);
// Wall time: 0, or -EAGAIN while timekeeping is suspended (ts is filled either way).
[[nodiscard]] int __getnstimeofday64(timespec64* ts);
void getnstimeofday64(timespec64* ts);
void do_gettimeofday(timeval* tv);
unsigned long get_seconds();
s64 ktime_get_real_seconds();
s64 __ktime_get_real_seconds();
s64 ktime_get_seconds();
// The wall time of the last tick.
timespec64 current_kernel_time64();
timespec __current_kernel_time();
timespec64 get_monotonic_coarse64();
void getboottime64(timespec64* ts);
void getrawmonotonic64(timespec64* ts);
u32 ktime_get_resolution_ns();
ktime_t ktime_get_update_offsets_now(unsigned* cwsseq, ktime_t* offs_real, ktime_t* offs_boot,
                                     ktime_t* offs_tai);
s32 timekeeping_get_tai_offset();
int timekeeping_valid_for_hres();
u64 timekeeping_max_deferment();
// Readers for any context, interrupted writers included (latched copies).
u64 ktime_get_mono_fast_ns();
u64 ktime_get_raw_fast_ns();
u64 ktime_get_boot_fast_ns();

// 0, or -EINVAL for a time that is not valid or lies before the current uptime.
[[nodiscard]] int do_settimeofday64(const timespec64* ts);
// Steps the wall clock by ts (seconds may be negative); 0 or -EINVAL.
[[nodiscard]] int timekeeping_inject_offset(const timespec64* ts);
void timekeeping_set_tai_offset(s32 tai_offset);
// Switches timekeeping to cs: 0 when cs is (now) the current one, -1 otherwise.
int timekeeping_notify(clocksource* cs);
int pvclock_gtod_register_notifier(notifier_block* nb);
int pvclock_gtod_unregister_notifier(notifier_block* nb);
void timekeeping_init();

// The tick: jiffies and the wall clock.
void do_timer(unsigned long ticks);
void xtime_update(unsigned long ticks);
void update_wall_time();

// Platform hooks: the persistent clock (seconds of the wake-up timer) and the boot clock.
void read_persistent_clock64(timespec64* ts);
void read_boot_clock64(timespec64* ts);

}  // namespace krevo
