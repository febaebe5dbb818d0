// The processors' devices: one per present processor, hot-pluggable.
#include <krevo/cpu.h>
#include <krevo/cpumask.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include "asm/bootinfo.h"

namespace krevo {

namespace {
cpu cpu_devices[NR_CPUS];
}  // namespace

int topology_init() {
  for (unsigned int i = 0; i < NR_CPUS; i++) {
    if (!cpu_present(i)) continue;
    cpu* c = &cpu_devices[i];
    c->hotpluggable = 1;
    int ret = register_cpu(c, static_cast<int>(i));
    if (ret) pr_warn("topology_init: register_cpu %d failed (%d)\n", i, ret);
  }
  return 0;
}
subsys_initcall(topology_init);

}  // namespace krevo
