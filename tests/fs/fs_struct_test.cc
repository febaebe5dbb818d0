// A task's file-system context at fork, unshare, exit and chroot: copies hold their own
// references, shared ones count their users, and a context in exec cannot be joined.
#include <gtest/gtest.h>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/fs_struct.h>
#include <krevo/rculist.h>
#include <krevo/rcupdate.h>
#include <krevo/sched.h>
#include <krevo/signal.h>

namespace {

using namespace krevo;
using fs_test::FsBoard;

task_struct child{};

KERNEL_TEST_ON(FsBoard, FsContext, CopyShareExit) {
  fs_struct* mine = current->fs;
  dentry* root = fs_test::fs().root();
  const int refs = d_count(root);  // the context's root and working directory are two
  mine->umask = 027;

  ASSERT_EQ(copy_fs(0, &child), 0);
  fs_struct* copy = child.fs;
  ASSERT_NE(copy, mine);
  EXPECT_EQ(copy->users, 1);
  EXPECT_EQ(copy->umask, 027);
  EXPECT_TRUE(path_equal(&copy->root, &mine->root));
  EXPECT_TRUE(path_equal(&copy->pwd, &mine->pwd));
  EXPECT_EQ(d_count(root), refs + 2);
  exit_fs(&child);
  EXPECT_EQ(child.fs, nullptr);
  EXPECT_EQ(d_count(root), refs) << "the last user's exit released both places";

  child.fs = mine;  // what the task copy inherits
  ASSERT_EQ(copy_fs(CLONE_FS, &child), 0);
  EXPECT_EQ(mine->users, 2);
  mine->in_exec = 1;
  EXPECT_EQ(copy_fs(CLONE_FS, &child), -EAGAIN);
  EXPECT_EQ(mine->users, 2);
  mine->in_exec = 0;

  // Unsharing leaves the other user with the old context.
  ASSERT_EQ(unshare_fs_struct(), 0);
  EXPECT_NE(current->fs, mine);
  EXPECT_EQ(mine->users, 1);
  EXPECT_EQ(current->fs->umask, 027);
  EXPECT_EQ(d_count(root), refs + 2);
  fs_struct* fresh = current->fs;
  current->fs = mine;
  child.fs = fresh;
  exit_fs(&child);
  EXPECT_EQ(d_count(root), refs);

  // A context without a creator's context: none for the child either.
  current->fs = nullptr;
  child.fs = mine;
  EXPECT_EQ(copy_fs(0, &child), 0);
  EXPECT_EQ(child.fs, nullptr);
  current->fs = mine;
  mine->umask = 022;
}

// chroot_fs_refs moves every task's root or working directory that is the old root; the
// test task is not on the task list, so a second task with a copy of its context is.
KERNEL_TEST_ON(FsBoard, FsContext, ChrootMovesMatchingPlaces) {
  krevo_test::TestFs& fs = fs_test::fs();
  dentry* jail = krevo_test::add_entry(fs, fs.root(), "jail", S_IFDIR | 0755);
  dentry* elsewhere = krevo_test::add_entry(fs, fs.root(), "elsewhere", S_IFDIR | 0755);
  path old_root = fs.path_of(fs.root()), new_root = fs.path_of(jail), other = fs.path_of(elsewhere);
  static signal_struct sig{};
  INIT_LIST_HEAD(&sig.thread_head);
  child.signal = &sig;
  list_add_tail(&child.thread_node, &sig.thread_head);
  ASSERT_EQ(copy_fs(0, &child), 0);
  set_fs_pwd(child.fs, &other);
  unsigned long flags;
  write_lock_irqsave(&tasklist_lock, flags);
  list_add_tail_rcu(&child.tasks, &init_task.tasks);
  write_unlock_irqrestore(&tasklist_lock, flags);

  chroot_fs_refs(&old_root, &new_root);
  EXPECT_TRUE(path_equal(&child.fs->root, &new_root));
  EXPECT_TRUE(path_equal(&child.fs->pwd, &other)) << "a different place stays";
  EXPECT_EQ(d_count(jail), 2);

  write_lock_irqsave(&tasklist_lock, flags);
  list_del_rcu(&child.tasks);
  write_unlock_irqrestore(&tasklist_lock, flags);
  synchronize_rcu();
  exit_fs(&child);
  list_del(&child.thread_node);
  child.signal = nullptr;
  EXPECT_EQ(d_count(jail), 1);
  EXPECT_EQ(d_count(elsewhere), 1);
  dput(jail);
  dput(elsewhere);
}

}  // namespace
