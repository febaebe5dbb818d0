// Opening by name and closing: the open request built from flags and mode, opens of
// existing, new, path-only and unnamed files with their refusals, the retry after a file
// system's stale answer, and the open, openat, creat and close calls from user memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include "user_pages.h"
#include "user_task.h"
#include "walk_fs.h"
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/fs_struct.h>
#include <krevo/kernel.h>
#include <krevo/mount.h>
#include <krevo/namei.h>
#include <krevo/sched.h>
#include <krevo/syscalls.h>
#include <krevo/task_work.h>
#include <krevo/workqueue.h>
#include "../../fs/internal.h"

namespace {

using namespace krevo;
using fs_test::FsBoard;
using walk_test::steer;

TEST(OpenFlags, Request) {
  constexpr int RW = ACC_READ | ACC_WRITE;
  constexpr int OPEN = LKF_OPEN, FOLLOW = LKF_FOLLOW;
  struct Case {
    unsigned flags;
    umode_t mode;
    int err;
    unsigned open_flag;
    umode_t req_mode;
    int acc, intent, lookup;
  } cases[] = {
      {O_RDONLY, 0777, 0, O_RDONLY, 0, ACC_READ, OPEN, FOLLOW},
      {3, 0, 0, 3, 0, RW, OPEN, FOLLOW},  // mode 3 is checked as read-write
      {O_WRONLY | O_CREAT | O_EXCL, 0177777, 0, O_WRONLY | O_CREAT | O_EXCL, S_IFREG | 07777, ACC_WRITE,
       OPEN | LKF_CREATE | LKF_EXCL, FOLLOW},
      {O_RDONLY | O_TRUNC, 0, 0, O_TRUNC, 0, RW, OPEN, FOLLOW},
      {__O_SYNC, 0, 0, O_SYNC, 0, ACC_READ, OPEN, FOLLOW},
      {O_CLOEXEC | FMODE_NONOTIFY_FLAG | O_NOFOLLOW | O_DIRECTORY, 0, 0, O_NOFOLLOW | O_DIRECTORY, 0, ACC_READ,
       OPEN, LKF_DIRECTORY},
      {O_PATH | O_RDWR | O_TRUNC | O_CREAT | O_NOFOLLOW, 0644, 0, O_PATH | O_NOFOLLOW, S_IFREG | 0644, 0, 0, 0},
      {O_TMPFILE | O_RDWR, 0600, 0, O_TMPFILE | O_RDWR, S_IFREG | 0600, RW, OPEN, LKF_DIRECTORY | FOLLOW},
      {O_TMPFILE | O_RDONLY, 0600, -EINVAL, 0, 0, 0, 0, 0},
      {__O_TMPFILE | O_RDWR, 0600, -EINVAL, 0, 0, 0, 0, 0},
      {O_TMPFILE | O_CREAT | O_RDWR, 0600, -EINVAL, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    open_flags op{};
    ASSERT_EQ(build_open_flags(static_cast<int>(c.flags), c.mode, &op), c.err);
    if (c.err) continue;
    EXPECT_EQ(static_cast<unsigned>(op.open_flag), c.open_flag);
    EXPECT_EQ(op.mode, c.req_mode);
    EXPECT_EQ(op.acc_mode, c.acc);
    EXPECT_EQ(op.intent, c.intent);
    EXPECT_EQ(op.lookup_flags, c.lookup);
  }
}

// /dir/{file, lnk -> file, plain/ (a directory without an unnamed-file operation)}.
struct Tree {
  dentry* dir;
  dentry* file;
  dentry* plain;
};

Tree build_tree() {
  krevo_test::TestFs& fs = fs_test::fs();
  walk_test::adopt_root(fs);
  Tree t;
  t.dir = walk_test::mkdir(fs, fs.root(), "dir");
  t.file = walk_test::mkfile(fs, t.dir, "file");
  walk_test::mklink(fs, t.dir, "lnk", "file");
  t.plain = walk_test::mkdir(fs, t.dir, "plain");
  walk_test::steer_permission(t.plain->d_inode);
  steer() = walk_test::Steer{};
  return t;
}

void drop(filp* f) {
  fput(f);
  task_work_run();
  flush_delayed_fput();
}

void settle() {
  flush_delayed_fput();
  (void)cancel_delayed_work_sync(&delayed_fput_work);
}

KERNEL_TEST_ON(FsBoard, Open, ByName) {
  build_tree();
  constexpr unsigned GONE = O_CREAT | O_EXCL | O_TRUNC | O_NOCTTY;
  struct Case {
    const char* name;
    unsigned flags;
    int err;
    unsigned mode_set = 0, mode_clear = 0;  // file mode bits that must be set / clear
  } cases[] = {
      {"dir/file", O_RDONLY, 0, FM_READ | FM_CAN_READ | FM_ATOMIC_POS, FM_WRITE},
      {"dir/file", O_RDWR | O_APPEND, 0, FM_READ | FM_WRITE | FM_WRITER | FM_CAN_WRITE, 0},
      {"dir/file", 3, 0, FM_SEEK, FM_READ | FM_WRITE},
      {"dir/file", O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0, FM_WRITE, FM_READ},
      {"dir/lnk", O_RDONLY, 0, FM_READ, 0},
      {"dir/lnk", O_RDONLY | O_NOFOLLOW, -ELOOP},
      {"dir/lnk", O_PATH | O_NOFOLLOW | O_RDWR, 0, FM_PATH, FM_READ | FM_WRITE},
      {"dir/file", O_PATH | O_DIRECTORY, -ENOTDIR},
      {"dir/file", O_RDWR | O_CREAT | O_EXCL, -EEXIST},
      {"dir/file", O_RDONLY | O_DIRECTORY, -ENOTDIR},
      {"dir/file/", O_RDONLY, -ENOTDIR},
      {"dir/file", O_RDONLY | O_DIRECT, -EINVAL},  // no direct transfers on this file
      {"dir", O_RDONLY | O_DIRECTORY, 0, FM_READ, 0},
      {"dir", O_WRONLY, -EISDIR},
      {"dir", O_RDONLY | O_CREAT, -EISDIR},
      {"dir/new/", O_RDWR | O_CREAT, -EISDIR},
      {"dir/absent", O_RDONLY, -ENOENT},
      {"dir/absent/x", O_RDWR | O_CREAT, -ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
    filp* f = filp_open(c.name, static_cast<int>(c.flags), 0644);
    if (c.err) {
      EXPECT_EQ(PTR_ERR(f), c.err);
      continue;
    }
    ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
    EXPECT_EQ(f->mode & c.mode_set, c.mode_set);
    EXPECT_EQ(f->mode & c.mode_clear, 0u);
    EXPECT_EQ(f->open_flags & GONE, 0u);
    drop(f);
  }
  EXPECT_EQ(steer().creates, 0);
  // A new file: made with the creation mode less the umask, then opened.
  current->fs->umask = 022;
  filp* f = filp_open("dir/new", static_cast<int>(O_WRONLY | O_CREAT | O_EXCL | O_TRUNC), 0666);
  ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
  EXPECT_EQ(steer().creates, 1);
  EXPECT_EQ(f->inode->i_mode, S_IFREG | 0644);
  EXPECT_EQ(f->open_flags, O_WRONLY);
  drop(f);
  f = filp_open("dir/new", static_cast<int>(O_RDWR | O_CREAT), 0666);
  ASSERT_FALSE(IS_ERR(f));
  EXPECT_EQ(steer().creates, 1) << "present: opened, not made again";
  drop(f);
  settle();
}

// What keeps an existing file from being opened: an executing file, read-only mounts,
// append-only and over-long files.
KERNEL_TEST_ON(FsBoard, Open, Refusals) {
  Tree t = build_tree();
  inode* ino = t.file->d_inode;
  atomic_set(&ino->i_writecount, -1);  // being executed
  EXPECT_EQ(PTR_ERR(filp_open("dir/file", O_WRONLY, 0)), -ETXTBSY);
  filp* f = filp_open("dir/file", O_RDONLY, 0);
  ASSERT_FALSE(IS_ERR(f));
  drop(f);
  atomic_set(&ino->i_writecount, 0);

  vfsmount* m = fs_test::fs().vfsmnt();
  m->mnt_flags |= MNT_READONLY;
  EXPECT_EQ(PTR_ERR(filp_open("dir/file", O_WRONLY, 0)), -EROFS);
  EXPECT_EQ(PTR_ERR(filp_open("dir/fresh", O_RDWR | O_CREAT, 0644)), -EROFS);
  EXPECT_EQ(PTR_ERR(filp_open("dir/file", O_RDONLY | O_TRUNC, 0)), -EROFS);
  f = filp_open("dir/file", O_RDONLY | O_CREAT, 0644);  // present: nothing to create
  EXPECT_FALSE(IS_ERR(f));
  if (!IS_ERR(f)) drop(f);
  m->mnt_flags &= ~MNT_READONLY;

  ino->i_flags |= S_APPEND;
  EXPECT_EQ(PTR_ERR(filp_open("dir/file", O_WRONLY, 0)), -EPERM);
  EXPECT_EQ(PTR_ERR(filp_open("dir/file", O_WRONLY | O_APPEND | O_TRUNC, 0)), -EPERM);
  f = filp_open("dir/file", O_WRONLY | O_APPEND, 0);
  EXPECT_FALSE(IS_ERR(f));
  if (!IS_ERR(f)) drop(f);
  ino->i_flags &= ~S_APPEND;

  ino->i_size = 3ll << 30;
  EXPECT_EQ(PTR_ERR(filp_open("dir/file", O_RDONLY, 0)), -EOVERFLOW);
  f = filp_open("dir/file", O_RDONLY | O_LARGEFILE, 0);
  EXPECT_FALSE(IS_ERR(f));
  if (!IS_ERR(f)) drop(f);
  ino->i_size = 0;
  EXPECT_EQ(atomic_read(&ino->i_writecount), 0) << "every refusal gave write access back";
  settle();
}

// Unnamed files: made in the directory, linkable unless O_EXCL; a directory without the
// operation refuses.
KERNEL_TEST_ON(FsBoard, Open, UnnamedFile) {
  Tree t = build_tree();
  filp* f = filp_open("dir", static_cast<int>(O_TMPFILE | O_RDWR), 0600);
  ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
  EXPECT_EQ(f->path.dentry->d_parent, t.dir);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f->path.dentry->d_name.name), f->path.dentry->d_name.len),
            "#" + std::to_string(f->inode->i_ino))
      << "named after its inode once made";
  EXPECT_TRUE(f->inode->i_state & I_LINKABLE);
  EXPECT_EQ(f->inode->i_nlink, 0u);
  drop(f);
  f = filp_open("dir", static_cast<int>(O_TMPFILE | O_RDWR | O_EXCL), 0600);
  ASSERT_FALSE(IS_ERR(f));
  EXPECT_FALSE(f->inode->i_state & I_LINKABLE);
  drop(f);
  EXPECT_EQ(PTR_ERR(filp_open("dir/plain", static_cast<int>(O_TMPFILE | O_RDWR), 0600)), -EOPNOTSUPP);
  EXPECT_EQ(PTR_ERR(filp_open("dir/file", static_cast<int>(O_TMPFILE | O_RDWR), 0600)), -ENOTDIR);
  settle();
}

