// The root device, the root settings the boot options fill in, the in-memory first root
// ("rootfs") and the initial RAM disk's place.
#include <krevo/bitops.h>
#include <krevo/do_mounts.h>
#include <krevo/errno.h>
#include <krevo/initrd.h>
#include <krevo/kernel.h>
#include <krevo/ramfs.h>
#include <krevo/root_dev.h>
#include <krevo/string.h>

namespace krevo {

u32 ROOT_DEV;
int root_mountflags = MS_RDONLY | MS_SILENT;

unsigned long initrd_start, initrd_end;
int initrd_below_start_ok;

char saved_root_name[64];
const char* root_device_name;
char* root_fs_names;
char* root_mount_data;
int root_delay;
int root_wait;
int mount_initrd = 1;
bool is_tmpfs;
unsigned long rootfs_mount_once;

namespace {

dentry* rootfs_mount(fs_type* type, int flags, const char*, void* data) {
  if (test_and_set_bit(0, &rootfs_mount_once)) return ERR_PTR<dentry>(-ENODEV);
  // The shared-memory type fills its instances as the RAM type does until it has its own.
  return mount_nodev(type, flags, data, ramfs_fill_super);
}

}  // namespace

fs_type rootfs_fs_type = {.name = "rootfs", .fs_flags = 0, .mount = rootfs_mount, .kill_sb = kill_litter_super};

int init_rootfs() {
  int err = register_filesystem(&rootfs_fs_type);
  if (err) return err;
  if (!saved_root_name[0] && (!root_fs_names || strstr(root_fs_names, "tmpfs"))) {
    err = shmem_init();
    is_tmpfs = true;
  } else {
    err = init_ramfs_fs();
  }
  if (err) (void)unregister_filesystem(&rootfs_fs_type);
  return err;
}

}  // namespace krevo
