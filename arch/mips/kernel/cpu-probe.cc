// CPU descriptors (interim: the array; the probe that fills it is still to come).
#include "asm/cpu-info.h"

namespace krevo {

cpu_data_entry cpu_data[NR_CPUS];

}  // namespace krevo
