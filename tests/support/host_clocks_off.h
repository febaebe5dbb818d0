// The host's clock-id macros would hide the kernel's names of the same clocks.
#pragma once
#include <ctime>
#undef CLOCK_REALTIME
#undef CLOCK_MONOTONIC
#undef CLOCK_BOOTTIME
#undef CLOCK_TAI
