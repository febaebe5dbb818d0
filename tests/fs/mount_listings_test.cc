// The mount listings: the three line formats byte for byte (with the escapes of blanks,
// tabs, newlines and backslashes), propagation fields, read-only binds, mounts without a
// device name, subtypes, a reader whose root hides mounts, and poll once per change.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "mount_calls.h"
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/fs_struct.h>
#include <krevo/mount.h>
#include <krevo/nsproxy.h>
#include <krevo/pid.h>
#include <krevo/rculist.h>
#include <krevo/poll.h>
#include <krevo/sched.h>
#include <krevo/seq_file.h>
#include <krevo/slab.h>
#include <krevo/stat.h>
#include "../../fs/internal.h"
#include "../../fs/proc/internal.h"

namespace {

using namespace krevo;
using fs_test::FsBoard;
using fs_test::make_dir;
using fs_test::mount_call;
using fs_test::mount_of;
using fs_test::mount_scratch;

// A listing of the current task opened as its /proc entry would open it.
class Listing {
 public:
  explicit Listing(const file_operations* fops) {
    TestFsRef fs = fs_test::fs();
    static unsigned serial;
    char name[24];
    std::snprintf(name, sizeof(name), "listing-%u", ++serial);
    d_ = krevo_test::add_entry(fs, fs.root(), name, S_IFREG | 0444);
    f_ = krevo_test::open_entry(fs, d_, FM_READ, fops);
    // The open routine finds the task through the per-process inode's pid record: the
    // test task's record, with the task linked to it for as long as the listing lives.
    attach_pid(current, PIDTYPE_PID);
    owner_ = static_cast<proc_inode*>(kzalloc(sizeof(proc_inode), GFP_KERNEL));
    owner_->owner_pid = get_task_pid(current, PIDTYPE_PID);
    open_result_ = fops->open(&owner_->vfs_inode, f_);
  }
  ~Listing() {
    if (open_result_) f_->fops = &no_ops_;  // nothing to release
    fput(f_);
    flush_delayed_fput();
    dput(d_);
    put_pid(owner_->owner_pid);
    kfree(owner_);
    hlist_del_rcu(&current->pids[PIDTYPE_PID].node);
    current->pids[PIDTYPE_PID].node = {nullptr, nullptr};
  }
  int open_result() const { return open_result_; }
  // The whole text, read in small pieces from the start.
  std::string text() {
    std::string out;
    char* buf = static_cast<char*>(kmalloc(64, GFP_KERNEL));
    loff_t pos = 0;
    while (true) {
      krevo::ssize_t n = seq_read(f_, buf, 64, &pos);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    kfree(buf);
    return out;
  }
  unsigned poll() { return f_->fops->poll(f_, nullptr); }

 private:
  using TestFsRef = krevo_test::TestFs&;
  static inline const file_operations no_ops_{};
  dentry* d_;
  filp* f_;
  proc_inode* owner_;
  int open_result_;
};

// The reader's name space is its proxy's; a test task has none of its own.
struct InitialProxy {
  InitialProxy() { current->nsproxy = &init_nsproxy; }
  ~InitialProxy() { current->nsproxy = nullptr; }
};

std::string info_prefix(mount* m) {
  char b[64];
  krevo::dev_t dev = m->mnt.mnt_sb->s_dev;
  std::snprintf(b, sizeof(b), "%d %d %u:%u ", m->mnt_id, m->mnt_parent->mnt_id, MAJOR(dev), MINOR(dev));
  return b;
}

KERNEL_TEST_ON(FsBoard, MountListings, LineFormatsAndEscapes) {
  fs_test::ScratchTypes types;
  InitialProxy proxy;
  make_dir("/", "a b\tc\nd\\e");
  make_dir("/", "ro");
  make_dir("/", "nodev");
  make_dir("/", "f");
  ASSERT_EQ(mount_call("dev x", "/a b\tc\nd\\e", "scratch", MS_NOSUID | MS_SYNCHRONOUS), 0);
  ASSERT_EQ(mount_call(nullptr, "/a b\tc\nd\\e", nullptr, MS_SHARED), 0);
  ASSERT_EQ(mount_call("/a b\tc\nd\\e", "/ro", nullptr, MS_BIND), 0);
  ASSERT_EQ(mount_call(nullptr, "/ro", nullptr, MS_SLAVE), 0);
  // The bind remount sets the mount's own flags anew: read-only, no longer nosuid.
  ASSERT_EQ(mount_call(nullptr, "/ro", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), 0);
  ASSERT_EQ(mount_call(nullptr, "/nodev", "scratch", MS_NOATIME | MS_NOEXEC), 0);
  ASSERT_EQ(mount_call(nullptr, "/nodev", nullptr, MS_UNBINDABLE), 0);
  ASSERT_EQ(mount_call("host:/x", "/f", "fuse.sshfs", 0), 0);
  mount* root = fs_test::fs().mnt;
  mount* a = mount_of("/a b\tc\nd\\e");
  mount* ro = mount_of("/ro");
  mount* nodev = mount_of("/nodev");
  mount* f = mount_of("/f");
  const std::string esc = "/a\\040b\\011c\\012d\\134e";
  {
    Listing l(&proc_mounts_operations);
    ASSERT_EQ(l.open_result(), 0);
    EXPECT_EQ(l.text(), "testfs / testfs rw 0 0\n"
                        "dev\\040x " + esc + " scratch rw,sync,nosuid,relatime 0 0\n"
                        "dev\\040x /ro scratch ro,sync,relatime 0 0\n"
                        "none /nodev scratch rw,noexec,noatime 0 0\n"
                        "host:/x /f fuse.sshfs rw,relatime 0 0\n");
  }
  {
    Listing l(&proc_mountinfo_operations);
    ASSERT_EQ(l.open_result(), 0);
    char group[48];
    std::snprintf(group, sizeof(group), " shared:%d", a->mnt_group_id);
    char master[48];
    std::snprintf(master, sizeof(master), " master:%d", a->mnt_group_id);
    EXPECT_EQ(l.text(), info_prefix(root) + "/ / rw - testfs testfs rw\n" +
                        info_prefix(a) + "/ " + esc + " rw,nosuid,relatime" + group + " - scratch dev\\040x rw,sync\n" +
                        info_prefix(ro) + "/ /ro ro,relatime" + master + " - scratch dev\\040x rw,sync\n" +
                        info_prefix(nodev) + "/ /nodev rw,noexec,noatime unbindable - scratch none rw\n" +
                        info_prefix(f) + "/ /f rw,relatime - fuse.sshfs host:/x rw\n");
  }
  {
    Listing l(&proc_mountstats_operations);
    ASSERT_EQ(l.open_result(), 0);
    EXPECT_EQ(l.text(), "device testfs mounted on / with fstype testfs\n"
                        "device dev\\040x mounted on " + esc + " with fstype scratch\n"
                        "device dev\\040x mounted on /ro with fstype scratch\n"
                        "no device mounted on /nodev with fstype scratch\n"
                        "device host:/x mounted on /f with fstype fuse.sshfs\n");
  }
}

// A reader whose root is inside a mount sees only what is below its root, as paths from
// it; a slave whose master is out of sight names the group it receives from that it sees.
KERNEL_TEST_ON(FsBoard, MountListings, ReaderRootHidesMountsOutside) {
  fs_test::ScratchTypes types;
  InitialProxy proxy;
  make_dir("/", "a");
  make_dir("/", "out");
  ASSERT_EQ(mount_scratch("/a"), 0);
  make_dir("/a", "in");
  make_dir("/a", "b1");
  make_dir("/a", "s2");
  make_dir("/", "out2");
  ASSERT_EQ(mount_scratch("/a/in"), 0);
  ASSERT_EQ(mount_scratch("/out"), 0);
  // b1 (group B, in sight) sends to out2 (a shared slave, group A, out of sight), whose
  // slave s2 is in sight again.
  ASSERT_EQ(mount_scratch("/a/b1"), 0);
  ASSERT_EQ(mount_call(nullptr, "/a/b1", nullptr, MS_SHARED), 0);
  ASSERT_EQ(mount_call("/a/b1", "/out2", nullptr, MS_BIND), 0);
  ASSERT_EQ(mount_call(nullptr, "/out2", nullptr, MS_SLAVE), 0);
  ASSERT_EQ(mount_call(nullptr, "/out2", nullptr, MS_SHARED), 0);
  ASSERT_EQ(mount_call("/out2", "/a/s2", nullptr, MS_BIND), 0);
  ASSERT_EQ(mount_call(nullptr, "/a/s2", nullptr, MS_SLAVE), 0);
  mount* a = mount_of("/a");
  mount* in = mount_of("/a/in");
  mount* b1 = mount_of("/a/b1");
  mount* s2 = mount_of("/a/s2");
  int group_b = b1->mnt_group_id, group_a = mount_of("/out2")->mnt_group_id;
  ASSERT_NE(group_a, group_b);
  path a_root = {&a->mnt, a->mnt.mnt_root};
  path saved;
  get_fs_root(current->fs, &saved);
  set_fs_root(current->fs, &a_root);
  {
    Listing l(&proc_mounts_operations);
    ASSERT_EQ(l.open_result(), 0);
    EXPECT_EQ(l.text(), "scratch / scratch rw,relatime 0 0\n"
                        "scratch /in scratch rw,relatime 0 0\n"
                        "scratch /b1 scratch rw,relatime 0 0\n"
                        "scratch /s2 scratch rw,relatime 0 0\n");
  }
  {
    Listing l(&proc_mountinfo_operations);
    ASSERT_EQ(l.open_result(), 0);
    char tags[80];
    std::snprintf(tags, sizeof(tags), " master:%d propagate_from:%d", group_a, group_b);
    char shared[32];
    std::snprintf(shared, sizeof(shared), " shared:%d", group_b);
    EXPECT_EQ(l.text(), info_prefix(a) + "/ / rw,relatime - scratch scratch rw\n" +
                        info_prefix(in) + "/ /in rw,relatime - scratch scratch rw\n" +
                        info_prefix(b1) + "/ /b1 rw,relatime" + shared + " - scratch scratch rw\n" +
                        info_prefix(s2) + "/ /s2 rw,relatime" + tags + " - scratch scratch rw\n");
  }
  set_fs_root(current->fs, &saved);
  path_put(&saved);
}

KERNEL_TEST_ON(FsBoard, MountListings, PollOncePerChange) {
  fs_test::ScratchTypes types;
  InitialProxy proxy;
  make_dir("/", "a");
  Listing l(&proc_mountinfo_operations);
  ASSERT_EQ(l.open_result(), 0);
  constexpr unsigned kQuiet = POLLIN | POLLRDNORM, kChanged = kQuiet | POLLERR | POLLPRI;
  static_assert(kQuiet == 0x41 && kChanged == 0x4b);
  EXPECT_EQ(l.poll(), kQuiet);
  ASSERT_EQ(mount_scratch("/a"), 0);
  EXPECT_EQ(l.poll(), kChanged);
  EXPECT_EQ(l.poll(), kQuiet);
  ASSERT_EQ(mount_call(nullptr, "/a", nullptr, MS_REMOUNT | MS_RDONLY), 0);
  EXPECT_EQ(l.poll(), kChanged);
  ASSERT_EQ(fs_test::umount_call("/a", 0), 0);
  EXPECT_EQ(l.poll(), kChanged);
  EXPECT_EQ(l.poll(), kQuiet);
}

KERNEL_TEST_ON(FsBoard, MountListings, OpenNeedsANameSpace) {
  Listing l(&proc_mounts_operations);
  EXPECT_EQ(l.open_result(), -EINVAL) << "a task without a name-space proxy";
}

}  // namespace
