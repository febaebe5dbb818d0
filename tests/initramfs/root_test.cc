// Root device naming over a small disk table, and the mounting of a named root: a UBI
// volume by name, the read-only retry of a type list that refuses every mount.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "irf_board.h"
#include "kernel_memory.h"
#include "log_capture.h"
#include "host_errno_off.h"
#include <krevo/do_mounts.h>
#include <krevo/fs_struct.h>
#include <krevo/genhd.h>
#include <krevo/mount.h>
#include <krevo/ramfs.h>
#include <krevo/root_dev.h>
#include <krevo/sched.h>
#include <krevo/syscalls.h>

namespace {

using krevo::MKDEV;

// The root settings as start-up leaves them before the options (read-write, silent).
void reset_root_settings() {
  krevo::saved_root_name[0] = '\0';
  krevo::root_device_name = nullptr;
  krevo::root_fs_names = nullptr;
  krevo::root_mount_data = nullptr;
  krevo::root_delay = 0;
  krevo::root_wait = 0;
  krevo::mount_initrd = 1;
  krevo::ROOT_DEV = 0;
  krevo::root_mountflags = static_cast<int>(krevo::MS_SILENT);
}

krevo::gendisk* disk(const char* name, int major, int first_minor, int minors,
                     std::initializer_list<std::pair<int, const char*>> parts) {
  auto* d = static_cast<krevo::gendisk*>(krevo_test::arena_alloc(sizeof(krevo::gendisk)));
  std::memset(d, 0, sizeof *d);
  std::strcpy(d->disk_name, name);
  d->major = major;
  d->first_minor = first_minor;
  d->minors = minors;
  EXPECT_EQ(krevo::add_disk(d), 0);
  for (auto [no, uuid] : parts) {
    d->part[no].present = true;
    std::strcpy(d->part[no].uuid, uuid);
  }
  return d;
}

KERNEL_TEST(RootDevice, NameToDevT) {
  reset_root_settings();
  krevo::gendisk* sda = disk("sda", 8, 0, 16, {{1, "abcd0001-01"}, {2, "abcd0001-02"}});
  krevo::gendisk* mmc = disk("mmcblk0", 179, 0, 8, {{1, ""}, {2, "0FED-02"}});
  krevo::gendisk* cciss = disk("cciss!c0d0", 104, 0, 16, {});
  // A disk with one minor: its partitions are found through its partition table.
  krevo::gendisk* ext = disk("xd", 259, 0, 1, {{3, "77770003"}});
  struct Case {
    const char* name;
    krevo::dev_t want;
  } cases[] = {
      {"/dev/sda", MKDEV(8, 0)},
      {"/dev/sda1", MKDEV(8, 1)},
      {"/dev/sda15", MKDEV(8, 15)},
      {"/dev/sda0", 0},
      {"/dev/sda01", 0},
      {"/dev/mmcblk0p2", MKDEV(179, 2)},
      {"/dev/mmcblk0p", 0},
      {"/dev/cciss/c0d0", MKDEV(104, 0)},
      {"/dev/xd3", MKDEV(259, 3)},
      {"/dev/xd4", 0},
      {"/dev/nosuch1", 0},
      {"/dev/1", 0},
      {"/dev/abcdefghijklmnopqrstuvwxyz012345", 0},
      {"/dev/nfs", MKDEV(0, 255)},
      {"/dev/ram", MKDEV(1, 0)},
      {"8:1", MKDEV(8, 1)},
      {"8:1:5", MKDEV(8, 1)},
      {"4095:1048575", MKDEV(4095, 1048575)},
      {"4096:0", 0},
      {"8:1048576", 0},
      {"801", MKDEV(8, 1)},
      {"12300845", MKDEV(8, 0x12345)},
      {"801x", 0},
      {"PARTUUID=ABCD0001-02", MKDEV(8, 2)},
      {"PARTUUID=abcd0001-01/PARTNROFF=1", MKDEV(8, 2)},
      {"PARTUUID=abcd0001-02/PARTNROFF=1", 0},
      {"PARTUUID=0fed", MKDEV(179, 2)},
      {"PARTUUID=1234", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(krevo::name_to_dev_t(c.name), c.want) << c.name;

  // Malformed: logged, and a wait for the device switched off.
  LogCapture log;
  krevo::root_wait = 1;
  EXPECT_EQ(krevo::name_to_dev_t("PARTUUID=ABCD/XYZ"), 0u);
  EXPECT_EQ(krevo::root_wait, 0);
  EXPECT_EQ(krevo::name_to_dev_t("PARTUUID=/PARTNROFF=1"), 0u);
  EXPECT_EQ(log.text(),
            "VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%d]\n"
            "Disabling rootwait; root= is invalid.\n"
            "VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%d]\n");
  for (krevo::gendisk* d : {sda, mmc, cciss, ext}) krevo::del_gendisk(d);
}

// Test types: "ubifs" mounts (a RAM tree), recording the source and flags; "refuser"
// refuses every mount with -EINVAL, logging its flags.
std::string g_source;
int g_flags;

krevo::dentry* ubifs_mount(krevo::fs_type* t, int flags, const char* dev, void* data) {
  g_source = dev;
  g_flags = flags;
  return krevo::mount_nodev(t, flags, data, krevo::ramfs_fill_super);
}
krevo::dentry* refuser_mount(krevo::fs_type*, int flags, const char*, void*) {
  krevo::printk("refuser: flags %x\n", flags);
  return krevo::ERR_PTR<krevo::dentry>(-krevo::EINVAL);
}
krevo::fs_type ubifs_type = {.name = "ubifs", .fs_flags = krevo::FS_REQUIRES_DEV, .mount = ubifs_mount,
                             .kill_sb = krevo::kill_litter_super};
krevo::fs_type refuser_type = {.name = "refuser", .fs_flags = krevo::FS_REQUIRES_DEV, .mount = refuser_mount,
                               .kill_sb = krevo::kill_litter_super};

class RootBoard : public irf::RootfsBoard {
 public:
  RootBoard() {
    env().run([] {
      static bool registered;
      if (!registered) {
        ASSERT_EQ(krevo::register_filesystem(&ubifs_type), 0);
        ASSERT_EQ(krevo::register_filesystem(&refuser_type), 0);
        registered = true;
      }
      reset_root_settings();
      ASSERT_EQ(krevo::sys_mkdir("/root", 0700), 0);
      ASSERT_EQ(krevo::sys_mkdir("/dev", 0755), 0);
    });
  }
  ~RootBoard() {
    env().run([] { ubifs_type.fs_supers.first = nullptr; });
  }
};

KERNEL_TEST_ON(RootBoard, RootMount, UbiVolumeMountedByName) {
  std::strcpy(krevo::saved_root_name, "ubi0:rootfs");
  char types[] = "ubifs";
  krevo::root_fs_names = types;
  LogCapture log;
  krevo::prepare_namespace();
  EXPECT_EQ(g_source, "ubi0:rootfs");
  // Read-write unless "ro" was given (start-up clears the read-only bit before options).
  EXPECT_EQ(g_flags & krevo::MS_RDONLY, 0);
  krevo::super_block* sb = current->fs->root.dentry->d_sb;
  EXPECT_STREQ(sb->s_type->name, "ubifs");
  EXPECT_EQ(krevo::ROOT_DEV, sb->s_dev);
  char want[96];
  std::snprintf(want, sizeof want, "VFS: Mounted root (ubifs filesystem) on device %u:%u.\n",
                krevo::MAJOR(sb->s_dev), krevo::MINOR(sb->s_dev));
  EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
}

TEST(RootMount, EveryTypeRefusingIsRetriedReadOnly) {
  EXPECT_EXIT(
      {
        RootBoard board;
        board.env().exit_on_kernel_stop();
        board.env().run([] {
          kernel_log_to_stderr();
          std::strcpy(krevo::saved_root_name, "8:1");
          char types[] = "refuser";
          krevo::root_fs_names = types;
          krevo::prepare_namespace();
        });
        std::exit(50);
      },
      ::testing::ExitedWithCode(1),
      "refuser: flags 8000\nrefuser: flags 8001\nList of all partitions:\n"
      "No filesystem could mount root, tried:  refuser\n"
      "(.|\n)*VFS: Unable to mount root fs on unknown-block\\(8,1\\)");
}

}  // namespace
