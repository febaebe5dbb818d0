// The RAM file system: an in-memory tree with no backing store.
#pragma once
#include <krevo/fs.h>

namespace krevo {

// Registers the "ramfs" type (once): 0 or an error.
int init_ramfs_fs();
// Fills a new instance: its root directory (mode 0755).
int ramfs_fill_super(super_block* sb, void* data, int silent);
// A regular file's contents ([0, i_size)), or null while it has none.
const char* ramfs_file_data(struct inode* ino);

}  // namespace krevo
