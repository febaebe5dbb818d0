// The debug file system: directories and files that show kernel internals.
#pragma once

namespace krevo {

struct dentry;

// A directory below parent (null: the root); null when it cannot be made.
dentry* debugfs_create_dir(const char* name, dentry* parent);

}  // namespace krevo
