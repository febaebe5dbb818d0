// The description a board attaches to an SPI flash device.
#pragma once
#include <krevo/mtd/partitions.h>
#include <krevo/types.h>

namespace krevo {

struct flash_platform_data {
  char* name;
  mtd_partition* parts;
  unsigned nr_parts;
  char* type;
};
static_assert(sizeof(flash_platform_data) == 16);
static_assert(offsetof(flash_platform_data, parts) == 4 &&
              offsetof(flash_platform_data, nr_parts) == 8);

}  // namespace krevo
