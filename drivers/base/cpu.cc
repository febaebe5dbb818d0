// Processor devices (interim: registration is recorded per processor; there is no
// device tree of the driver model to join).
#include <krevo/cpu.h>
#include <krevo/cpumask.h>
#include <krevo/errno.h>

namespace krevo {

namespace {
cpu* registered[NR_CPUS];
}  // namespace

int register_cpu(cpu* c, int num) {
  if (num < 0 || static_cast<unsigned>(num) >= NR_CPUS) return -EINVAL;
  if (registered[num]) return -EEXIST;
  registered[num] = c;
  return 0;
}

device* get_cpu_device(unsigned int num) {
  return num < NR_CPUS && registered[num] ? &registered[num]->dev : nullptr;
}

}  // namespace krevo
