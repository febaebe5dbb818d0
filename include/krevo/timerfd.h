// Timer descriptors: "[timerfd]" files counting a timer's expirations.
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>

namespace krevo {

struct itimerspec;

constexpr unsigned TFD_NONBLOCK = 0x80;
constexpr unsigned TFD_CLOEXEC = 0x80000;
constexpr int TFD_TIMER_ABSTIME = 1;
constexpr int TFD_TIMER_CANCEL_ON_SET = 2;

// The wall clock was set: cancel the descriptors that asked for it.
void timerfd_clock_was_set();

long sys_timerfd_create(int clockid, int flags);
long sys_timerfd_settime(int ufd, int flags, const itimerspec __user* utmr, itimerspec __user* otmr);
long sys_timerfd_gettime(int ufd, itimerspec __user* otmr);

}  // namespace krevo
