// The tick layer's internal interfaces, shared by the clock events and the tick files.
#pragma once
#include <krevo/clockchips.h>
#include <krevo/tick.h>

namespace krevo {

void tick_check_new_device(clock_event_device* dev);
bool tick_check_replacement(clock_event_device* curdev, clock_event_device* newdev);
void tick_install_replacement(clock_event_device* dev);
void tick_setup_periodic(clock_event_device* dev, int broadcast);
void tick_setup_oneshot(clock_event_device* newdev, void (*handler)(clock_event_device*), ktime_t nextevt);
void tick_handle_periodic(clock_event_device* dev);
int tick_switch_to_oneshot(void (*handler)(clock_event_device*));
void tick_resume_oneshot();
void tick_shutdown(unsigned cpu);
hrtimer_restart tick_sched_timer(hrtimer* timer);
// Whether the interrupted context of this CPU's current interrupt was user mode.
int tick_user_mode();

}  // namespace krevo
