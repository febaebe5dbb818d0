// Clock-was-set notices (interim: no high-resolution timers exist to re-program).
#include <krevo/hrtimer.h>

namespace krevo {

void clock_was_set() {}
void clock_was_set_delayed() {}

}  // namespace krevo
