// The root device, the root settings the boot options fill in, the in-memory first root
// ("rootfs") and the initial RAM disk's place.
#include <krevo/async.h>
#include <krevo/bitops.h>
#include <krevo/ctype.h>
#include <krevo/delay.h>
#include <krevo/device.h>
#include <krevo/do_mounts.h>
#include <krevo/errno.h>
#include <krevo/initrd.h>
#include <krevo/fs_struct.h>
#include <krevo/genhd.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/printk.h>
#include <krevo/ramfs.h>
#include <krevo/root_dev.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/stat.h>
#include <krevo/string.h>
#include <krevo/syscalls.h>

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

// --- Boot options -------------------------------------------------------------------

int root_dev_setup(char* line) {
  strlcpy(saved_root_name, line, sizeof(saved_root_name));
  return 1;
}

int fs_names_setup(char* str) {
  root_fs_names = str;
  return 1;
}

int root_data_setup(char* str) {
  root_mount_data = str;
  return 1;
}

int root_delay_setup(char* str) {
  root_delay = static_cast<int>(simple_strtoul(str, nullptr, 0));
  return 1;
}

int rootwait_setup(char* str) {
  if (*str) return 0;
  root_wait = 1;
  return 1;
}

int readonly(char* str) {
  if (*str) return 0;
  root_mountflags |= MS_RDONLY;
  return 1;
}

int readwrite(char* str) {
  if (*str) return 0;
  root_mountflags &= ~static_cast<int>(MS_RDONLY);
  return 1;
}

int load_ramdisk(char*) { return 1; }

int no_initrd(char*) {
  mount_initrd = 0;
  return 1;
}

// --- Device names -------------------------------------------------------------------

namespace {

struct uuidcmp {
  const char* uuid;
  int len;
};

bool match_part_uuid(hd_struct* part, const void* data) { return match_dev_by_uuid(part, data); }

// "PARTUUID=" followed by uuid_str: the device, or 0.
dev_t devt_from_partuuid(const char* uuid_str) {
  uuidcmp cmp;
  const char* slash = strchr(uuid_str, '/');
  int offset = 0;
  bool clear_root_wait = false;
  if (slash) {
    char c = 0;
    // The one form allowed after the UUID is "PARTNROFF=" and a number.
    if (sscanf(slash + 1, "PARTNROFF=%d%c", &offset, &c) != 1) {
      clear_root_wait = true;
      goto done;
    }
    cmp.len = static_cast<int>(slash - uuid_str);
  } else {
    cmp.len = static_cast<int>(strlen(uuid_str));
  }
  if (!cmp.len) {
    clear_root_wait = true;
    goto done;
  }
  cmp.uuid = uuid_str;
  {
    hd_struct* part = find_partition(match_part_uuid, &cmp);
    if (!part) return 0;
    if (!offset) return part_devt(part);
    hd_struct* other = disk_get_part(part->disk, part->partno + offset);
    return other ? part_devt(other) : 0;
  }
done:
  if (clear_root_wait) {
    pr_err("VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
    if (root_wait) pr_err("Disabling rootwait; root= is invalid.\n");
    root_wait = 0;
  }
  return 0;
}

}  // namespace

bool match_dev_by_uuid(hd_struct* part, const void* data) {
  const auto* cmp = static_cast<const uuidcmp*>(data);
  if (!part->partno || !part->uuid[0]) return false;
  return strncasecmp(cmp->uuid, part->uuid, static_cast<size_t>(cmp->len)) == 0;
}

dev_t name_to_dev_t(const char* name) {
  if (strncmp(name, "PARTUUID=", 9) == 0) return devt_from_partuuid(name + 9);

  if (strncmp(name, "/dev/", 5) != 0) {
    unsigned maj, min, offset;
    char dummy;
    if (sscanf(name, "%u:%u%c", &maj, &min, &dummy) == 2 ||
        sscanf(name, "%u:%u:%u:%c", &maj, &min, &offset, &dummy) == 3) {
      dev_t res = MKDEV(maj, min);
      if (maj != MAJOR(res) || min != MINOR(res)) return 0;
      return res;
    }
    char* p;
    unsigned long v = simple_strtoul(name, &p, 16);
    if (*p) return 0;
    return new_decode_dev(static_cast<u32>(v));
  }

  name += 5;
  if (strcmp(name, "nfs") == 0) return Root_NFS;
  if (strcmp(name, "ram") == 0) return Root_RAM0;
  if (strlen(name) > 31) return 0;

  char s[32];
  strcpy(s, name);
  for (char* p = s; *p; p++)
    if (*p == '/') *p = '!';
  dev_t res = blk_lookup_devt(s, 0);
  if (res) return res;

  // A partition: the name of its disk followed by its number (and a "p" between two digits).
  char* p = s + strlen(s);
  while (p > s && isdigit(p[-1])) p--;
  if (p == s || !*p || *p == '0') return 0;
  int part = static_cast<int>(simple_strtoul(p, nullptr, 10));
  *p = '\0';
  res = blk_lookup_devt(s, part);
  if (res) return res;
  if (p < s + 2 || !isdigit(p[-2]) || p[-1] != 'p') return 0;
  p[-1] = '\0';
  return blk_lookup_devt(s, part);
}

// --- Mounting the root ----------------------------------------------------------------

namespace {

int create_dev(const char* name, dev_t dev) {
  (void)sys_unlink(name);
  return static_cast<int>(sys_mknod(name, S_IFBLK | 0600, new_encode_dev(dev)));
}

// The root's candidate types into page: names separated by zeros, ending in an empty one.
void get_fs_names(char* page) {
  if (root_fs_names) {
    strlcpy(page, root_fs_names, PAGE_SIZE);
    for (char* s = page; *s; s++)
      if (*s == ',') *s = '\0';
  } else {
    int len = get_filesystem_list(page);
    page[len] = '\0';
    char* out = page;
    for (char* line = page; *line; ) {
      char* eol = strchr(line, '\n');
      if (eol) *eol = '\0';
      // Types that need a device: a line of a tab and the name ("nodev" lines need none).
      if (*line == '\t') {
        size_t n = strlen(line + 1);
        memmove(out, line + 1, n + 1);
        out += n + 1;
      }
      if (!eol) break;
      line = eol + 1;
    }
    *out = '\0';
  }
  page[PAGE_SIZE - 1] = page[PAGE_SIZE - 2] = '\0';
}

}  // namespace

int do_mount_root(const char* name, const char* fs, int flags, void* data) {
  long err = sys_mount(const_cast<char*>(name), const_cast<char*>("/root"), const_cast<char*>(fs),
                       static_cast<unsigned long>(flags), data);
  if (err) return static_cast<int>(err);
  (void)sys_chdir("/root");
  path pwd;
  get_fs_pwd(current->fs, &pwd);
  super_block* s = pwd.dentry->d_sb;
  ROOT_DEV = s->s_dev;
  printk(KERN_INFO "VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", s->s_type->name,
         (s->s_flags & MS_RDONLY) ? " readonly" : "", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));
  path_put(&pwd);
  return 0;
}

