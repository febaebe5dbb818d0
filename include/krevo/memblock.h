// Early memory regions: which physical ranges are RAM (on which node) and which are
// reserved, kept in two region arrays during start-up.
#pragma once
#include <krevo/types.h>

namespace krevo {

// Static capacity of each array.
constexpr unsigned long INIT_MEMBLOCK_REGIONS = 128;

struct memblock_region {
  phys_addr_t base;
  phys_addr_t size;
  unsigned long flags;
  int nid;
};
static_assert(sizeof(memblock_region) == 16);

struct memblock_type {
  unsigned long cnt;  // regions in use
  unsigned long max;  // capacity
  phys_addr_t total_size;
  memblock_region* regions;
  const char* name;  // "memory" or "reserved"
};

struct memblock_t {
  bool bottom_up;
  phys_addr_t current_limit;
  memblock_type memory;
  memblock_type reserved;
};

extern memblock_t memblock;

// Changing the arrays: 0 or -ENOMEM.
[[nodiscard]] int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid);
[[nodiscard]] int memblock_reserve(phys_addr_t base, phys_addr_t size);

}  // namespace krevo