// A file system's stale answer walks the name again; three in a row give up.
KERNEL_TEST_ON(FsBoard, Open, StaleOpenRetries) {
  build_tree();
  steer().stale_opens = 1;
  filp* f = filp_open("dir/file", O_RDONLY, 0);
  ASSERT_FALSE(IS_ERR(f));
  EXPECT_EQ(steer().opens, 2);
  drop(f);
  steer() = walk_test::Steer{};
  steer().stale_opens = 3;
  EXPECT_EQ(PTR_ERR(filp_open("dir/file", O_RDONLY, 0)), -ESTALE);
  EXPECT_EQ(steer().opens, 3);
  settle();
}

// The calls: names from user memory, descriptors installed only for opened files,
// close-on-exec kept with the descriptor, and an interrupted flush that still closes.
TEST(Open, Calls) {
  FsBoard board;
  krevo_test::UserPages pages{board.env(), {krevo_test::Page::Mapped, krevo_test::Page::Hole}};
  char* buf = reinterpret_cast<char*>(pages.host(0));
  pages.run_with_user_limit([&] {
    build_tree();
    auto user = [&](const char* s) {
      std::strcpy(buf, s);
      return reinterpret_cast<const char __user*>(static_cast<uintptr_t>(krevo_test::UserPages::kBase));
    };
    long fd = sys_open(user("dir/file"), static_cast<int>(O_RDONLY | O_CLOEXEC), 0);
    ASSERT_GE(fd, 0);
    filp* f = fcheck_files(current->files, static_cast<unsigned>(fd));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->open_flags & O_CLOEXEC, 0u);
    EXPECT_TRUE(get_close_on_exec(static_cast<unsigned>(fd)));
    long dirfd = sys_open(user("dir"), static_cast<int>(O_PATH), 0);
    ASSERT_GE(dirfd, 0);
    long rel = sys_openat(static_cast<int>(dirfd), user("file"), O_RDONLY, 0);
    ASSERT_GE(rel, 0);
    EXPECT_EQ(fcheck_files(current->files, static_cast<unsigned>(rel))->path.dentry,
              fcheck_files(current->files, static_cast<unsigned>(fd))->path.dentry);
    long made = sys_creat(user("dir/made"), 0600);
    ASSERT_GE(made, 0);
    filp* m = fcheck_files(current->files, static_cast<unsigned>(made));
    EXPECT_EQ(m->open_flags & O_ACCMODE, O_WRONLY);
    EXPECT_EQ(m->inode->i_mode & 0777, 0600);
    // Failures leave no descriptor behind: the next one is the same number.
    long next = sys_open(user("dir/absent"), O_RDONLY, 0);
    EXPECT_EQ(next, -ENOENT);
    EXPECT_EQ(sys_open(reinterpret_cast<const char __user*>(
                           static_cast<uintptr_t>(krevo_test::UserPages::kBase + 8192)),
                       O_RDONLY, 0),
              -EFAULT);
    EXPECT_EQ(sys_open(user("dir"), static_cast<int>(O_TMPFILE | O_RDONLY), 0), -EINVAL);
    long again = sys_open(user("dir/file"), O_RDONLY, 0);
    EXPECT_EQ(again, made + 1);
    // Closing: an interrupted flush reports -EINTR, and the descriptor is gone anyway.
    steer().flush_result = -ERESTARTSYS;
    EXPECT_EQ(sys_close(static_cast<unsigned>(again)), -EINTR);
    EXPECT_EQ(fcheck_files(current->files, static_cast<unsigned>(again)), nullptr);
    steer().flush_result = 0;
    EXPECT_EQ(sys_close(static_cast<unsigned>(again)), -EBADF);
    for (long d : {fd, dirfd, rel, made}) EXPECT_EQ(sys_close(static_cast<unsigned>(d)), 0);
    task_work_run();
    settle();
  });
}

