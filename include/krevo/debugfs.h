// The debug file system: directories and files that show kernel internals.
#pragma once
#include <krevo/types.h>

namespace krevo {

struct dentry;

// A directory below parent (null: the root); null when it cannot be made.
dentry* debugfs_create_dir(const char* name, dentry* parent);
// A file below parent showing the 32-bit value, writable when mode allows it; null when
// it cannot be made.
dentry* debugfs_create_u32(const char* name, u16 mode, dentry* parent, u32* value);

}  // namespace krevo
