// Super blocks: anonymous device numbers, the mount routines' instance rules, a failed
// fill, the shutdown order and its report, walks and look-ups, the shrinker's split, a
// search racing an instance's death on the other processor, and freezing and
// remounting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include "log_capture.h"
#include "pending_work.h"
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/kernel.h>
#include <krevo/list_lru.h>
#include <krevo/mount.h>
#include <krevo/rcupdate.h>
#include <krevo/shrinker.h>
#include <krevo/slab.h>
#include "../../fs/internal.h"

namespace {

using namespace krevo;
using fs_test::FsBoard;

// What the instances' operations saw.
struct Calls {
  std::vector<std::string> order;  // "sync0", "sync1", "put_super", "remount", "freeze_fs", ...
  int fill_result = 0;
  int remount_result = 0;
  int freeze_result = 0;
  long own_objects = 0;
  long freed_asked = -1;
  block_device* bdev = nullptr;
};
Calls g;

int op_sync_fs(super_block*, int wait) {
  g.order.push_back(wait ? "sync1" : "sync0");
  return 0;
}
void op_put_super(super_block*) { g.order.push_back("put_super"); }
int op_remount(super_block*, int*, char*) {
  g.order.push_back("remount");
  return g.remount_result;
}
int op_freeze_fs(super_block*) {
  g.order.push_back("freeze_fs");
  return g.freeze_result;
}
int op_unfreeze_fs(super_block*) {
  g.order.push_back("unfreeze_fs");
  return 0;
}
long op_nr_cached(super_block*, shrink_control*) { return g.own_objects; }
long op_free_cached(super_block*, shrink_control* sc) {
  g.freed_asked = static_cast<long>(sc->nr_to_scan);
  return 5;
}

const super_operations ops = {.put_super = op_put_super,
                              .sync_fs = op_sync_fs,
                              .freeze_fs = op_freeze_fs,
                              .unfreeze_fs = op_unfreeze_fs,
                              .remount_fs = op_remount,
                              .nr_cached_objects = op_nr_cached,
                              .free_cached_objects = op_free_cached};

int fill(super_block* sb, void*, int) {
  g.order.push_back("fill");
  if (g.fill_result) return g.fill_result;
  sb->s_op = &ops;
  sb->s_bdev = g.bdev;
  krevo_test::TestFs fs;
  fs.sb = sb;
  sb->s_root = d_make_root(krevo_test::make_inode(fs, S_IFDIR | 0755));
  return sb->s_root ? 0 : -ENOMEM;
}

dentry* nodev_mount(fs_type* t, int flags, const char*, void* data) { return mount_nodev(t, flags, data, fill); }
dentry* single_mount(fs_type* t, int flags, const char*, void* data) { return mount_single(t, flags, data, fill); }

fs_type nodev_type = {.name = "nodevfs", .fs_flags = 0, .mount = nodev_mount, .kill_sb = kill_anon_super};
fs_type single_type = {.name = "singlefs", .fs_flags = 0, .mount = single_mount, .kill_sb = kill_anon_super};

int count_instances(fs_type* t) {
  int n = 0;
  SpinLockGuard guard(sb_lock);
  for (hlist_node* p = t->fs_supers.first; p; p = p->next) n++;
  return n;
}

// Each test starts with fresh records and lists of its own.
void reset() {
  g = Calls{};
  nodev_type.fs_supers.first = nullptr;
  single_type.fs_supers.first = nullptr;
}

// A kernel-internal mount: its last reference ends the instance at once.
vfsmount* mount_of(fs_type* t, int flags = 0) { return vfs_kern_mount(t, flags | MS_KERNMOUNT, t->name, nullptr); }

KERNEL_TEST(Super, AnonymousDeviceNumbers) {
  krevo_test::bring_up_tasks();
  krevo_test::bring_up_vfs();
  krevo::dev_t a, b, c, d;
  ASSERT_EQ(get_anon_bdev(&a), 0);
  ASSERT_EQ(get_anon_bdev(&b), 0);
  EXPECT_EQ(a, MKDEV(0, 1)) << "0 is never handed out";
  EXPECT_EQ(b, MKDEV(0, 2));
  free_anon_bdev(a);
  ASSERT_EQ(get_anon_bdev(&c), 0);
  EXPECT_EQ(c, a) << "the lowest freed number first";
  ASSERT_EQ(get_anon_bdev(&d), 0);
  EXPECT_EQ(d, MKDEV(0, 3));
  for (krevo::dev_t x : {b, c, d}) free_anon_bdev(x);
  krevo_test::tear_down_vfs();
}

// mount_nodev makes an instance per mount, mount_single one for the type, whose later
// mounts remount it; the last mount ends each.
KERNEL_TEST_ON(FsBoard, Super, MountRoutines) {
  reset();
  vfsmount* n1 = mount_of(&nodev_type);
  vfsmount* n2 = mount_of(&nodev_type);
  ASSERT_FALSE(IS_ERR(n1));
  ASSERT_FALSE(IS_ERR(n2));
  EXPECT_NE(n1->mnt_sb, n2->mnt_sb);
  EXPECT_NE(n1->mnt_sb->s_dev, n2->mnt_sb->s_dev);
  EXPECT_EQ(MAJOR(n1->mnt_sb->s_dev), 0u);
  EXPECT_STREQ(n1->mnt_sb->s_id, "nodevfs");
  EXPECT_EQ(n1->mnt_sb->s_flags & (MS_BORN | MS_ACTIVE), MS_BORN | MS_ACTIVE);
  EXPECT_EQ(count_instances(&nodev_type), 2);

  vfsmount* s1 = mount_of(&single_type);
  g.order.clear();
  vfsmount* s2 = mount_of(&single_type);
  ASSERT_FALSE(IS_ERR(s2));
  EXPECT_EQ(s1->mnt_sb, s2->mnt_sb);
  EXPECT_EQ(atomic_read(&s1->mnt_sb->s_active), 2);
  EXPECT_EQ(g.order, std::vector<std::string>{"remount"}) << "not filled again";
  EXPECT_EQ(count_instances(&single_type), 1);

  super_block* sb = s1->mnt_sb;
  kern_unmount(s2);
  EXPECT_EQ(atomic_read(&sb->s_active), 1);
  EXPECT_EQ(count_instances(&single_type), 1);
  for (vfsmount* m : {s1, n1, n2}) kern_unmount(m);
  EXPECT_EQ(count_instances(&single_type), 0);
  EXPECT_EQ(count_instances(&nodev_type), 0);
  rcu_barrier();
}

// A failed fill leaves no instance behind and gives its device number back; mount_fs's
// result is the error.
KERNEL_TEST_ON(FsBoard, Super, FailedFill) {
  reset();
  krevo::dev_t probe;
  ASSERT_EQ(get_anon_bdev(&probe), 0);
  free_anon_bdev(probe);
  g.fill_result = -EIO;
  vfsmount* m = mount_of(&nodev_type);
  EXPECT_EQ(PTR_ERR(m), -EIO);
  EXPECT_EQ(count_instances(&nodev_type), 0);
  krevo::dev_t again;
  ASSERT_EQ(get_anon_bdev(&again), 0);
  EXPECT_EQ(again, probe) << "the failed instance's number came back";
  free_anon_bdev(again);
  rcu_barrier();
}

// Shutdown: the entry tree goes, the instance syncs, its private part goes, and inodes
// still in use are reported (and only reported).
KERNEL_TEST_ON(FsBoard, Super, ShutdownOrderAndBusyInodes) {
  reset();
  vfsmount* m = mount_of(&nodev_type);
  super_block* sb = m->mnt_sb;
  inode* held = igrab(sb->s_root->d_inode);
  g.order.clear();
  LogCapture log;
  kern_unmount(m);
  EXPECT_EQ(g.order, (std::vector<std::string>{"sync0", "sync1", "put_super"}));
  EXPECT_EQ(log.text(),
            "VFS: Busy inodes after unmount of nodevfs. Self-destruct in 5 seconds.  Have a nice day...\n");
  EXPECT_EQ(count_instances(&nodev_type), 0);
  EXPECT_FALSE(sb->s_flags & MS_ACTIVE);
  EXPECT_EQ(sb->s_root, nullptr);
  (void)held;  // the record goes with the board
}

// Walks and look-ups see born instances only.
KERNEL_TEST_ON(FsBoard, Super, WalksAndLookups) {
  reset();
  static block_device* const fake_bdev = reinterpret_cast<block_device*>(0x1000);
  g.bdev = fake_bdev;
  vfsmount* m = mount_of(&nodev_type);
  g.bdev = nullptr;
  // An instance that is set up but whose mount never finished: not born.
  super_block* unborn = sget(&nodev_type, nullptr, set_anon_super, MS_KERNMOUNT, nullptr);
  ASSERT_FALSE(IS_ERR(unborn));
  unborn->s_root = m->mnt_sb->s_root;
  up_write(&unborn->s_umount);
  std::vector<super_block*> seen;
  iterate_supers_type(
      &nodev_type, [](super_block* sb, void* arg) { static_cast<std::vector<super_block*>*>(arg)->push_back(sb); },
      &seen);
  EXPECT_EQ(seen, std::vector<super_block*>{m->mnt_sb});
  super_block* found = get_super(fake_bdev);
  EXPECT_EQ(found, m->mnt_sb);
  if (found) drop_super(found);
  found = user_get_super(m->mnt_sb->s_dev);
  EXPECT_EQ(found, m->mnt_sb);
  if (found) drop_super(found);
  super_block* active = get_active_super(fake_bdev);
  EXPECT_EQ(active, m->mnt_sb);
  if (active) deactivate_super(active);
  // The unborn one goes as a failed mount's would.
  unborn->s_root = nullptr;
  down_write(&unborn->s_umount);
  deactivate_locked_super(unborn);
  kern_unmount(m);
  rcu_barrier();
}

// The shrinker counts the instance's own objects and both lists (scaled by the cache
// pressure) and splits a scan between them in proportion.
KERNEL_TEST_ON(FsBoard, Super, ShrinkerSplit) {
  reset();
  vfsmount* m = mount_of(&nodev_type);
  shrinker* s = &m->mnt_sb->s_shrink;
  g.own_objects = 300;
  shrink_control sc{GFP_KERNEL, 0, 0, nullptr};
  EXPECT_EQ(s->count_objects(s, &sc), 300ul);
  sysctl_vfs_cache_pressure = 50;
  EXPECT_EQ(s->count_objects(s, &sc), 150ul);
  sysctl_vfs_cache_pressure = 100;
  // total = 0 entries + 0 inodes + 300 + 1: the own share of 100 is 100 * 300 / 301 = 99.
  sc.nr_to_scan = 100;
  EXPECT_EQ(s->scan_objects(s, &sc), 5ul);
  EXPECT_EQ(g.freed_asked, 100) << "share + 1";
  g.freed_asked = -1;
  sc.gfp_mask = GFP_NOFS;
  sc.nr_to_scan = 100;
  EXPECT_EQ(s->scan_objects(s, &sc), SHRINK_STOP) << "may not call into file systems";
  EXPECT_EQ(g.freed_asked, -1);
  g.own_objects = 0;
  kern_unmount(m);
  rcu_barrier();
}

// A search that finds an instance still being set up waits for its umount lock; when the
// instance dies instead of being born, the search starts over and makes a new one.
TEST(Super, SearchRetriesPastADyingInstance) {
  FsBoard board;
  static super_block* first;
  static super_block* second;
  static volatile int stage;
  stage = 0;
  board.env().run([] { reset(); });
  auto any = [](super_block*, void*) { return 1; };
  static int (*match)(super_block*, void*) = any;
  board.env().run_both(
      [] {
        first = sget(&single_type, match, set_anon_super, MS_KERNMOUNT, nullptr);
        stage = 1;
        for (int i = 0; i < 300000; i++) cpu_relax();
        deactivate_locked_super(first);  // its fill failed
      },
      [] {
        while (stage == 0) cpu_relax();
        second = sget(&single_type, match, set_anon_super, MS_KERNMOUNT, nullptr);
      });
  board.env().run([] {
    ASSERT_FALSE(IS_ERR(second));
    EXPECT_NE(second, first);
    EXPECT_EQ(second->s_root, nullptr) << "a new instance";
    EXPECT_EQ(count_instances(&single_type), 1);
    deactivate_locked_super(second);
    rcu_barrier();
  });
}

// --- Freezing and remounting ---------------------------------------------------------------

KERNEL_TEST_ON(FsBoard, Freeze, ReadOnlyInstance) {
  reset();
  vfsmount* m = mount_of(&nodev_type, MS_RDONLY);
  super_block* sb = m->mnt_sb;
  g.order.clear();
  EXPECT_EQ(freeze_super(sb), 0);
  EXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
  EXPECT_TRUE(g.order.empty()) << "nothing synced or frozen";
  EXPECT_EQ(atomic_read(&sb->s_active), 2) << "the freeze holds the instance";
  EXPECT_EQ(freeze_super(sb), -EBUSY);
  EXPECT_EQ(atomic_read(&sb->s_active), 2);
  down_write(&sb->s_umount);
  EXPECT_EQ(do_remount_sb(sb, 0, nullptr, 0), -EBUSY) << "frozen";
  up_write(&sb->s_umount);
  EXPECT_EQ(thaw_super(sb), 0);
  EXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
  EXPECT_EQ(atomic_read(&sb->s_active), 1);
  EXPECT_EQ(thaw_super(sb), -EINVAL) << "not frozen";
  kern_unmount(m);
  rcu_barrier();
}

// An instance whose mount failed while the freezer waited: nothing is frozen and the
// reference the freeze took goes again, as no thaw will come for it.
KERNEL_TEST_ON(FsBoard, Freeze, UnbornInstanceKeepsNoReference) {
  reset();
  super_block* sb = sget(&nodev_type, nullptr, set_anon_super, MS_KERNMOUNT, nullptr);
  ASSERT_FALSE(IS_ERR(sb));
  up_write(&sb->s_umount);
  EXPECT_EQ(freeze_super(sb), 0);
  EXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
  EXPECT_EQ(atomic_read(&sb->s_active), 1);
  EXPECT_EQ(thaw_super(sb), -EINVAL);
  down_write(&sb->s_umount);
  deactivate_locked_super(sb);
  EXPECT_EQ(count_instances(&nodev_type), 0);
  rcu_barrier();
}

// The freezer waits for a writer inside level 1; while frozen, a writer that may not wait
// is turned away and one that waits sleeps until the thaw.
TEST(Freeze, WritersAndTheFreezer) {
  FsBoard board;
  static vfsmount* m;
  static volatile int stage;
  stage = 0;
  board.env().run([] {
    reset();
    m = mount_of(&nodev_type);
  });
  // The writer starts once the freezer runs; the freezer goes on at any stage from 1, as
  // a loaded host may keep it off its processor for the whole write.
  static volatile int freezer_ready;
  freezer_ready = 0;
  board.env().run_both(
      [] {
        freezer_ready = 1;
        while (stage < 1) cpu_relax();
        EXPECT_EQ(freeze_super(m->mnt_sb), 0);
        EXPECT_EQ(stage, 2) << "the writer left before the freeze completed";
        EXPECT_EQ(m->mnt_sb->s_writers.frozen, SB_FREEZE_COMPLETE);
      },
      [] {
        while (!freezer_ready) cpu_relax();
        sb_start_write(m->mnt_sb);
        stage = 1;
        for (int i = 0; i < 300000; i++) cpu_relax();
        stage = 2;
        sb_end_write(m->mnt_sb);
      });
  board.env().run([] {
    EXPECT_EQ(g.order, (std::vector<std::string>{"fill", "sync0", "sync1", "freeze_fs"}));
  });
  board.env().run_both(
      [] {
        while (stage != 3) cpu_relax();
        for (int i = 0; i < 300000; i++) cpu_relax();
        EXPECT_EQ(stage, 3) << "the waiting writer still sleeps";
        EXPECT_EQ(thaw_super(m->mnt_sb), 0);
      },
      [] {
        EXPECT_FALSE(sb_start_write_trylock(m->mnt_sb));
        stage = 3;
        sb_start_write(m->mnt_sb);
        stage = 4;
        sb_end_write(m->mnt_sb);
      });
  board.env().run([] {
    EXPECT_EQ(stage, 4);
    EXPECT_EQ(g.order.back(), "unfreeze_fs");
    kern_unmount(m);
    rcu_barrier();
  });
}

KERNEL_TEST_ON(FsBoard, Freeze, FailingFreezeFs) {
  reset();
  vfsmount* m = mount_of(&nodev_type);
  super_block* sb = m->mnt_sb;
  g.freeze_result = -EIO;
  LogCapture log;
  EXPECT_EQ(freeze_super(sb), -EIO);
  EXPECT_NE(log.raw().find("VFS:Filesystem freeze failed\n"), std::string::npos) << log.raw();
  EXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
  EXPECT_EQ(atomic_read(&sb->s_active), 1);
  ASSERT_TRUE(sb_start_write_trylock(sb)) << "every level released";
  sb_end_write(sb);
  kern_unmount(m);
  rcu_barrier();
}

// A remount replaces only the remount bits; a failing remount operation keeps the old
// flags unless the remount is forced, which applies them with a warning.
KERNEL_TEST_ON(FsBoard, Remount, Flags) {
  reset();
  vfsmount* m = mount_of(&nodev_type);
  super_block* sb = m->mnt_sb;
  sb->s_flags |= MS_POSIXACL;
  const unsigned long kept = MS_BORN | MS_ACTIVE | MS_POSIXACL;
  struct Case {
    int flags, force, op_result, result;
    unsigned long after;
    bool warned;
  } cases[] = {
      {MS_SYNCHRONOUS, 0, 0, 0, kept | MS_SYNCHRONOUS, false},
      {MS_NOSUID, 0, 0, 0, kept, false},
      {MS_MANDLOCK | MS_LAZYTIME, 0, -EINVAL, -EINVAL, kept, false},
      {MS_MANDLOCK | MS_LAZYTIME, 1, -EINVAL, 0, kept | MS_MANDLOCK | MS_LAZYTIME, true},
      {MS_RDONLY, 0, 0, 0, kept | MS_RDONLY, false},
      {0, 0, 0, 0, kept, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    g.remount_result = c.op_result;
    LogCapture log;
    down_write(&sb->s_umount);
    EXPECT_EQ(do_remount_sb(sb, c.flags, nullptr, c.force), c.result);
    up_write(&sb->s_umount);
    EXPECT_EQ(sb->s_flags & ~(MS_KERNMOUNT), c.after);
    EXPECT_EQ(sb->s_readonly_remount, 0);
    EXPECT_EQ(log.raw().find("forced remount of a nodevfs fs returned -22") != std::string::npos, c.warned)
        << log.raw();
  }
  kern_unmount(m);
  rcu_barrier();
}

// The emergency remount switches instances on a device to read-only, skipping those
// without one and those read-only already.
KERNEL_TEST_ON(FsBoard, Remount, Emergency) {
  reset();
  static block_device* const fake_bdev = reinterpret_cast<block_device*>(0x2000);
  vfsmount* plain = mount_of(&nodev_type);
  g.bdev = fake_bdev;
  vfsmount* on_dev = mount_of(&nodev_type);
  vfsmount* ro_dev = mount_of(&nodev_type, MS_RDONLY);
  g.bdev = nullptr;
  g.order.clear();
  LogCapture log;
  emergency_remount();
  krevo_test::run_pending_work();
  EXPECT_EQ(g.order, std::vector<std::string>{"remount"}) << "one instance remounted";
  EXPECT_TRUE(on_dev->mnt_sb->s_flags & MS_RDONLY);
  EXPECT_FALSE(plain->mnt_sb->s_flags & MS_RDONLY);
  EXPECT_NE(log.raw().find("Emergency Remount complete\n"), std::string::npos) << log.raw();
  for (vfsmount* m : {plain, on_dev, ro_dev}) kern_unmount(m);
  rcu_barrier();
}

}  // namespace