// The calls made by a MIPS program with the o32 flag values.
TEST(Open, FromAProgram) {
  FsBoard board(krevo_test::UserTask::board());
  krevo_test::KernelEnv& env = board.env();
  env.run([&env] {
    krevo_test::UserTask user(env);
    user.install();
    cputest::ElfImage img = user.load(std::string(KREVO_FS_PROGS) + "/u_open.elf");
    Tree t = build_tree();
    task_struct* me = current;
    void* own_stack = me->stack;
    me->stack = user.ti();
    pt_regs r{};
    krevo_test::UserExit e = user.run(img.sym("__start"), r);
    me->stack = own_stack;
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, 9u) << "the closing break";
    auto ret = [&](int i) { return static_cast<s32>(user.user_word(img.sym("ret") + 4 * i)); };
    for (int i = 0; i < 4; i++) ASSERT_GE(ret(i), 0) << i;
    EXPECT_TRUE(get_close_on_exec(static_cast<unsigned>(ret(0))));
    filp* made = fcheck_files(current->files, static_cast<unsigned>(ret(1)));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->open_flags, O_WRONLY);
    EXPECT_EQ(made->inode->i_mode, S_IFREG | 0640);
    filp* tmp = fcheck_files(current->files, static_cast<unsigned>(ret(3)));
    ASSERT_NE(tmp, nullptr);
    EXPECT_EQ(tmp->path.dentry->d_parent, t.dir);
    EXPECT_TRUE(tmp->mode & FM_WRITE);
    EXPECT_EQ(ret(4), -EINVAL);
    EXPECT_EQ(ret(5), -ENOTDIR);
    EXPECT_EQ(ret(6), -EEXIST);
    EXPECT_EQ(ret(7), 0);
    EXPECT_EQ(fcheck_files(current->files, static_cast<unsigned>(ret(2))), nullptr);
    for (int i : {0, 1, 3}) EXPECT_EQ(sys_close(static_cast<unsigned>(ret(i))), 0);
    task_work_run();
    settle();
  });
}

}  // namespace
