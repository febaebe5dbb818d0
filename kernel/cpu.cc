// Processor masks and the possible-processor count (interim: the masks start empty and
// are set by processor bring-up through set_cpu_possible() and its siblings).
#include <krevo/cpumask.h>

namespace krevo {

unsigned int nr_cpu_ids = NR_CPUS;
cpumask __cpu_possible_mask, __cpu_online_mask, __cpu_present_mask, __cpu_active_mask;

}  // namespace krevo