void mount_block_root(const char* name, int flags) {
  auto* fs_names = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
  if (!fs_names) panic("VFS: Unable to mount root fs on %s", name);
  get_fs_names(fs_names);
  char b[32];
  for (;;) {
    for (char* p = fs_names; *p; p += strlen(p) + 1) {
      int err = do_mount_root(name, p, flags, root_mount_data);
      if (err == 0) {
        kfree(fs_names);
        return;
      }
      if (err == -EACCES || err == -EINVAL) continue;
      // Anything else means the device itself is missing or unusable.
      printk(KERN_DEFAULT "VFS: Cannot open root device \"%s\" or %s: error %d\n", root_device_name,
             __bdevname(ROOT_DEV, b), err);
      printk(KERN_DEFAULT "Please append a correct \"root=\" boot option; here are the available partitions:\n");
      printk_all_partitions();
      panic("VFS: Unable to mount root fs on %s", __bdevname(ROOT_DEV, b));
    }
    if (flags & MS_RDONLY) break;
    flags |= MS_RDONLY;
  }
  printk(KERN_DEFAULT "List of all partitions:\n");
  printk_all_partitions();
  printk(KERN_DEFAULT "No filesystem could mount root, tried: ");
  for (char* p = fs_names; *p; p += strlen(p) + 1) printk(KERN_CONT " %s", p);
  printk(KERN_CONT "\n");
  panic("VFS: Unable to mount root fs on %s", __bdevname(ROOT_DEV, b));
}

void mount_root() {
  if (ROOT_DEV == Root_NFS) {
    // No network root in this system (`nfs_root_data` supplies nothing).
    pr_err("VFS: Unable to mount root fs via NFS, trying floppy.\n");
    ROOT_DEV = Root_FD0;
  }
  int err = create_dev("/dev/root", ROOT_DEV);
  if (err < 0) pr_emerg("Failed to create /dev/root: %d\n", err);
  mount_block_root("/dev/root", root_mountflags);
}

bool initrd_load() {
  if (mount_initrd) {
    (void)create_dev("/dev/ram", Root_RAM0);
    (void)sys_unlink("/initrd.image");
  }
  return false;
}

void prepare_namespace() {
  if (root_delay) {
    printk(KERN_INFO "Waiting %d sec before mounting root device...\n", root_delay);
    msleep(static_cast<unsigned>(root_delay) * 1000);
  }
  wait_for_device_probe();

  bool mounted = false;
  if (saved_root_name[0]) {
    root_device_name = saved_root_name;
    if (!strncmp(root_device_name, "mtd", 3) || !strncmp(root_device_name, "ubi", 3)) {
      mount_block_root(root_device_name, root_mountflags);
      mounted = true;
    } else {
      ROOT_DEV = name_to_dev_t(root_device_name);
      if (strncmp(root_device_name, "/dev/", 5) == 0) root_device_name += 5;
    }
  }
  if (!mounted) {
    if (initrd_load()) goto out;
    if (!ROOT_DEV && root_wait) {
      printk(KERN_INFO "Waiting for root device %s...\n", saved_root_name);
      while (driver_probe_done() != 0 || (ROOT_DEV = name_to_dev_t(saved_root_name)) == 0) msleep(5);
      async_synchronize_full();
    }
    mount_root();
  }
out:
  (void)devtmpfs_mount("dev");
  (void)sys_mount(const_cast<char*>("."), const_cast<char*>("/"), nullptr, MS_MOVE, nullptr);
  (void)sys_chroot(".");
}

}  // namespace krevo
