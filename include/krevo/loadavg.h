// The scheduler's load average, folded every tick.
#pragma once

namespace krevo {

void calc_global_load(unsigned long ticks);

}  // namespace krevo
