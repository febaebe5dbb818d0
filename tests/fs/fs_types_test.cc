// File-system types and pins: registration and the name rules, the module request for
// an unknown name, the listing texts, sysfs(2) on user memory, and killing pins once,
// in order and against a second killer on the other processor.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include "user_pages.h"
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/fs_pin.h>
#include <krevo/kernel.h>
#include <krevo/kmod.h>
#include <krevo/mount.h>
#include <krevo/rcupdate.h>
#include <krevo/seq_file.h>
#include <krevo/slab.h>
#include <krevo/syscalls.h>
#include "seq_text.h"

namespace {

using namespace krevo;
using fs_test::FsBoard;
using krevo_test::Page;
using krevo_test::UserPages;

fs_type ext4_type = {.name = "ext4", .fs_flags = FS_REQUIRES_DEV};
fs_type fuse_type = {.name = "fuse", .fs_flags = FS_HAS_SUBTYPE};
fs_type sysfs_type = {.name = "sysfs", .fs_flags = FS_USERNS_MOUNT};
fs_type late_type = {.name = "late", .fs_flags = 0};

// /proc/filesystems as a reader sees it.
void* one_start(seq_file*, loff_t* pos) { return *pos ? nullptr : reinterpret_cast<void*>(1); }
void* one_next(seq_file*, void*, loff_t* pos) {
  ++*pos;
  return nullptr;
}
void one_stop(seq_file*, void*) {}
const seq_operations filesystems_ops = {one_start, one_stop, one_next, filesystems_proc_show};

std::string proc_filesystems() { return krevo_test::read_seq_file(&filesystems_ops); }

// The module loader's stand-in: records the names asked for; "fs-late" registers "late".
std::vector<std::string> g_requests;
int loader(const char* name) {
  g_requests.push_back(name);
  if (std::strcmp(name, "fs-late") == 0) return register_filesystem(&late_type);
  return -ENOENT;
}

// Start-up registered the real "sysfs" (the mount set-up does): these tests build the
// list themselves, from empty.
void empty_type_list() {
  if (fs_type* t = get_fs_type("sysfs")) {
    put_filesystem(t);
    EXPECT_EQ(unregister_filesystem(t), 0);
  }
  char page[4096];
  EXPECT_EQ(get_filesystem_list(page), 0);
}

struct Registered {
  Registered() {
    empty_type_list();
    EXPECT_EQ(register_filesystem(&ext4_type), 0);
    EXPECT_EQ(register_filesystem(&fuse_type), 0);
    EXPECT_EQ(register_filesystem(&sysfs_type), 0);
  }
  ~Registered() {
    EXPECT_EQ(unregister_filesystem(&ext4_type), 0);
    EXPECT_EQ(unregister_filesystem(&fuse_type), 0);
    EXPECT_EQ(unregister_filesystem(&sysfs_type), 0);
  }
};

KERNEL_TEST_ON(FsBoard, FsTypes, RegistrationAndListing) {
  Registered r;
  fs_type again = {.name = "ext4", .fs_flags = 0};
  EXPECT_EQ(register_filesystem(&again), -EBUSY) << "the name is taken";
  EXPECT_EQ(register_filesystem(&fuse_type), -EBUSY) << "already on the list";
  EXPECT_EQ(proc_filesystems(), "\text4\nnodev\tfuse\nnodev\tsysfs\n");
  char page[4096];
  EXPECT_EQ(get_filesystem_list(page), 29);
  EXPECT_EQ(std::string(page, 29), proc_filesystems());
  EXPECT_EQ(unregister_filesystem(&again), -EINVAL) << "never registered";
  EXPECT_EQ(unregister_filesystem(&fuse_type), 0);
  EXPECT_EQ(fuse_type.next, nullptr);
  EXPECT_EQ(proc_filesystems(), "\text4\nnodev\tsysfs\n");
  EXPECT_EQ(register_filesystem(&fuse_type), 0) << "appended again at the end";
  EXPECT_EQ(proc_filesystems(), "\text4\nnodev\tsysfs\nnodev\tfuse\n");
}

// Names match whole, up to a dot, which only a type with subtypes accepts; a name not
// found asks the loader once for "fs-" and the name up to the dot.
KERNEL_TEST_ON(FsBoard, FsTypes, LookupByName) {
  Registered r;
  request_module_hook = loader;
  struct Case {
    const char* name;
    fs_type* found;
    const char* request;  // null: none
  } cases[] = {
      {"ext4", &ext4_type, nullptr},
      {"fuse.sshfs", &fuse_type, nullptr},
      {"ext4.x", nullptr, nullptr},
      {"ext", nullptr, "fs-ext"},
      {"ext44", nullptr, "fs-ext44"},
      {"nfs.v4", nullptr, "fs-nfs"},
      {"late", &late_type, "fs-late"},
      {"late", &late_type, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_requests.clear();
    fs_type* t = get_fs_type(c.name);
    EXPECT_EQ(t, c.found);
    if (t) put_filesystem(t);
    if (c.request) EXPECT_EQ(g_requests, std::vector<std::string>{c.request});
    else EXPECT_TRUE(g_requests.empty());
  }
  request_module_hook = nullptr;
  EXPECT_EQ(unregister_filesystem(&late_type), 0);
}

// The start-up list writes a line while the text is below 4016 bytes, then stops.
KERNEL_TEST_ON(FsBoard, FsTypes, StartUpListBound) {
  empty_type_list();
  // 40 types of 100-byte lines ("nodev", a tab, a 93-character name, a newline).
  static char names[40][94];
  static fs_type types[40];
  for (int i = 0; i < 40; i++) {
    std::memset(names[i], 'a' + i % 26, 93);
    names[i][0] = static_cast<char>('A' + i / 26);
    names[i][1] = static_cast<char>('a' + i % 26);
    names[i][93] = 0;
    types[i] = fs_type{.name = names[i], .fs_flags = 0};
    ASSERT_EQ(register_filesystem(&types[i]), 0);
  }
  char* page = static_cast<char*>(kzalloc(8192, GFP_KERNEL));
  // Lines start at 0, 100, ..., 4000 (below the bound, written whole): 41 would not.
  EXPECT_EQ(get_filesystem_list(page), 4000);
  ASSERT_EQ(unregister_filesystem(&types[39]), 0);
  ASSERT_EQ(unregister_filesystem(&types[38]), 0);
  EXPECT_EQ(get_filesystem_list(page), 3800);
  for (int i = 0; i < 38; i++) ASSERT_EQ(unregister_filesystem(&types[i]), 0);
  kfree(page);
}

// sysfs(2) with its arguments in user memory: a page for names and buffers, then a hole.
TEST(FsTypes, SysfsCall) {
  FsBoard board;
  UserPages pages{board.env(), {Page::Mapped, Page::Hole}};
  std::strcpy(reinterpret_cast<char*>(pages.host(0)), "fuse");
  std::strcpy(reinterpret_cast<char*>(pages.host(16)), "fuse.sshfs");
  pages.run_with_user_limit([&] {
    Registered r;
    auto arg = [&](std::uint32_t off) { return static_cast<unsigned long>(UserPages::kBase + off); };
    long count = sys_sysfs(3, 0, 0);
    EXPECT_GE(count, 3);
    EXPECT_EQ(sys_sysfs(1, arg(0), 0), count - 2) << "fuse is second of the three";
    EXPECT_EQ(sys_sysfs(1, arg(16), 0), -EINVAL) << "compared whole";
    EXPECT_EQ(sys_sysfs(1, arg(4096), 0), -EFAULT) << "unreadable name";
    EXPECT_EQ(sys_sysfs(2, static_cast<unsigned long>(count - 1), arg(100)), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(pages.host(100)), "sysfs");
    EXPECT_EQ(pages.host(100)[5], 0) << "with its terminator";
    EXPECT_EQ(sys_sysfs(2, static_cast<unsigned long>(count), arg(100)), -EINVAL) << "past the end";
    EXPECT_EQ(sys_sysfs(2, static_cast<unsigned long>(count - 1), arg(4096)), -EFAULT);
    EXPECT_EQ(sys_sysfs(0, 0, 0), -EINVAL);
    EXPECT_EQ(sys_sysfs(4, 0, 0), -EINVAL);
    ASSERT_EQ(register_filesystem(&late_type), 0);
    EXPECT_EQ(sys_sysfs(3, 0, 0), count + 1);
    ASSERT_EQ(unregister_filesystem(&late_type), 0);
  });
}

// --- Pins ---------------------------------------------------------------------------------

struct TestPin {
  fs_pin pin;
  int id;
};
std::vector<int> g_killed;

void record_kill(fs_pin* p) {
  g_killed.push_back(container_of(p, TestPin, pin)->id);
  pin_remove(p);
}

KERNEL_TEST_ON(FsBoard, Pins, KilledOnceInListOrder) {
  krevo_test::TestFs& fs = fs_test::fs();
  g_killed.clear();
  hlist_head group = {};
  TestPin pins[3];
  for (int i = 0; i < 3; i++) {
    pins[i].id = i;
    init_fs_pin(&pins[i].pin, record_kill);
    pin_insert_group(&pins[i].pin, fs.vfsmnt(), &group);
  }
  group_pin_kill(&group);
  EXPECT_EQ(g_killed, (std::vector<int>{2, 1, 0})) << "most recently inserted first";
  EXPECT_TRUE(hlist_empty(&fs.mnt->mnt_pins)) << "removal leaves the mount's list too";
  rcu_read_lock();
  pin_kill(&pins[0].pin);  // removed already
  EXPECT_EQ(g_killed.size(), 3u);
  group_pin_kill(&group);  // empty
  EXPECT_EQ(g_killed.size(), 3u);

  // A pin on the mount's list only: removal leaves the group link as it was.
  TestPin lone{{}, 7};
  init_fs_pin(&lone.pin, record_kill);
  pin_insert_group(&lone.pin, fs.vfsmnt(), nullptr);
  EXPECT_TRUE(hlist_unhashed(&lone.pin.s_list));
  pin_remove(&lone.pin);
  EXPECT_TRUE(hlist_unhashed(&lone.pin.s_list));
  EXPECT_TRUE(hlist_unhashed(&lone.pin.m_list));
  EXPECT_EQ(lone.pin.done, 1);
}

// A second killer waits for the first one's kill operation to remove the pin.
TEST(Pins, SecondKillerWaits) {
  FsBoard board;
  static TestPin p;
  static volatile int stage;
  static int kills;
  stage = 0;
  kills = 0;
  board.env().run([] {
    p.id = 1;
    init_fs_pin(&p.pin, [](fs_pin* pin) {
      kills++;
      stage = 1;
      for (int i = 0; i < 300000; i++) cpu_relax();
      stage = 2;
      pin_remove(pin);
    });
    pin_insert(&p.pin, fs_test::fs().vfsmnt());
  });
  board.env().run_both(
      [] {
        rcu_read_lock();
        pin_kill(&p.pin);
      },
      [] {
        while (stage == 0) cpu_relax();
        rcu_read_lock();
        pin_kill(&p.pin);
        EXPECT_EQ(stage, 2) << "returned only after the removal";
      });
  board.env().run([] {
    EXPECT_EQ(kills, 1);
    EXPECT_EQ(p.pin.done, 1);
  });
}

}  // namespace
