// The first root file system and the mounting of the real root.
#pragma once
#include <krevo/fs.h>
#include <krevo/types.h>

namespace krevo {

// The root settings the boot options fill in.
extern char saved_root_name[64];      // "root="
extern const char* root_device_name;  // the name in messages (without "/dev/")
extern char* root_fs_names;           // "rootfstype=": types separated by commas
extern char* root_mount_data;         // "rootflags="
extern int root_delay;                // "rootdelay=" (seconds)
extern int root_wait;                 // "rootwait"
extern int mount_initrd;              // cleared by "noinitrd"
extern bool is_tmpfs;                 // the in-memory root is the shared-memory type

// The in-memory root's type "rootfs"; it mounts once (rootfs_mount_once holds the bit),
// later mounts fail with -ENODEV.
extern fs_type rootfs_fs_type;
extern unsigned long rootfs_mount_once;
// Registers "rootfs" and the type behind it: 0 or an error.
int init_rootfs();

// The handlers of "root=", "rootfstype=", "rootflags=", "rootdelay=", "rootwait", "ro",
// "rw", "load_ramdisk=" (accepted, no effect) and "noinitrd".
int root_dev_setup(char* line);
int fs_names_setup(char* str);
int root_data_setup(char* str);
int root_delay_setup(char* str);
int rootwait_setup(char* str);
int readonly(char* str);
int readwrite(char* str);
int load_ramdisk(char* str);
int no_initrd(char* str);

struct hd_struct;
// Whether the partition's UUID begins with the wanted text (a {text, length} record),
// letter case aside.
bool match_dev_by_uuid(hd_struct* part, const void* data);

// The device number a name gives: "PARTUUID=uuid[/PARTNROFF=n]", "major:minor",
// "major:minor:n", a hexadecimal exchange-form number, or "/dev/" and a disk or
// partition name; 0 when it names none.
dev_t name_to_dev_t(const char* name);

// Mounts the real root and makes it process 1's root.
void prepare_namespace();
void mount_root();
void mount_block_root(const char* name, int flags);
int do_mount_root(const char* name, const char* fs, int flags, void* data);
bool initrd_load();

// The shared-memory file system's set-up.
int shmem_init();

}  // namespace krevo
