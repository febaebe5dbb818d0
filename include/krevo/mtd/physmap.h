// The NOR mapping driver's ("physmap-flash") platform data.
#pragma once
#include <krevo/mtd/partitions.h>
#include <krevo/types.h>

namespace krevo {

struct platform_device;

struct physmap_flash_data {
  u32 width;  // bank width in bytes
  int (*init)(platform_device*);
  void (*exit)(platform_device*);
  void (*set_vpp)(platform_device*, int);
  u32 nr_parts;
  u32 pfow_base;
  char* probe_type;
  mtd_partition* parts;
  const char* const* part_probe_types;
};
static_assert(sizeof(physmap_flash_data) == 36);
static_assert(offsetof(physmap_flash_data, nr_parts) == 16 &&
              offsetof(physmap_flash_data, parts) == 28);

}  // namespace krevo
