// Kernel timers (interim: armed timers are kept on one list; nothing expires them until
// the tick handler exists).
#include <krevo/kernel.h>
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

}  // namespace krevo
