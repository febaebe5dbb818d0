// Processor and memory sets (interim: one set allowing every node; nothing changes it).
#pragma once
#include <krevo/types.h>

namespace krevo {

struct zone;

inline bool cpusets_enabled() { return false; }
inline bool __cpuset_zone_allowed(zone*, gfp_t) { return true; }
inline bool cpuset_zone_allowed(zone*, gfp_t) { return true; }
inline unsigned read_mems_allowed_begin() { return 0; }
inline bool read_mems_allowed_retry(unsigned) { return false; }
inline void cpuset_memory_pressure_bump() {}
inline void cpuset_init_current_mems_allowed() {}
inline bool cpuset_current_mems_allowed_has_node(int) { return true; }

}  // namespace krevo
