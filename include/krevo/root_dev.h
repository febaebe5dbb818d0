// The root device and the root mount flags that start-up fills in before the root
// file system is mounted.
#pragma once
#include <krevo/types.h>

namespace krevo {

// Device numbers: the major in the upper 12 bits, the minor in the lower 20.
constexpr u32 MINORBITS = 20;
constexpr u32 MKDEV(u32 major, u32 minor) { return major << MINORBITS | minor; }

constexpr u32 Root_RAM0 = MKDEV(1, 0);
constexpr u32 Root_SDA1 = MKDEV(8, 1);

constexpr int MS_RDONLY = 1, MS_SILENT = 0x8000;

// The root device (0 until named), and the flags the root is mounted with.
extern u32 ROOT_DEV;
extern int root_mountflags;

}  // namespace krevo
