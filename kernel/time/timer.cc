// Kernel timers (interim: armed timers are kept on one list; nothing expires them until
// the tick handler exists).
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/smp.h>
#include <krevo/spinlock.h>
#include <krevo/timer.h>

namespace krevo {

namespace {

DEFINE_SPINLOCK(timer_lock);
timer_list* pending_timers;

void link(timer_list* t) {
  t->next = pending_timers;
  if (pending_timers) pending_timers->pprev = &t->next;
  pending_timers = t;
  t->pprev = &pending_timers;
}

bool unlink(timer_list* t) {
  if (!t->pprev) return false;
  *t->pprev = t->next;
  if (t->next) t->next->pprev = t->pprev;
  t->next = nullptr;
  t->pprev = nullptr;
  return true;
}

}  // namespace

void init_timer(timer_list* timer) {
  timer->next = nullptr;
  timer->pprev = nullptr;
  timer->flags = 0;
}

void setup_timer(timer_list* timer, void (*function)(unsigned long), unsigned long data) {
  init_timer(timer);
  timer->function = function;
  timer->data = data;
}

void add_timer(timer_list* timer) {
  BUG_ON(timer_pending(timer));
  SpinLockIrqSave g(timer_lock);
  link(timer);
}

int mod_timer(timer_list* timer, unsigned long expires) {
  SpinLockIrqSave g(timer_lock);
  bool was = unlink(timer);
  timer->expires = expires;
  link(timer);
  return was;
}

int del_timer(timer_list* timer) {
  SpinLockIrqSave g(timer_lock);
  return unlink(timer);
}

unsigned long __round_jiffies(unsigned long j, unsigned cpu) {
  unsigned long original = j;
  j += 3 * cpu;
  unsigned long rem = j % HZ;
  if (rem < HZ / 4) j -= rem;
  else j = j - rem + HZ;
  j -= 3 * cpu;
  return time_after(j, jiffies) ? j : original;
}

unsigned long __round_jiffies_relative(unsigned long delta, unsigned cpu) {
  unsigned long now = jiffies;
  return __round_jiffies(delta + now, cpu) - now;
}

unsigned long round_jiffies(unsigned long j) { return __round_jiffies(j, smp_processor_id()); }

unsigned long round_jiffies_relative(unsigned long delta) {
  return __round_jiffies_relative(delta, smp_processor_id());
}

}  // namespace krevo
