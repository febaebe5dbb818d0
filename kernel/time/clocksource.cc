// Clock sources: their conversion factors and limits, the list by rating, and the choice
// of the one timekeeping reads.
#include <krevo/clocksource.h>
#include <krevo/errno.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/mutex.h>
#include <krevo/printk.h>
#include <krevo/string.h>
#include <krevo/tick.h>
#include <krevo/timekeeping.h>

namespace krevo {

LIST_HEAD(clocksource_list);
DEFINE_MUTEX(clocksource_mutex);
clocksource* curr_clocksource;
int finished_booting;
char override_name[CS_NAME_LEN];

namespace {
constexpr u32 kNsecPerSec = 1000000000;
constexpr size_t kPageSize = 4096;
}  // namespace

void clocks_calc_mult_shift(u32* mult, u32* shift, u32 from, u32 to, u32 maxsec) {
  // The bits the largest interval needs decide how far the multiplier may be shifted.
  u64 tmp = (static_cast<u64>(maxsec) * from) >> 32;
  u32 sftacc = 32;
  while (tmp) {
    tmp >>= 1;
    sftacc--;
  }
  u32 sft;
  for (sft = 32; sft > 0; sft--) {
    tmp = (static_cast<u64>(to) << sft) + from / 2;
    tmp /= from;
    if ((tmp >> sftacc) == 0) break;
  }
  *mult = static_cast<u32>(tmp);
  *shift = sft;
}

u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64* max_cyc) {
  u64 max_cycles = ~0ull / (static_cast<u64>(mult) + maxadj);
  if (max_cycles > mask) max_cycles = mask;
  u64 max_nsecs = (max_cycles * (mult - maxadj)) >> shift;
  if (max_cyc) *max_cyc = max_cycles;
  return max_nsecs >> 1;
}

void __clocksource_update_freq_scale(clocksource* cs, u32 scale, u32 freq) {
  auto maxadj_of = [](u32 mult) { return static_cast<u32>(static_cast<u64>(mult) * 11 / 100); };
  if (freq) {
    u64 sec = cs->mask / freq / scale;
    if (!sec)
      sec = 1;
    else if (sec > 600 && cs->mask > 0xffffffffull)
      sec = 600;
    clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, kNsecPerSec / scale,
                           static_cast<u32>(sec * scale));
  }
  cs->maxadj = maxadj_of(cs->mult);
  while (freq && (cs->mult + cs->maxadj < cs->mult || cs->mult - cs->maxadj > cs->mult)) {
    cs->mult >>= 1;
    cs->shift--;
    cs->maxadj = maxadj_of(cs->mult);
  }
  WARN_ONCE(cs->mult + cs->maxadj < cs->mult,
            "timekeeping: Clocksource %s might overflow on 11%% adjustment\n", cs->name);
  cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask, &cs->max_cycles);
  pr_info("clocksource: %s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name,
          static_cast<unsigned long long>(cs->mask), static_cast<unsigned long long>(cs->max_cycles),
          static_cast<long long>(cs->max_idle_ns));
}

namespace {

bool listed(clocksource* cs) { return cs->list.next && !list_empty(&cs->list); }

// After the last entry whose rating is at least cs's: equal ratings keep their order.
void clocksource_enqueue(clocksource* cs) {
  list_head* entry = &clocksource_list;
  list_head* pos;
  list_for_each(pos, &clocksource_list) {
    if (list_entry(pos, clocksource, list)->rating < cs->rating) break;
    entry = pos;
  }
  list_add(&cs->list, entry);
}

void __clocksource_select(bool skipcur) {
  bool oneshot = tick_oneshot_mode_active();
  if (!finished_booting || list_empty(&clocksource_list)) return;
  clocksource* best = nullptr;
  list_head* pos;
  list_for_each(pos, &clocksource_list) {
    clocksource* cs = list_entry(pos, clocksource, list);
    if (skipcur && cs == curr_clocksource) continue;
    if (oneshot && !(cs->flags & CS_FLAG_HRES_VALID)) continue;
    best = cs;
    break;
  }
  if (!best) return;
  list_for_each(pos, &clocksource_list) {
    clocksource* cs = list_entry(pos, clocksource, list);
    if (skipcur && cs == curr_clocksource) continue;
    if (strcmp(cs->name, override_name) != 0) continue;
    if (oneshot && !(cs->flags & CS_FLAG_HRES_VALID)) {
      if (cs->flags & CS_FLAG_UNSTABLE) {
        pr_warn("clocksource: Override clocksource %s is unstable and not HRT compatible - "
                "cannot switch while in HRT/NOHZ mode\n", cs->name);
        override_name[0] = '\0';
      } else {
        pr_info("clocksource: Override clocksource %s is not currently HRT compatible - "
                "deferring\n", cs->name);
      }
    } else {
      best = cs;
    }
    break;
  }
  if (curr_clocksource != best && !timekeeping_notify(best)) {
    pr_info("clocksource: Switched to clocksource %s\n", best->name);
    curr_clocksource = best;
  }
}

int clocksource_unbind(clocksource* cs) {
  if (cs == curr_clocksource) {
    __clocksource_select(true);
    if (curr_clocksource == cs) return -EBUSY;
  }
  list_del_init(&cs->list);
  return 0;
}

}  // namespace

