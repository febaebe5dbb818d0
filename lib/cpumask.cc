// Out-of-line processor-mask and node-mask operations.
#include <krevo/cpumask.h>
#include <krevo/kernel.h>
#include <krevo/nodemask.h>

namespace krevo {

unsigned int cpumask_next_and(int n, const cpumask* a, const cpumask* b) {
  while ((n = static_cast<int>(cpumask_next(n, a))) < static_cast<int>(nr_cpu_ids))
    if (cpumask_test_cpu(static_cast<unsigned int>(n), b)) break;
  return static_cast<unsigned int>(n);
}

unsigned int cpumask_any_but(const cpumask* mask, unsigned int cpu) {
  int i;
  for_each_cpu(i, mask)
    if (static_cast<unsigned int>(i) != cpu) break;
  return static_cast<unsigned int>(i);
}

// With a single memory node every node's processors are the online ones, so node (also
// NUMA_NO_NODE) does not change the answer.
unsigned int cpumask_local_spread(unsigned int i, int node) {
  unsigned int online = num_online_cpus();
  if (WARN_ON_ONCE(online == 0)) return 0;
  i %= online;
  int cpu;
  for_each_cpu(cpu, cpu_online_mask)
    if (i-- == 0) return static_cast<unsigned int>(cpu);
  BUG();
}

int __next_node_in(int node, const nodemask_t* srcp) {
  int ret = __next_node(node, srcp);
  if (ret == MAX_NUMNODES) ret = __first_node(srcp);
  return ret;
}

}  // namespace krevo
