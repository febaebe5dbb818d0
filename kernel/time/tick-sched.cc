// The tick's clock-change notice (interim: no tick core reacts to a new clock source).
#include <krevo/tick.h>

namespace krevo {

void tick_clock_notify() {}

}  // namespace krevo
