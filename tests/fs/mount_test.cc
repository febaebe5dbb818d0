// Mounts: identifiers, stacking and look-ups, write access and the read-only switches,
// the final release by delayed work, task work or at once, "mount-max", and a lock-free
// look-up racing a synchronous unmount on the other processor.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include "pending_work.h"
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/mount.h>
#include <krevo/rcupdate.h>
#include <krevo/sched.h>
#include <krevo/sysctl.h>
#include <krevo/task_work.h>
#include <krevo/timer.h>
#include "../../fs/internal.h"

namespace {

using namespace krevo;
using fs_test::FsBoard;
using krevo_test::TestFs;

// A detached mount of a new test instance, mounted on the directory d of the board's
// instance.
TestFs mount_on(const path& where) {
  TestFs over = krevo_test::make_test_fs(nullptr, 1, false);
  path p = where;
  path_get(&p);
  EXPECT_EQ(do_add_mount(over.mnt, &p, 0), 0);
  path_put(&p);
  return over;
}

void unmount_sync(mount* m) {
  namespace_lock();
  write_seqlock(&mount_lock);
  umount_tree(m, UMOUNT_SYNC);
  write_sequnlock(&mount_lock);
  namespace_unlock();
}

KERNEL_TEST_ON(FsBoard, Mounts, Identifiers) {
  mount* a = alloc_vfsmnt("a");
  mount* b = alloc_vfsmnt(nullptr);
  mount* c = alloc_vfsmnt("c");
  EXPECT_EQ(b->mnt_id, a->mnt_id + 1);
  EXPECT_EQ(c->mnt_id, a->mnt_id + 2);
  EXPECT_STREQ(a->mnt_devname, "a");
  EXPECT_EQ(mnt_get_count(a), 1);
  free_vfsmnt(a);
  mount* d = alloc_vfsmnt(nullptr);
  EXPECT_EQ(d->mnt_id, c->mnt_id - 2) << "the lowest free number again";
  // Peer groups count from 1.
  ASSERT_EQ(mnt_alloc_group_id(b), 0);
  ASSERT_EQ(mnt_alloc_group_id(c), 0);
  EXPECT_EQ(b->mnt_group_id, 1);
  EXPECT_EQ(c->mnt_group_id, 2);
  mnt_release_group_id(b);
  EXPECT_EQ(b->mnt_group_id, 0);
  ASSERT_EQ(mnt_alloc_group_id(d), 0);
  EXPECT_EQ(d->mnt_group_id, 1);
  mnt_release_group_id(c);
  mnt_release_group_id(d);
  for (mount* m : {b, c, d}) free_vfsmnt(m);
  rcu_barrier();
}

// A second mount on a directory goes on top of the first; look-ups find each at its own
// place; the same instance again on its own root is refused.
KERNEL_TEST_ON(FsBoard, Mounts, StackingAndLookup) {
  TestFs& fs = fs_test::fs();
  dentry* dir = krevo_test::add_entry(fs, fs.root(), "mnt", S_IFDIR | 0755);
  path place = fs.path_of(dir);
  TestFs first = mount_on(place);
  TestFs second = mount_on(place);
  vfsmount* found = lookup_mnt(&place);
  EXPECT_EQ(found, first.vfsmnt());
  mntput(found);
  path top = first.path_of(first.root());
  found = lookup_mnt(&top);
  EXPECT_EQ(found, second.vfsmnt());
  mntput(found);
  EXPECT_EQ(second.mnt->mnt_parent, first.mnt);
  EXPECT_TRUE(path_is_mountpoint(&place));
  path inner = second.path_of(second.root());
  EXPECT_TRUE(path_is_under(&inner, &place)) << "through both mount points";
  EXPECT_FALSE(path_is_under(&place, &inner));
  EXPECT_TRUE(is_path_reachable(second.mnt, second.root(), &place));
  EXPECT_TRUE(may_umount_tree(first.vfsmnt()));
  // Two mounts carry four; the caller's own makes one more than that.
  found = lookup_mnt(&place);
  EXPECT_TRUE(may_umount_tree(first.vfsmnt()));
  vfsmount* extra = mntget(second.vfsmnt());
  EXPECT_FALSE(may_umount_tree(first.vfsmnt())) << "a reference beyond the two of each";
  mntput(extra);
  mntput(found);
  EXPECT_EQ(first.mnt->mnt_ns, fs.mnt->mnt_ns);
  // The instance again on its own root.
  path own = fs.path_of(fs.root());
  path_get(&own);
  mount* again = clone_mnt(fs.mnt, fs.root(), 0);
  ASSERT_FALSE(IS_ERR(again));
  EXPECT_EQ(do_add_mount(again, &own, 0), -EBUSY);
  path_put(&own);
  mntput(&again->mnt);
  // Unmounting the lower one takes the stack out; the directory is free again.
  unmount_sync(first.mnt);
  EXPECT_EQ(lookup_mnt(&place), nullptr);
  EXPECT_FALSE(d_mountpoint(dir));
  EXPECT_EQ(second.mnt->mnt_ns, nullptr);
  flush_delayed_mntput();
  dput(dir);
  rcu_barrier();
}

// Write access: refused on a read-only mount or instance without counting a writer; a
// mount with a writer cannot turn read-only, nor can an instance with an unlinked inode
// still in memory.
KERNEL_TEST_ON(FsBoard, Mounts, WriteAccess) {
  TestFs& fs = fs_test::fs();
  vfsmount* m = fs.vfsmnt();
  ASSERT_EQ(mnt_want_write(m), 0);
  EXPECT_EQ(mnt_get_writers(fs.mnt), 1);
  EXPECT_EQ(mnt_make_readonly(fs.mnt), -EBUSY);
  down_write(&fs.sb->s_umount);
  EXPECT_EQ(do_remount_sb(fs.sb, MS_RDONLY, nullptr, 0), -EBUSY);
  up_write(&fs.sb->s_umount);
  EXPECT_FALSE(fs.sb->s_flags & MS_RDONLY);
  mnt_drop_write(m);
  EXPECT_EQ(mnt_get_writers(fs.mnt), 0);

  ASSERT_EQ(mnt_make_readonly(fs.mnt), 0);
  EXPECT_EQ(mnt_want_write(m), -EROFS);
  EXPECT_EQ(mnt_get_writers(fs.mnt), 0) << "the refused writer is not counted";
  EXPECT_TRUE(sb_start_write_trylock(fs.sb)) << "and its freeze level was released";
  sb_end_write(fs.sb);
  __mnt_unmake_readonly(fs.mnt);
  ASSERT_EQ(mnt_want_write(m), 0);
  mnt_drop_write(m);

  fs.sb->s_remove_count.store(1);
  down_write(&fs.sb->s_umount);
  EXPECT_EQ(do_remount_sb(fs.sb, MS_RDONLY, nullptr, 0), -EBUSY) << "an unlinked, open file";
  up_write(&fs.sb->s_umount);
  fs.sb->s_remove_count.store(0);
  EXPECT_EQ(fs.mnt->mnt.mnt_flags & MNT_WRITE_HOLD, 0);
  down_write(&fs.sb->s_umount);
  EXPECT_EQ(do_remount_sb(fs.sb, MS_RDONLY, nullptr, 0), 0);
  EXPECT_EQ(mnt_want_write(m), -EROFS);
  EXPECT_EQ(do_remount_sb(fs.sb, 0, nullptr, 0), 0);
  up_write(&fs.sb->s_umount);
}

// The last reference of a detached mount: from a kernel thread, by the delayed work one
// tick later; from a user task, on its way back to user mode; a kernel-internal mount at
// once.
KERNEL_TEST_ON(FsBoard, Mounts, FinalRelease) {
  ASSERT_TRUE(current->flags & PF_KTHREAD);
  TestFs a = krevo_test::make_test_fs(nullptr, 1, false);
  super_block* sb = a.sb;
  unsigned long queued_at = jiffies;
  mntput(a.vfsmnt());
  EXPECT_TRUE(a.mnt->mnt.mnt_flags & MNT_DOOMED);
  EXPECT_EQ(atomic_read(&sb->s_active), 1) << "not released yet";
  flush_delayed_mntput();  // what the delayed work does when it runs
  EXPECT_EQ(atomic_read(&sb->s_active), 0);
  (void)queued_at;

  TestFs b = krevo_test::make_test_fs(nullptr, 1, false);
  current->flags &= ~PF_KTHREAD;
  mntput(b.vfsmnt());
  EXPECT_NE(current->task_works, nullptr) << "queued as task work";
  EXPECT_EQ(atomic_read(&b.sb->s_active), 1);
  task_work_run();
  current->flags |= PF_KTHREAD;
  EXPECT_EQ(atomic_read(&b.sb->s_active), 0);

  TestFs c = krevo_test::make_test_fs(nullptr, 1, false);
  c.mnt->mnt.mnt_flags |= MNT_INTERNAL;
  mntput(c.vfsmnt());
  EXPECT_EQ(atomic_read(&c.sb->s_active), 0) << "released at once";
  rcu_barrier();
}

// The delayed release is queued once, one tick ahead, when its list stops being empty.
KERNEL_TEST_ON(FsBoard, Mounts, DelayedReleaseTimer) {
  TestFs a = krevo_test::make_test_fs(nullptr, 1, false);
  unsigned long queued_at = jiffies;
  mntput(a.vfsmnt());
  ASSERT_TRUE(timer_pending(&delayed_mntput_work.timer));
  EXPECT_EQ(delayed_mntput_work.timer.expires, queued_at + 1);
  (void)cancel_delayed_work_sync(&delayed_mntput_work);
  flush_delayed_mntput();
  rcu_barrier();
}

// "mount-max" bounds the mounts of a name space (at least 1); a mount past it fails and
// leaves nothing pending.
KERNEL_TEST_ON(FsBoard, Mounts, MountMax) {
  TestFs& fs = fs_test::fs();
  mnt_namespace* ns = fs.mnt->mnt_ns;
  int saved = sysctl_mount_max;
  sysctl_mount_max = static_cast<int>(ns->mounts);
  dentry* dir = krevo_test::add_entry(fs, fs.root(), "full", S_IFDIR | 0755);
  TestFs over = krevo_test::make_test_fs(nullptr, 1, false);
  path p = fs.path_of(dir);
  path_get(&p);
  EXPECT_EQ(do_add_mount(over.mnt, &p, 0), -ENOSPC);
  EXPECT_EQ(ns->pending_mounts, 0u);
  sysctl_mount_max = static_cast<int>(ns->mounts) + 1;
  EXPECT_EQ(do_add_mount(over.mnt, &p, 0), 0);
  path_put(&p);
  sysctl_mount_max = saved;
  // The sysctl refuses values below 1.
  ctl_table* t = nullptr;
  for (ctl_table* e = fs_sysctl_table; e->procname; e++)
    if (std::strcmp(e->procname, "mount-max") == 0) t = e;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->mode, 0644u);
  EXPECT_EQ(*static_cast<int*>(t->extra1), 1);
  unmount_sync(over.mnt);
  flush_delayed_mntput();
  dput(dir);
  rcu_barrier();
}

