// ramfs: a file system whose files live only in the page cache (type "ramfs"); its fill
// routine also makes the first root ("rootfs").
#pragma once
#include <krevo/fs.h>

namespace krevo {

// Registers "ramfs", once: later calls return 0 without registering again.
int init_ramfs_fs();
// Fills a fresh instance from its option text ("mode=%o" sets the root's permission,
// default 0755; other options are ignored): 0, -ENOMEM or -EINVAL.
int ramfs_fill_super(super_block* sb, void* data, int silent);
// A new inode of the mode (and device number, for nodes) on the instance, owned after the
// caller and the parent directory (none for the root); null without memory.
struct inode* ramfs_get_inode(super_block* sb, const struct inode* dir, umode_t mode, dev_t dev);

}  // namespace krevo
