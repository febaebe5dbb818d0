// Block-device files (interim: there is no block-device file system yet: opening a
// device inode fails with -ENXIO, and no inode is bound to a device).
#include <krevo/errno.h>
#include <krevo/fs.h>

namespace krevo {

namespace {
int blkdev_open(inode*, filp*) { return -ENXIO; }
}  // namespace

const file_operations def_blk_fops = {.open = blkdev_open};

void bd_forget(inode* ino) { ino->i_bdev = nullptr; }

}  // namespace krevo
