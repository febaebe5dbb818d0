// Attribute changes and the plain path calls: ownership and mode changes with their
// set-id rules, time setting with UTIME_NOW and UTIME_OMIT, truncation by name and by
// descriptor, fallocate's mode checks, access with the real ids, and the directory
// changes of a task.
#include <gtest/gtest.h>

#include <cstring>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include "mem_fs.h"
#include <krevo/capability.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/fs_struct.h>
#include <krevo/fsnotify.h>
#include <krevo/mount.h>
#include <krevo/namei.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/syscalls.h>
#include <krevo/task_work.h>
#include <krevo/time.h>

namespace {

using namespace krevo;
using fs_test::FsBoard;
using mem_test::AsUser;
using mem_test::u;

constexpr krevo::timespec kOld = {100, 5};

void settle() {
  task_work_run();
  flush_delayed_fput();
}

inode* setup_file(const char* name, umode_t mode, kuid_t uid = 1000, kgid_t gid = 1000) {
  mem_test::adopt_root(fs_test::fs());
  dentry* d = mem_test::mkfile(fs_test::fs().root(), name, mode);
  inode* ino = d->d_inode;
  ino->i_uid = uid;
  ino->i_gid = gid;
  ino->i_ctime = ino->i_mtime = ino->i_atime = kOld;
  return ino;
}

// chown (-1, -1) changes no id, yet the change time moves and a regular file loses its
// set-id bits (set-group-ID only when group-executable); a directory keeps them.
KERNEL_TEST_ON(FsBoard, AttrCalls, ChownKeepsIdsDropsSetId) {
  struct Case {
    umode_t type, mode, after;
  } cases[] = {
      {S_IFREG, 06755, 0755},
      {S_IFREG, 06745, 02745},  // set-group-ID without group execute marks locking: kept
      {S_IFREG, 0755, 0755},
      {S_IFDIR, 06755, 06755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    inode* ino = setup_file("f", c.mode);
    ino->i_mode = static_cast<umode_t>(c.type | c.mode);
    EXPECT_EQ(sys_chown(u("f"), static_cast<u32>(-1), static_cast<u32>(-1)), 0);
    EXPECT_EQ(ino->i_mode, c.type | c.after);
    EXPECT_EQ(ino->i_uid, 1000u);
    EXPECT_EQ(ino->i_gid, 1000u);
    EXPECT_NE(ino->i_ctime.tv_sec, kOld.tv_sec);
    EXPECT_EQ(ino->i_mtime.tv_sec, kOld.tv_sec) << "only the change time";
  }
}

// Who may change owner and group: the owner only to a group it is in, CAP_CHOWN anything;
// the invalid id is refused.
KERNEL_TEST_ON(FsBoard, AttrCalls, ChownRights) {
  inode* ino = setup_file("f", 0644);
  {
    AsUser as(1000, 1000);
    EXPECT_EQ(sys_chown(u("f"), 1001, static_cast<u32>(-1)), -EPERM);
    EXPECT_EQ(sys_chown(u("f"), 1000, 1000), 0);
    EXPECT_EQ(sys_chown(u("f"), static_cast<u32>(-1), 5), -EPERM) << "not in group 5";
    EXPECT_EQ(sys_lchown(u("f"), 1000, static_cast<u32>(-1)), 0);
  }
  {
    AsUser as(1001, 1001);
    EXPECT_EQ(sys_chown(u("f"), static_cast<u32>(-1), 1001), -EPERM) << "not the owner";
  }
  {
    AsUser as(1001, 1001, {{CAP_TO_MASK(CAP_CHOWN), 0}});
    EXPECT_EQ(sys_fchownat(AT_FDCWD, u("f"), 7, 8, 0), 0);
    EXPECT_EQ(ino->i_uid, 7u);
    EXPECT_EQ(ino->i_gid, 8u);
  }
  EXPECT_EQ(sys_fchownat(AT_FDCWD, u("f"), 7, 8, 0x200), -EINVAL);
  // The invalid id cannot be set; an inode carrying it cannot be changed either.
  inode_lock(ino);
  attr_change a{};
  a.valid = CHG_UID;
  a.new_uid = INVALID_UID;
  EXPECT_EQ(notify_change(fs_test::fs().root(), &a, nullptr), -EOVERFLOW);
  inode_unlock(ino);
  ino->i_gid = INVALID_GID;
  EXPECT_EQ(sys_chmod(u("f"), 0600), -EOVERFLOW);
}

// chmod: only the owner (or CAP_FOWNER); an owner outside the file's group cannot set
// set-group-ID; immutable and append-only inodes refuse.
KERNEL_TEST_ON(FsBoard, AttrCalls, Chmod) {
  inode* ino = setup_file("f", 0644);
  {
    AsUser as(1001, 1001);
    EXPECT_EQ(sys_chmod(u("f"), 0777), -EPERM);
  }
  {
    AsUser as(1000, 2000);
    EXPECT_EQ(sys_chmod(u("f"), 02755), 0);
    EXPECT_EQ(ino->i_mode, S_IFREG | 0755) << "set-group-ID dropped outside the group";
  }
  {
    AsUser as(1000, 1000);
    EXPECT_EQ(sys_fchmodat(AT_FDCWD, u("f"), 0177777), 0);
    EXPECT_EQ(ino->i_mode, S_IFREG | 07777) << "the type bits stay, the rest is masked";
    EXPECT_NE(ino->i_ctime.tv_sec, kOld.tv_sec);
  }
  EXPECT_EQ(interim_fsnotify.last_mask, FS_ATTRIB);
  ino->i_flags |= S_IMMUTABLE;
  EXPECT_EQ(sys_chmod(u("f"), 0600), -EPERM);
  ino->i_flags = S_APPEND;
  EXPECT_EQ(sys_chmod(u("f"), 0600), -EPERM);
  ino->i_flags = 0;
  filp* f = filp_open("f", O_RDONLY, 0);
  ASSERT_FALSE(IS_ERR(f));
  int fd = fs_test::install(f);
  EXPECT_EQ(sys_fchmod(static_cast<unsigned>(fd), 0600), 0);
  EXPECT_EQ(ino->i_mode, S_IFREG | 0600);
  EXPECT_EQ(sys_fchmod(999, 0600), -EBADF);
  EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  settle();
}

// utimensat and friends: UTIME_OMIT leaves a time, UTIME_NOW takes now, explicit times
// need ownership, "now" needs only write permission; malformed values are refused.
KERNEL_TEST_ON(FsBoard, AttrCalls, Times) {
  inode* ino = setup_file("f", 0666);
  krevo::timespec t[2] = {{5, 6}, {7, UTIME_OMIT}};
  {
    AsUser as(1000, 1000);
    ASSERT_EQ(sys_utimensat(AT_FDCWD, u("f"), u(t), 0), 0);
    EXPECT_EQ(interim_fsnotify.last_mask, FS_ACCESS) << "the access time alone";
    EXPECT_EQ(ino->i_atime.tv_sec, 5);
    EXPECT_EQ(ino->i_atime.tv_nsec, 6);
    EXPECT_EQ(ino->i_mtime.tv_sec, kOld.tv_sec) << "omitted";
    EXPECT_NE(ino->i_ctime.tv_sec, kOld.tv_sec);
  }
  {
    AsUser as(1001, 1001);
    EXPECT_EQ(sys_utimensat(AT_FDCWD, u("f"), u(t), 0), -EPERM) << "explicit times: owner only";
    krevo::timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    ino->i_mtime = kOld;
    EXPECT_EQ(sys_utimensat(AT_FDCWD, u("f"), u(now), 0), 0) << "write permission is enough for now";
    EXPECT_NE(ino->i_mtime.tv_sec, kOld.tv_sec);
    EXPECT_EQ(sys_utimensat(AT_FDCWD, u("f"), nullptr, 0), 0);
    ino->i_mode = S_IFREG | 0644;
    EXPECT_EQ(sys_utimensat(AT_FDCWD, u("f"), nullptr, 0), -EACCES);
    EXPECT_EQ(sys_utimes(u("f"), nullptr), -EACCES);
  }
  krevo::timespec omit[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  EXPECT_EQ(sys_utimensat(AT_FDCWD, u("absent"), u(omit), 0), 0) << "no lookup at all";
  krevo::timespec bad[2] = {{0, 1000000000}, {0, 0}};
  EXPECT_EQ(sys_utimensat(AT_FDCWD, u("f"), u(bad), 0), -EINVAL);
  EXPECT_EQ(sys_utimensat(AT_FDCWD, u("f"), u(t), 0x200), -EINVAL);
  EXPECT_EQ(sys_utimensat(3, nullptr, u(t), AT_SYMLINK_NOFOLLOW), -EINVAL);
  krevo::timeval tv[2] = {{1, 1000000}, {2, 0}};
  EXPECT_EQ(sys_futimesat(AT_FDCWD, u("f"), u(tv)), -EINVAL);
  tv[0].tv_usec = 250;
  ASSERT_EQ(sys_utimes(u("f"), u(tv)), 0);
  EXPECT_EQ(interim_fsnotify.last_mask, FS_ATTRIB) << "both times";
  EXPECT_EQ(ino->i_atime.tv_sec, 1);
  EXPECT_EQ(ino->i_atime.tv_nsec, 250000);
  user_utimbuf ub = {11, 12};
  ASSERT_EQ(sys_utime(u("f"), u(&ub)), 0);
  EXPECT_EQ(ino->i_atime.tv_sec, 11);
  EXPECT_EQ(ino->i_mtime.tv_sec, 12);
  EXPECT_EQ(ino->i_mtime.tv_nsec, 0);
  // By descriptor: a null name acts on the descriptor's file.
  filp* f = filp_open("f", O_RDONLY, 0);
  ASSERT_FALSE(IS_ERR(f));
  int fd = fs_test::install(f);
  krevo::timespec by_fd[2] = {{21, 0}, {22, 0}};
  EXPECT_EQ(sys_utimensat(fd, nullptr, u(by_fd), 0), 0);
  EXPECT_EQ(ino->i_mtime.tv_sec, 22);
  EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  settle();
}

// Truncation: the argument checks come before the lookup, directories and other
// non-regular files refuse, the small-file rule applies to descriptors opened without
// O_LARGEFILE, and growing past RLIMIT_FSIZE sends SIGXFSZ.
KERNEL_TEST_ON(FsBoard, AttrCalls, Truncate) {
  mem_test::OwnSignals own;
  inode* ino = setup_file("f", 0644);
  mem_test::mkdir(fs_test::fs().root(), "d");
  EXPECT_EQ(sys_truncate(u("absent"), -1), -EINVAL);
  EXPECT_EQ(sys_truncate(u("absent"), 0), -ENOENT);
  EXPECT_EQ(sys_truncate(u("d"), 0), -EISDIR);
  ASSERT_EQ(sys_truncate(u("f"), 4096), 0);
  EXPECT_EQ(i_size_read(ino), 4096);
  EXPECT_EQ(interim_fsnotify.last_mask, FS_MODIFY);
  EXPECT_EQ(sys_truncate64(u("f"), 0, 0, 1), 0);
  EXPECT_EQ(i_size_read(ino), 1ll << 32);
  EXPECT_EQ(sys_truncate(u("f"), 0), 0);

  filp* f = filp_open("f", O_RDWR, 0);
  ASSERT_FALSE(IS_ERR(f));
  int fd = fs_test::install(f);
  EXPECT_EQ(sys_ftruncate(static_cast<unsigned>(fd), 0x80000000ul), -EINVAL);
  EXPECT_EQ(sys_ftruncate64(static_cast<unsigned>(fd), 0, 0x80000000ul, 0), 0);
  EXPECT_EQ(i_size_read(ino), 0x80000000ll);
  ino->i_ctime = kOld;
  EXPECT_EQ(sys_ftruncate(static_cast<unsigned>(fd), 10), 0);
  EXPECT_EQ(i_size_read(ino), 10);
  EXPECT_NE(ino->i_ctime.tv_sec, kOld.tv_sec);
  ino->i_flags |= S_APPEND;
  EXPECT_EQ(sys_ftruncate(static_cast<unsigned>(fd), 0), -EPERM);
  EXPECT_EQ(sys_truncate(u("f"), 0), -EPERM);
  ino->i_flags = 0;
  filp* ro = filp_open("f", O_RDONLY, 0);
  int rfd = fs_test::install(ro);
  EXPECT_EQ(sys_ftruncate(static_cast<unsigned>(rfd), 0), -EINVAL) << "not open for writing";
  EXPECT_EQ(sys_ftruncate(999, 0), -EBADF);

  // A running program's file refuses truncation by name.
  atomic_set(&ino->i_writecount, -1);
  EXPECT_EQ(sys_truncate(u("f"), 0), -ETXTBSY);
  atomic_set(&ino->i_writecount, 1);

  own.signal()->rlim[RLIMIT_FSIZE].rlim_cur = 100;
  EXPECT_EQ(sys_truncate(u("f"), 101), -EFBIG);
  EXPECT_TRUE(sigismember_pending(current, SIGXFSZ));
  flush_signals(current);
  EXPECT_EQ(sys_truncate(u("f"), 5), 0) << "shrinking is always allowed";
  EXPECT_FALSE(sigismember_pending(current, SIGXFSZ));
  for (int d : {fd, rfd}) EXPECT_EQ(sys_close(static_cast<unsigned>(d)), 0);
  settle();
}

// fallocate: its checks in their order, then the file's operation.
KERNEL_TEST_ON(FsBoard, AttrCalls, Fallocate) {
  inode* ino = setup_file("f", 0644);
  filp* f = filp_open("f", O_RDWR, 0);
  ASSERT_FALSE(IS_ERR(f));
  int fd = fs_test::install(f);
  struct Case {
    int mode;
    long long off, len;
    int err;
  } cases[] = {
      {0, -1, 1, -EINVAL},
      {0, 0, 0, -EINVAL},
      {0x4, 0, 1, -EOPNOTSUPP},
      {FA_PUNCH_HOLE, 0, 1, -EOPNOTSUPP},
      {FA_PUNCH_HOLE | FA_ZERO_RANGE | FA_KEEP_SIZE, 0, 1, -EOPNOTSUPP},
      {FA_COLLAPSE_RANGE | FA_KEEP_SIZE, 0, 1, -EINVAL},
      {FA_INSERT_RANGE | FA_ZERO_RANGE, 0, 1, -EINVAL},
      {FA_UNSHARE_RANGE | FA_ZERO_RANGE, 0, 1, -EINVAL},
      {0, 0x7fffffffffffffffll, 2, -EFBIG},
      {0, 1, 0x7fffffffffffffffll, -EFBIG},
      {FA_PUNCH_HOLE | FA_KEEP_SIZE, 0, 4096, 0},
      {FA_UNSHARE_RANGE | FA_KEEP_SIZE, 0, 4096, 0},
      {0, 0, 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    mem_test::log() = {};
    auto lo = [](long long v) { return static_cast<unsigned long>(v & 0xffffffff); };
    auto hi = [](long long v) { return static_cast<unsigned long>(static_cast<unsigned long long>(v) >> 32); };
    EXPECT_EQ(sys_fallocate(fd, c.mode, lo(c.off), hi(c.off), lo(c.len), hi(c.len)), c.err);
    EXPECT_EQ(mem_test::log().fallocates, c.err ? 0 : 1);
  }
  ino->i_flags = S_APPEND;
  EXPECT_EQ(vfs_fallocate(f, FA_PUNCH_HOLE | FA_KEEP_SIZE, 0, 1), -EPERM);
  EXPECT_EQ(vfs_fallocate(f, FA_KEEP_SIZE, 0, 1), 0) << "append-only allows keeping the size";
  ino->i_flags = S_SWAPFILE;
  EXPECT_EQ(vfs_fallocate(f, 0, 0, 1), -ETXTBSY);
  ino->i_flags = 0;
  filp* ro = filp_open("f", O_RDONLY, 0);
  EXPECT_EQ(vfs_fallocate(ro, 0, 0, 1), -EBADF);
  fput(ro);
  ino->i_mode = S_IFIFO | 0644;
  EXPECT_EQ(vfs_fallocate(f, 0, 0, 1), -ESPIPE);
  ino->i_mode = S_IFCHR | 0644;
  EXPECT_EQ(vfs_fallocate(f, 0, 0, 1), -ENODEV);
  ino->i_mode = S_IFREG | 0644;
  EXPECT_EQ(sys_fallocate(999, 0, 0, 0, 1, 0), -EBADF);
  EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  settle();
}

// access answers for the real ids: a set-user-ID caller whose effective id could write
// is refused; writes to a read-only mount are refused even when the bits allow them,
// except for device nodes.
KERNEL_TEST_ON(FsBoard, AttrCalls, Access) {
  inode* ino = setup_file("f", 0600);
  ino->i_uid = 0;
  ino->i_gid = 0;
  EXPECT_EQ(sys_access(u("f"), 8), -EINVAL);
  EXPECT_EQ(sys_access(u("f"), 2), 0);
  {
    AsUser as(1000, 1000, CAP_FULL_SET);
    as.creds()->euid = as.creds()->fsuid = 0;  // a set-user-ID-root program run by 1000
    EXPECT_EQ(sys_access(u("f"), 4), -EACCES) << "the real user cannot read it";
    EXPECT_EQ(sys_faccessat(AT_FDCWD, u("f"), 0), 0) << "existence only";
  }
  ino->i_mode = S_IFREG | 0666;
  vfsmount* m = fs_test::fs().vfsmnt();
  m->mnt_flags |= MNT_READONLY;
  EXPECT_EQ(sys_access(u("f"), 2), -EROFS);
  EXPECT_EQ(sys_access(u("f"), 4), 0);
  ino->i_mode = S_IFCHR | 0666;
  EXPECT_EQ(sys_access(u("f"), 2), 0) << "a device is written to the device";
  m->mnt_flags &= ~MNT_READONLY;
  ino->i_mode = S_IFREG | 0755;
  m->mnt_flags |= MNT_NOEXEC;
  EXPECT_EQ(sys_access(u("f"), 1), -EACCES);
  m->mnt_flags &= ~MNT_NOEXEC;
  EXPECT_EQ(sys_access(u("f"), 1), 0);
  EXPECT_EQ(sys_access(u("absent"), 0), -ENOENT);
}

// chdir, fchdir (a path-only descriptor is enough) and chroot (CAP_SYS_CHROOT).
KERNEL_TEST_ON(FsBoard, AttrCalls, ChdirAndChroot) {
  mem_test::adopt_root(fs_test::fs());
  dentry* d = mem_test::mkdir(fs_test::fs().root(), "d", 0700);
  mem_test::mkfile(d, "inner");
  mem_test::mkfile(fs_test::fs().root(), "file");
  path start = current->fs->pwd;
  path_get(&start);
  EXPECT_EQ(sys_chdir(u("file")), -ENOTDIR);
  ASSERT_EQ(sys_chdir(u("d")), 0);
  EXPECT_EQ(current->fs->pwd.dentry, d);
  EXPECT_NE(mem_test::lookup("inner"), nullptr) << "relative names start there";
  set_fs_pwd(current->fs, &start);
  {
    AsUser as(1000, 1000);
    EXPECT_EQ(sys_chdir(u("d")), -EACCES);
  }
  filp* f = filp_open("d", static_cast<int>(O_PATH), 0);
  ASSERT_FALSE(IS_ERR(f));
  int fd = fs_test::install(f);
  ASSERT_EQ(sys_fchdir(static_cast<unsigned>(fd)), 0);
  EXPECT_EQ(current->fs->pwd.dentry, d);
  set_fs_pwd(current->fs, &start);
  filp* g = filp_open("file", O_RDONLY, 0);
  int gfd = fs_test::install(g);
  EXPECT_EQ(sys_fchdir(static_cast<unsigned>(gfd)), -ENOTDIR);
  EXPECT_EQ(sys_fchdir(999), -EBADF);
  {
    AsUser as(0, 0, {{CAP_TO_MASK(CAP_DAC_OVERRIDE), 0}});
    EXPECT_EQ(sys_chroot(u("d")), -EPERM);
  }
  path root = current->fs->root;
  path_get(&root);
  ASSERT_EQ(sys_chroot(u("d")), 0);
  EXPECT_EQ(current->fs->root.dentry, d);
  set_fs_root(current->fs, &root);
  path_put(&root);
  path_put(&start);
  for (int x : {fd, gfd}) EXPECT_EQ(sys_close(static_cast<unsigned>(x)), 0);
  settle();
}

}  // namespace
