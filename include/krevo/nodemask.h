// Memory-node masks. This build has one memory node: a node mask is one bit wide, and
// the value MAX_NUMNODES (1) stands for no node.
#pragma once
#include <krevo/bitmap.h>

namespace krevo {

constexpr int MAX_NUMNODES = 1;
constexpr int NUMA_NO_NODE = -1;

struct nodemask_t {
  unsigned long bits[BITS_TO_LONGS(MAX_NUMNODES)];
};

inline int __first_node(const nodemask_t* m) {
  return static_cast<int>(find_first_bit(m->bits, MAX_NUMNODES));
}
inline int __next_node(int n, const nodemask_t* m) {
  return static_cast<int>(find_next_bit(m->bits, MAX_NUMNODES, static_cast<unsigned long>(n + 1)));
}
// The next node after node set in mask, wrapping to the first; MAX_NUMNODES when empty.
int __next_node_in(int node, const nodemask_t* srcp);

}  // namespace krevo
