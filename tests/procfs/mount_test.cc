// The "proc" type: the root listing, "self" and "thread-self", the options, one instance
// per process-id name space, remount and unmount.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "log_capture.h"
#include "proc_board.h"
#include <krevo/errno.h>
#include <krevo/mount.h>
#include <krevo/namei.h>
#include <krevo/pid.h>
#include <krevo/sched.h>
#include <krevo/seq_file.h>
#include <krevo/slab.h>
#include <krevo/stat.h>
#include <krevo/syscalls.h>

using namespace krevo;
using proc_test::list_dir;
using proc_test::names_of;
using proc_test::ProcBoard;
using proc_test::read_link;
using Names = std::vector<std::string>;

namespace {

bool sorts_before(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

bool is_number(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// What the instance's show_options prints.
std::string shown_options(super_block* sb) {
  seq_file m{};
  m.size = 256;
  m.buf = static_cast<char*>(kzalloc(m.size, GFP_KERNEL));
  (void)sb->s_op->show_options(&m, sb->s_root);
  std::string text(m.buf, m.count);
  kfree(m.buf);
  return text;
}

super_block* proc_sb() {
  path p;
  if (kern_path("/proc", LKF_FOLLOW, &p)) return nullptr;
  super_block* sb = p.mnt->mnt_sb;
  path_put(&p);
  return sb;
}

}  // namespace

// The start-up tree, in the entries' order, then "self" and "thread-self", then process
// numbers rising.
KERNEL_TEST_ON(ProcBoard, ProcMount, RootListing) {
  std::vector<proc_test::Listed> all = list_dir("/proc");
  Names names = names_of(all);
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], ".");
  EXPECT_EQ(names[1], "..");
  size_t self = 2;
  while (self < names.size() && names[self] != "self") self++;
  ASSERT_LT(self + 1, names.size());
  EXPECT_EQ(names[self + 1], "thread-self");
  Names registered(names.begin() + 2, names.begin() + static_cast<long>(self));
  for (const char* n : {"fs", "bus", "tty", "driver", "mounts", "sysvipc"})
    EXPECT_NE(std::find(registered.begin(), registered.end(), n), registered.end()) << n;
  for (size_t i = 1; i < registered.size(); i++)
    EXPECT_TRUE(sorts_before(registered[i - 1], registered[i])) << registered[i - 1] << " " << registered[i];
  for (size_t i = self + 2; i < names.size(); i++) {
    EXPECT_TRUE(is_number(names[i])) << names[i];
    if (i > self + 2) {
      EXPECT_LT(std::stoul(names[i - 1]), std::stoul(names[i]));
    }
  }
  EXPECT_EQ(all[self].ino, self_inum);
  EXPECT_EQ(all[self].type, DT_LNK);
  EXPECT_EQ(all[self + 1].ino, thread_self_inum);

  EXPECT_EQ(read_link("/proc/mounts"), "self/mounts");
  inode_stat st;
  ASSERT_EQ(vfs_stat("/proc/fs/nfsd", &st), 0);
  EXPECT_EQ(st.mode, S_IFDIR | 0555);
  EXPECT_EQ(names_of(list_dir("/proc/fs/nfsd")), (Names{".", ".."}));
  ASSERT_EQ(vfs_stat("/proc/tty/driver", &st), 0);
  EXPECT_EQ(st.mode, S_IFDIR | 0500);
}

// The links name the reader's own process and thread; a reader without a number in the
// instance's name space gets -ENOENT.
KERNEL_TEST_ON(ProcBoard, ProcMount, SelfLinks) {
  EXPECT_EQ(read_link("/proc/self"), "error -2");
  EXPECT_EQ(read_link("/proc/thread-self"), "error -2");
  pid* p = alloc_pid(&init_pid_ns);
  ASSERT_FALSE(IS_ERR(p));
  pid* saved = current->pids[PIDTYPE_PID].pid;
  current->pids[PIDTYPE_PID].pid = p;
  std::string nr = std::to_string(p->numbers[0].nr);
  EXPECT_EQ(read_link("/proc/self"), nr);
  EXPECT_EQ(read_link("/proc/thread-self"), nr + "/task/" + nr);
  inode_stat st;
  ASSERT_EQ(vfs_lstat("/proc/self", &st), 0);
  EXPECT_EQ(st.mode, S_IFLNK | 0777);
  EXPECT_EQ(st.ino, self_inum);
  current->pids[PIDTYPE_PID].pid = saved;
  free_pid(p);
}

