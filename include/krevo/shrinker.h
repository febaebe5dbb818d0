// Shrinkers: caches that can give memory back register a pair of operations that page
// reclaim calls under memory pressure, a count of what could be freed and a scan that
// frees up to a given number of objects.
#pragma once
#include <krevo/gfp.h>
#include <krevo/list.h>
#include <krevo/types.h>

namespace krevo {

struct mem_cgroup;

// What one call of a shrinker's operations is asked to do.
struct shrink_control {
  gfp_t gfp_mask;
  unsigned long nr_to_scan;  // objects to look at; the scan lowers it as it goes
  int nid;                   // the memory node
  mem_cgroup* memcg;         // the memory group, or null for all
};

// The scan's answer when it cannot make progress now.
constexpr unsigned long SHRINK_STOP = ~0ul;
constexpr int DEFAULT_SEEKS = 2;
constexpr unsigned SHRINKER_NUMA_AWARE = 1, SHRINKER_MEMCG_AWARE = 2;

struct shrinker {
  unsigned long (*count_objects)(shrinker* s, shrink_control* sc);
  unsigned long (*scan_objects)(shrinker* s, shrink_control* sc);
  int seeks;           // cost of re-creating an object (DEFAULT_SEEKS)
  long batch;          // objects per scan call (0: the default of 128)
  unsigned long flags;  // SHRINKER_*
  list_head list;       // on the registered shrinkers
  long nr_deferred;     // work left over from earlier passes
};

// 0, or -ENOMEM.
[[nodiscard]] int register_shrinker(shrinker* s);
void unregister_shrinker(shrinker* s);
// Whether the shrinker is registered (for tests and the reclaim code's own checks).
bool shrinker_registered(const shrinker* s);

}  // namespace krevo
