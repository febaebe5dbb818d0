// Flash partition tables as boards hand them to the flash drivers.
#pragma once
#include <krevo/types.h>

namespace krevo {

// One partition: size 0 on the last one means up to the end of the device.
struct mtd_partition {
  const char* name;
  alignas(8) u64 size;
  alignas(8) u64 offset;
  u32 mask_flags;
};
static_assert(sizeof(mtd_partition) == 32);
static_assert(offsetof(mtd_partition, size) == 8 && offsetof(mtd_partition, offset) == 16 &&
              offsetof(mtd_partition, mask_flags) == 24);

}  // namespace krevo
