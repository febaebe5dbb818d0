// Character devices (interim: no device numbers are registered, so opening a device
// inode fails with -ENXIO, and no inode is bound to a device).
#include <krevo/errno.h>
#include <krevo/fs.h>

namespace krevo {

namespace {
int chrdev_open(inode*, filp*) { return -ENXIO; }
}  // namespace

const file_operations def_chr_fops = {.llseek = noop_llseek, .open = chrdev_open};

void cd_forget(inode* ino) { ino->i_cdev = nullptr; }

void cdev_put(cdev*) {}

}  // namespace krevo
