// The scheduler clock (interim: the monotonic clock, that is the processor's Count
// extended past its wrap; the clock-source code replaces it).
#include <krevo/ktime.h>
#include <krevo/sched_clock.h>

namespace krevo {

u64 sched_clock() { return static_cast<u64>(ktime_get()); }

}  // namespace krevo
