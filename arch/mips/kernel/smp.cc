// Processor topology (interim: the two hardware threads of the one core are each
// other's thread and core siblings).
#include "asm/smp.h"

namespace krevo {

cpumask_t cpu_sibling_map[NR_CPUS] = {{{3}}, {{3}}};
cpumask_t cpu_core_map[NR_CPUS] = {{{3}}, {{3}}};
cpumask_t cpu_foreign_map[NR_CPUS] = {};

}  // namespace krevo
