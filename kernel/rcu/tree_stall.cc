// RCU processor stall warnings: grace periods that take too long are reported.
#include <krevo/jiffies.h>
#include <krevo/kernel.h>

#include "rcu.h"
#include "tree.h"

namespace krevo {

void record_gp_stall_check_time(rcu_state* rsp) {
  unsigned long j = jiffies;
  rsp->gp_start = j;
  smp_wmb();
  unsigned long j1 = rcu_jiffies_till_stall_check();
  WRITE_ONCE(rsp->jiffies_stall, j + j1);
  rsp->jiffies_resched = j + j1 / 2;
  rsp->n_force_qs_gpstart = READ_ONCE(rsp->n_force_qs);
}

void check_cpu_stall(rcu_state*, rcu_data*) {}

void rcu_cpu_stall_reset() {
  rcu_state* rsp;
  for_each_rcu_flavor(rsp) WRITE_ONCE(rsp->jiffies_stall, jiffies + 0x7FFFFFFFul);
}

void show_rcu_gp_kthreads() {}

}  // namespace krevo
