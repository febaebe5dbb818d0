// Processor devices: one record per present processor, registered with the driver model.
#pragma once
#include <krevo/device.h>

namespace krevo {

struct cpu {
  int node_id;
  int hotpluggable;
  device dev;
};

// Registers the device of processor num: 0 or a negative error.
int register_cpu(cpu* c, int num);
// The registered device of a processor, or null.
device* get_cpu_device(unsigned int num);

}  // namespace krevo
