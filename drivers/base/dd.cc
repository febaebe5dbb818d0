// Driver probing (interim: nothing probes in the background, so there is never a probe to
// wait for).
#include <krevo/device.h>

namespace krevo {

int driver_probe_done() { return 0; }

void wait_for_device_probe() {}

}  // namespace krevo