// Options: accepted pieces are kept as they come, so those before a failing one stay.
KERNEL_TEST(ProcMount, ParseOptions) {
  struct Case {
    const char* text;
    int accepted;
    int hide_pid;
    kgid_t gid;
    const char* message;
  };
  const Case cases[] = {
      {"hidepid=2,gid=100", 1, 2, 100, nullptr},
      {"gid=0x10,hidepid=01", 1, 1, 16, nullptr},
      {"", 1, 0, 0, nullptr},
      {",,,", 1, 0, 0, nullptr},
      {"hidepid=3", 0, 0, 0, "proc: hidepid value must be between 0 and 2.\n"},
      {"hidepid=x", 0, 0, 0, "proc: unrecognized mount option \"hidepid=x\" or missing value\n"},
      {"hidepid=1,foo", 0, 1, 0, "proc: unrecognized mount option \"foo\" or missing value\n"},
      {"hidepid=2x", 0, 0, 0, "proc: unrecognized mount option \"hidepid=2x\" or missing value\n"},
      {"gid", 0, 0, 0, "proc: unrecognized mount option \"gid\" or missing value\n"},
      {"gid=4294967295", 1, 0, 4294967295u, nullptr},
  };
  for (const Case& c : cases) {
    pid_namespace ns{};
    char text[64];
    strscpy(text, c.text, sizeof text);
    LogCapture cap;
    EXPECT_EQ(proc_parse_options(text, &ns), c.accepted) << c.text;
    EXPECT_EQ(ns.hide_pid, c.hide_pid) << c.text;
    EXPECT_EQ(ns.pid_gid, c.gid) << c.text;
    if (c.message) {
      EXPECT_NE(cap.text().find(c.message), std::string::npos) << c.text << ": " << cap.text();
    } else {
      EXPECT_EQ(cap.text(), "") << c.text;
    }
  }
  pid_namespace ns{};
  EXPECT_EQ(proc_parse_options(nullptr, &ns), 1);
}

// One instance per name space: a second mount, and the internal one, share the first
// mount's instance without parsing their options; remount changes them, keeping the
// pieces before a bad one; the last unmount drops the links.
TEST(ProcMount, OneInstancePerNameSpace) {
  ProcBoard board("hidepid=2,gid=100");
  board.env().run([] {
    super_block* sb = proc_sb();
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(sb->s_magic, 0x9fa0u);
    EXPECT_EQ(sb->s_fs_info, &init_pid_ns);
    EXPECT_EQ(sb->s_blocksize, 1024u);
    EXPECT_EQ(init_pid_ns.hide_pid, 2);
    EXPECT_EQ(init_pid_ns.pid_gid, 100u);
    EXPECT_EQ(shown_options(sb), ",gid=100,hidepid=2");

    (void)krevo_test::add_entry(proc_test::test_fs(), proc_test::test_fs().root(), "proc2", S_IFDIR | 0755);
    ASSERT_EQ(proc_test::mount_proc("/proc2", "hidepid=1"), 0);
    path p;
    ASSERT_EQ(kern_path("/proc2", LKF_FOLLOW, &p), 0);
    EXPECT_EQ(p.mnt->mnt_sb, sb);
    path_put(&p);
    EXPECT_EQ(init_pid_ns.hide_pid, 2) << "options of a later mount are not parsed";
    ASSERT_EQ(pid_ns_prepare_proc(&init_pid_ns), 0);
    EXPECT_EQ(init_pid_ns.proc_mnt->mnt_sb, sb);
    pid_ns_release_proc(&init_pid_ns);

    char bad[] = "hidepid=1,bad";
    int flags = 0;
    LogCapture cap;
    EXPECT_EQ(sb->s_op->remount_fs(sb, &flags, bad), -EINVAL);
    EXPECT_EQ(init_pid_ns.hide_pid, 1);
    char none[] = "hidepid=0,gid=0";
    EXPECT_EQ(sb->s_op->remount_fs(sb, &flags, none), 0);
    EXPECT_EQ(shown_options(sb), "");

    EXPECT_EQ(sys_umount("/proc2", 0), 0);
    EXPECT_NE(init_pid_ns.proc_self, nullptr);
    EXPECT_EQ(sys_umount("/proc", 0), 0);
    flush_delayed_mntput();
    EXPECT_EQ(init_pid_ns.proc_self, nullptr);
    EXPECT_EQ(init_pid_ns.proc_thread_self, nullptr);
  });
}

// A first mount with a bad option fails, and leaves no instance behind.
TEST(ProcMount, BadOptionsFailTheMount) {
  ProcBoard board(nullptr, false);
  board.env().run([] {
    (void)krevo_test::add_entry(proc_test::test_fs(), proc_test::test_fs().root(), "proc", S_IFDIR | 0755);
    LogCapture cap;
    EXPECT_EQ(proc_test::mount_proc("/proc", "hidepid=5"), -EINVAL);
    EXPECT_NE(cap.text().find("proc: hidepid value must be between 0 and 2.\n"), std::string::npos);
    init_pid_ns.hide_pid = 0;
    EXPECT_EQ(proc_test::mount_proc("/proc", nullptr), 0);
    EXPECT_EQ(proc_test::read_link("/proc/mounts"), "self/mounts");
  });
}