// A lock-free look-up racing a synchronous unmount never hands out the unmounted mount
// once the unmount is done, and any reference it took in the race goes back.
TEST(Mounts, LookupRacesSynchronousUnmount) {
  FsBoard board;
  static dentry* dir;
  static TestFs over;
  static volatile int done;
  static int late_hits;
  done = 0;
  late_hits = 0;
  board.env().run([] {
    TestFs& fs = fs_test::fs();
    dir = krevo_test::add_entry(fs, fs.root(), "racy", S_IFDIR | 0755);
    over = mount_on(fs.path_of(dir));
  });
  board.run_both_online(
      [] {
        path place = fs_test::fs().path_of(dir);
        for (int i = 0; i < 20000 || !done; i++) {
          bool after = done;
          vfsmount* m = lookup_mnt(&place);
          if (m) {
            if (after) late_hits++;
            mntput(m);
          }
          if (after && i > 20000) break;
        }
      },
      [] {
        for (int i = 0; i < 20000; i++) cpu_relax();
        unmount_sync(over.mnt);
        done = 1;
      });
  board.env().run([] {
    EXPECT_EQ(late_hits, 0);
    EXPECT_EQ(over.mnt->mnt.mnt_flags & MNT_SYNC_UMOUNT, MNT_SYNC_UMOUNT);
    flush_delayed_mntput();
    EXPECT_EQ(atomic_read(&over.sb->s_active), 0) << "every reference came back";
    dput(dir);
    rcu_barrier();
  });
}

}  // namespace
