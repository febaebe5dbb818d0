// The root device and the root mount flags that start-up fills in before the root
// file system is mounted.
#pragma once
#include <krevo/fs.h>
#include <krevo/stat.h>

namespace krevo {

constexpr u32 Root_RAM0 = MKDEV(1, 0);
constexpr u32 Root_SDA1 = MKDEV(8, 1);

// The network root, the first RAM disk and the first floppy.
constexpr u32 Root_NFS = MKDEV(0, 255), Root_FD0 = MKDEV(2, 0);

// The root device (0 until named), and the flags the root is mounted with.
extern u32 ROOT_DEV;
extern int root_mountflags;

}  // namespace krevo