int __clocksource_register_scale(clocksource* cs, u32 scale, u32 freq) {
  __clocksource_update_freq_scale(cs, scale, freq);
  MutexGuard g(clocksource_mutex);
  if (listed(cs)) list_del(&cs->list);  // registered again: listed anew by its rating
  clocksource_enqueue(cs);
  if (cs->flags & CS_FLAG_CONTINUOUS) cs->flags |= CS_FLAG_HRES_VALID;
  __clocksource_select(false);
  return 0;
}

int clocksource_unregister(clocksource* cs) {
  MutexGuard g(clocksource_mutex);
  return listed(cs) ? clocksource_unbind(cs) : 0;
}

void clocksource_change_rating(clocksource* cs, int rating) {
  MutexGuard g(clocksource_mutex);
  list_del(&cs->list);
  cs->rating = rating;
  clocksource_enqueue(cs);
  __clocksource_select(false);
}

void clocksource_suspend() {
  list_head* pos;
  for (pos = clocksource_list.prev; pos != &clocksource_list; pos = pos->prev) {
    clocksource* cs = list_entry(pos, clocksource, list);
    if (cs->suspend) cs->suspend(cs);
  }
}

void clocksource_resume() {
  list_head* pos;
  list_for_each(pos, &clocksource_list) {
    clocksource* cs = list_entry(pos, clocksource, list);
    if (cs->resume) cs->resume(cs);
  }
}

void clocksource_mark_unstable(clocksource*) {}
void clocksource_touch_watchdog() {}

int clocksource_done_booting() {
  MutexGuard g(clocksource_mutex);
  curr_clocksource = clocksource_default_clock();
  finished_booting = 1;
  __clocksource_select(false);
  return 0;
}
fs_initcall(clocksource_done_booting);

ssize_t sysfs_get_uname(const char* buf, char* dst, size_t cnt) {
  size_t ret = cnt;
  if (!cnt || cnt >= CS_NAME_LEN) return -EINVAL;
  if (buf[cnt - 1] == '\n') cnt--;
  if (cnt > 0) memcpy(dst, buf, cnt);
  dst[cnt] = '\0';
  return static_cast<ssize_t>(ret);
}

ssize_t current_clocksource_show(char* buf) {
  MutexGuard g(clocksource_mutex);
  return snprintf(buf, kPageSize, "%s\n", curr_clocksource ? curr_clocksource->name : "");
}

ssize_t current_clocksource_store(const char* buf, size_t count) {
  MutexGuard g(clocksource_mutex);
  ssize_t ret = sysfs_get_uname(buf, override_name, count);
  if (ret >= 0) __clocksource_select(false);
  return ret;
}

ssize_t available_clocksource_show(char* buf) {
  MutexGuard g(clocksource_mutex);
  size_t count = 0;
  list_head* pos;
  list_for_each(pos, &clocksource_list) {
    clocksource* cs = list_entry(pos, clocksource, list);
    if (tick_oneshot_mode_active() && !(cs->flags & CS_FLAG_HRES_VALID)) continue;
    count += static_cast<size_t>(scnprintf(buf + count, kPageSize - 1 - count, "%s ", cs->name));
  }
  count += static_cast<size_t>(scnprintf(buf + count, kPageSize - count, "\n"));
  return static_cast<ssize_t>(count);
}

ssize_t unbind_clocksource_store(const char* buf, size_t count) {
  char name[CS_NAME_LEN];
  ssize_t ret = sysfs_get_uname(buf, name, count);
  if (ret < 0) return ret;
  ret = -ENODEV;
  MutexGuard g(clocksource_mutex);
  list_head* pos;
  list_for_each(pos, &clocksource_list) {
    clocksource* cs = list_entry(pos, clocksource, list);
    if (strcmp(cs->name, name) != 0) continue;
    ret = clocksource_unbind(cs);
    break;
  }
  return ret ? ret : static_cast<ssize_t>(count);
}

int boot_override_clocksource(char* str) {
  MutexGuard g(clocksource_mutex);
  if (str) strlcpy(override_name, str, sizeof(override_name));
  return 1;
}

int boot_override_clock(char* str) {
  if (!strcmp(str, "pmtmr")) {
    pr_warn("clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
    char acpi_pm[] = "acpi_pm";
    return boot_override_clocksource(acpi_pm);
  }
  pr_warn("clocksource: clock= boot option is deprecated - use clocksource=xyz\n");
  return boot_override_clocksource(str);
}

}  // namespace krevo
