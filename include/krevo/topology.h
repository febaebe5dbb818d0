// Processor topology as the generic kernel sees it.
#pragma once
#include <krevo/cpumask.h>
#include "asm/smp.h"

namespace krevo {

inline const cpumask* topology_sibling_cpumask(unsigned cpu) { return &cpu_sibling_map[cpu]; }
inline const cpumask* topology_core_cpumask(unsigned cpu) { return &cpu_core_map[cpu]; }

}  // namespace krevo
