// Load average (interim: nothing is counted yet).
#include <krevo/loadavg.h>

namespace krevo {

void calc_global_load(unsigned long) {}

}  // namespace krevo
