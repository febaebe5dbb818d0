// The debug file system: directories and files that show kernel internals.
#pragma once
#include <krevo/types.h>

namespace krevo {

struct dentry;

// The routines of a simple attribute file: the value's reader and writer (null: not
// supported; each 0 or a negative error) and the format of its text (one u64).
struct simple_attr_ops {
  int (*get)(void* data, u64* val);
  int (*set)(void* data, u64 val);
  const char* fmt;
};

// A directory below parent (null: the root); null when it cannot be made.
dentry* debugfs_create_dir(const char* name, dentry* parent);
// A file below parent showing the 32-bit value, writable when mode allows it; null when
// it cannot be made.
dentry* debugfs_create_u32(const char* name, u16 mode, dentry* parent, u32* value);
// A simple attribute file below parent whose value ops reads from (and writes to) data;
// null when it cannot be made.
dentry* debugfs_create_file(const char* name, u16 mode, dentry* parent, void* data,
                            const simple_attr_ops* ops);
// The entry named name directly below parent (null: the root), or null.
dentry* debugfs_lookup(const char* name, dentry* parent);
// Reads a simple attribute file: its text into buf (NUL-terminated, at most size bytes),
// the text's length, or a negative error (-EPERM for a file that cannot be read).
int debugfs_attr_read(dentry* file, char* buf, size_t size);

}  // namespace krevo
