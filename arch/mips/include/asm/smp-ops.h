// The platform's SMP operations: the table a board registers and start-up calls through.
#pragma once
#include <krevo/cpumask.h>

namespace krevo {

struct task_struct;

struct plat_smp_ops {
  void (*send_ipi_single)(int cpu, unsigned int action);
  void (*send_ipi_mask)(const cpumask* mask, unsigned int action);
  void (*init_secondary)();
  void (*smp_finish)();
  int (*boot_secondary)(int cpu, task_struct* idle);
  void (*smp_setup)();
  void (*prepare_cpus)(unsigned int max_cpus);
  int (*cpu_disable)();
  void (*cpu_die)(unsigned int cpu);
};

extern const plat_smp_ops* mp_ops;
// Sets mp_ops (warning when one was set already).
void register_smp_ops(const plat_smp_ops* ops);
// The registered table's set-up, at architecture set-up time.
inline void plat_smp_setup() {
  if (mp_ops && mp_ops->smp_setup) mp_ops->smp_setup();
}

// The BMIPS tables and the exception-base hook of their secondary threads.
extern const plat_smp_ops bmips43xx_smp_ops;
extern const plat_smp_ops bmips5000_smp_ops;
void bmips_ebase_setup();

}  // namespace krevo
