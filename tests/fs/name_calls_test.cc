// The directory-changing calls: making nodes and directories (trailing slashes, device
// numbers), removing them (the special last components, the sticky rule, mount points),
// links ("protected_hardlinks", other mounts, unnamed files) and renames with their flags
// and traps; and that a removed file's inode goes only after its directory is unlocked.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include "mem_fs.h"
#include "user_task.h"
#include <krevo/capability.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/fs_struct.h>
#include <krevo/libfs.h>
#include <krevo/mount.h>
#include <krevo/namei.h>
#include <krevo/rwsem.h>
#include <krevo/sched.h>
#include <krevo/syscalls.h>
#include <krevo/sysctl.h>
#include <krevo/task_work.h>
#include <krevo/mm.h>
#include "../../fs/internal.h"

namespace {

using namespace krevo;
using fs_test::FsBoard;
using mem_test::AsUser;
using mem_test::lookup;
using mem_test::u;

dentry* root() { return fs_test::fs().root(); }

void fresh() {
  mem_test::adopt_root(fs_test::fs());
  current->fs->umask = 022;
}

KERNEL_TEST_ON(FsBoard, NameCalls, MakeNodes) {
  fresh();
  ASSERT_EQ(sys_mkdir(u("d/"), 0777), 0) << "a trailing slash names a directory";
  dentry* d = lookup("d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->d_inode->i_mode, S_IFDIR | 0755) << "less the umask";
  EXPECT_EQ(root()->d_inode->i_nlink, 3u);
  EXPECT_EQ(sys_mkdir(u("d"), 0777), -EEXIST);
  EXPECT_EQ(sys_mkdirat(AT_FDCWD, u("absent/x"), 0777), -ENOENT);
  EXPECT_EQ(sys_mknod(u("missing/"), S_IFREG | 0644, 0), -ENOENT);
  EXPECT_EQ(sys_mknod(u("x"), S_IFDIR | 0755, 0), -EPERM);
  EXPECT_EQ(sys_mknod(u("x"), 0170000, 0), -EINVAL);
  // The 32-bit user device number: minor bits 0-7 and 20-31, major bits 8-19.
  ASSERT_EQ(sys_mknod(u("c"), S_IFCHR | 0600, 0x12345u | (0xABCu << 20)), 0);
  EXPECT_EQ(lookup("c")->d_inode->i_rdev, MKDEV(0x123, 0xABC45));
  ASSERT_EQ(sys_mknodat(AT_FDCWD, u("f"), 0644, 99), 0);
  EXPECT_EQ(lookup("f")->d_inode->i_mode, S_IFREG | 0644) << "type 0 is a regular file";
  EXPECT_EQ(lookup("f")->d_inode->i_rdev, 0u);
  ASSERT_EQ(sys_mknod(u("p"), S_IFIFO | 0644, 5), 0);
  EXPECT_EQ(lookup("p")->d_inode->i_rdev, 0u);
  {
    AsUser as(1000, 1000);
    EXPECT_EQ(sys_mknod(u("s"), S_IFSOCK | 0600, 0), -EACCES) << "the root is not writable for 1000";
    root()->d_inode->i_mode = S_IFDIR | 0777;
    EXPECT_EQ(sys_mknod(u("b"), S_IFBLK | 0600, 1), -EPERM) << "devices need CAP_MKNOD";
    EXPECT_EQ(sys_mknod(u("s"), S_IFSOCK | 0600, 0), 0);
    EXPECT_EQ(lookup("s")->d_inode->i_uid, 1000u);
  }
  ASSERT_EQ(sys_symlink(u("f"), u("l")), 0);
  char body[8] = {};
  EXPECT_EQ(sys_readlink(u("l"), body, sizeof(body)), 1);
  EXPECT_STREQ(body, "f");
  EXPECT_EQ(sys_symlink(u(""), u("l2")), -ENOENT);
  root()->d_inode->i_flags |= S_DEAD;
  EXPECT_EQ(sys_mkdir(u("gone"), 0755), -ENOENT) << "a removed directory takes no new names";
  root()->d_inode->i_flags &= ~S_DEAD;
}

KERNEL_TEST_ON(FsBoard, NameCalls, Remove) {
  fresh();
  dentry* d = mem_test::mkdir(root(), "d");
  mem_test::mkfile(d, "inner");
  mem_test::mkfile(root(), "f");
  struct Case {
    long (*call)(const char __user*);
    const char* name;
    int err;
  } cases[] = {
      {sys_rmdir, ".", -EINVAL},     {sys_rmdir, "..", -ENOTEMPTY}, {sys_rmdir, "/", -EBUSY},
      {sys_rmdir, "f", -ENOTDIR},    {sys_rmdir, "d", -ENOTEMPTY},  {sys_rmdir, "absent", -ENOENT},
      {sys_unlink, "d", -EISDIR},    {sys_unlink, "f/", -ENOTDIR},  {sys_unlink, "absent", -ENOENT},
      {sys_unlink, "d/", -EISDIR},   {sys_unlink, ".", -EISDIR},    {sys_unlink, "absent/", -ENOENT},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(u(c.name)), c.err) << c.name;
  EXPECT_EQ(sys_unlinkat(AT_FDCWD, u("d"), 0x100), -EINVAL);
  ASSERT_EQ(sys_unlinkat(AT_FDCWD, u("d/inner"), 0), 0);
  inode* dino = d->d_inode;
  ihold(dino);
  ASSERT_EQ(sys_unlinkat(AT_FDCWD, u("d"), AT_REMOVEDIR), 0);
  EXPECT_TRUE(dino->i_flags & S_DEAD);
  EXPECT_EQ(lookup("d"), nullptr);
  EXPECT_EQ(root()->d_inode->i_nlink, 2u);
  iput(dino);
  ASSERT_EQ(sys_unlink(u("f")), 0);
  EXPECT_EQ(lookup("f"), nullptr);
}

// In a sticky directory only the file's owner, the directory's owner or CAP_FOWNER may
// remove or rename a name.
KERNEL_TEST_ON(FsBoard, NameCalls, StickyDirectory) {
  fresh();
  dentry* tmp = mem_test::mkdir(root(), "tmp", 01777);
  tmp->d_inode->i_uid = 500;
  for (const char* n : {"a", "b", "c"}) mem_test::mkfile(tmp, n)->d_inode->i_uid = 1000;
  {
    AsUser as(1001, 1001);
    EXPECT_EQ(sys_unlink(u("tmp/a")), -EPERM);
    EXPECT_EQ(sys_rename(u("tmp/a"), u("tmp/z")), -EPERM);
  }
  {
    AsUser as(1000, 1000);
    EXPECT_EQ(sys_unlink(u("tmp/a")), 0) << "its owner";
  }
  {
    AsUser as(500, 500);
    EXPECT_EQ(sys_unlink(u("tmp/b")), 0) << "the directory's owner";
  }
  {
    AsUser as(1001, 1001, {{CAP_TO_MASK(CAP_FOWNER), 0}});
    EXPECT_EQ(sys_rename(u("tmp/c"), u("tmp/z")), 0) << "CAP_FOWNER";
  }
}

KERNEL_TEST_ON(FsBoard, NameCalls, Links) {
  fresh();
  dentry* f = mem_test::mkfile(root(), "f");
  f->d_inode->i_uid = 1000;
  dentry* suid = mem_test::mkfile(root(), "suid", 04755);
  suid->d_inode->i_uid = 1001;
  mem_test::mkdir(root(), "d");
  root()->d_inode->i_mode = S_IFDIR | 0777;
  ASSERT_EQ(sys_link(u("f"), u("g")), 0);
  EXPECT_EQ(f->d_inode->i_nlink, 2u);
  EXPECT_EQ(lookup("g")->d_inode, f->d_inode);
  EXPECT_EQ(sys_link(u("d"), u("d2")), -EPERM) << "no links to directories";
  EXPECT_EQ(sys_link(u("f"), u("g")), -EEXIST);
  EXPECT_EQ(sys_linkat(AT_FDCWD, u("f"), AT_FDCWD, u("h"), 0x100), -EINVAL);
  {
    AsUser as(1000, 1000);
    EXPECT_EQ(sys_linkat(AT_FDCWD, u(""), AT_FDCWD, u("h"), AT_EMPTY_PATH), -ENOENT)
        << "an empty old name needs CAP_DAC_READ_SEARCH";
  }
  // The switch: "protected_hardlinks", 0 or 1, root only.
  ctl_table* sw = fs_sysctl_table;
  while (sw->procname && std::strcmp(sw->procname, "protected_hardlinks") != 0) sw++;
  ASSERT_NE(sw->procname, nullptr);
  EXPECT_EQ(sw->mode, 0600);
  for (const char* text : {"2", "-1", "1"}) {
    char buf[4];
    std::strcpy(buf, text);
    size_t len = std::strlen(buf);
    loff_t pos = 0;
    EXPECT_EQ(sw->proc_handler(sw, 1, buf, &len, &pos), std::strcmp(text, "1") ? -EINVAL : 0) << text;
  }
  EXPECT_EQ(sysctl_protected_hardlinks, 1);
  {
    AsUser as(1000, 1000);
    EXPECT_EQ(sys_link(u("suid"), u("s2")), -EPERM) << "another's set-user-ID file";
    EXPECT_EQ(sys_link(u("f"), u("f3")), 0) << "one's own";
  }
  {
    AsUser as(1001, 1001);
    EXPECT_EQ(sys_link(u("suid"), u("s2")), 0);
  }
  sysctl_protected_hardlinks = 0;

  // The same instance on another mount is another mount: -EXDEV.
  dentry* where = mem_test::mkdir(root(), "mnt");
  dentry* sub = mem_test::mkdir(root(), "sub");
  mount* bind = clone_mnt(fs_test::fs().mnt, sub, 0);
  ASSERT_FALSE(IS_ERR(bind));
  path wp = fs_test::fs().path_of(where);
  path_get(&wp);
  ASSERT_EQ(do_add_mount(bind, &wp, 0), 0);
  path_put(&wp);
  EXPECT_EQ(sys_link(u("f"), u("mnt/f")), -EXDEV);
  EXPECT_EQ(sys_rename(u("f"), u("mnt/f")), -EXDEV);
  EXPECT_EQ(sys_rmdir(u("mnt")), -EBUSY) << "a mount point in this name space";

  // An unnamed file links only when opened without O_EXCL.
  filp* t = filp_open("d", static_cast<int>(O_TMPFILE | O_RDWR), 0600);
  ASSERT_FALSE(IS_ERR(t)) << PTR_ERR(t);
  filp* x = filp_open("d", static_cast<int>(O_TMPFILE | O_RDWR | O_EXCL), 0600);
  ASSERT_FALSE(IS_ERR(x));
  int tfd = fs_test::install(t), xfd = fs_test::install(x);
  EXPECT_EQ(sys_linkat(tfd, u(""), AT_FDCWD, u("named"), AT_EMPTY_PATH), 0);
  EXPECT_EQ(lookup("named")->d_inode, t->inode);
  EXPECT_FALSE(t->inode->i_state & I_LINKABLE);
  EXPECT_EQ(sys_linkat(xfd, u(""), AT_FDCWD, u("named2"), AT_EMPTY_PATH), -ENOENT);
  for (int fd : {tfd, xfd}) EXPECT_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  task_work_run();
  flush_delayed_fput();
}

KERNEL_TEST_ON(FsBoard, NameCalls, Rename) {
  fresh();
  dentry* a = mem_test::mkdir(root(), "a");
  dentry* b = mem_test::mkdir(a, "b");
  mem_test::mkdir(b, "c");
  dentry* f = mem_test::mkfile(root(), "f");
  mem_test::mkfile(root(), "e");
  ASSERT_EQ(sys_link(u("f"), u("f2")), 0);
  struct Case {
    const char* from;
    const char* to;
    unsigned flags;
    int err;
  } cases[] = {
      {"a", "a/b/x", 0, -EINVAL},       // into its own subtree
      {"a/b/c", "a", 0, -ENOTEMPTY},    // onto an ancestor of the source
      {"a/b/c", "a", RENAME_EXCHANGE, -EINVAL},
      {"f", "e", RENAME_NOREPLACE, -EEXIST},
      {"f", "absent", RENAME_EXCHANGE, -ENOENT},
      {"absent", "x", 0, -ENOENT},
      {"f/", "x", 0, -ENOTDIR},
      {"f", "x/", 0, -ENOTDIR},
      {"f", "a", 0, -EISDIR},
      {"a", "f", 0, -ENOTDIR},
      {".", "x", 0, -EBUSY},
      {"f", "..", RENAME_NOREPLACE, -EEXIST},
      {"f", "..", 0, -EBUSY},
      {"f", "x", 8, -EINVAL},
      {"f", "x", RENAME_EXCHANGE | RENAME_NOREPLACE, -EINVAL},
  };
  for (const Case& c : cases) {
    mem_test::log() = {};
    EXPECT_EQ(sys_renameat2(AT_FDCWD, u(c.from), AT_FDCWD, u(c.to), c.flags), c.err) << c.from << " " << c.to;
    EXPECT_EQ(mem_test::log().renames, 0) << "refused before the file system: " << c.from << " " << c.to;
  }
  {
    AsUser as(0, 0);
    EXPECT_EQ(sys_renameat2(AT_FDCWD, u("f"), AT_FDCWD, u("x"), RENAME_WHITEOUT), -EPERM);
  }
  // Two names of one file: nothing happens, both stay.
  EXPECT_EQ(sys_rename(u("f"), u("f2")), 0);
  EXPECT_EQ(mem_test::log().renames, 0);
  EXPECT_EQ(lookup("f")->d_inode, lookup("f2")->d_inode);
  // Exchange swaps a file and a directory.
  ASSERT_EQ(sys_renameat2(AT_FDCWD, u("f"), AT_FDCWD, u("a/b"), RENAME_EXCHANGE), 0);
  EXPECT_EQ(lookup("f"), b);
  EXPECT_EQ(lookup("a/b")->d_inode, f->d_inode);
  EXPECT_NE(lookup("f/c"), nullptr);
  // A plain move over an existing file replaces it.
  inode* e = lookup("e")->d_inode;
  ihold(e);
  ASSERT_EQ(sys_renameat(AT_FDCWD, u("f2"), AT_FDCWD, u("e")), 0);
  EXPECT_EQ(lookup("f2"), nullptr);
  EXPECT_EQ(lookup("e")->d_inode, f->d_inode);
  EXPECT_EQ(e->i_nlink, 0u);
  iput(e);
  // A directory moved to another parent takes its link along.
  unsigned before = root()->d_inode->i_nlink;
  ASSERT_EQ(sys_rename(u("f"), u("a/moved")), 0);
  EXPECT_EQ(root()->d_inode->i_nlink, before - 1);
  EXPECT_NE(lookup("a/moved/c"), nullptr);
}

// lock_rename: the same parent once; an ancestor first, with the trap on the way down.
KERNEL_TEST_ON(FsBoard, NameCalls, LockRename) {
  fresh();
  dentry* a = mem_test::mkdir(root(), "a");
  dentry* b = mem_test::mkdir(a, "b");
  dentry* c = mem_test::mkdir(b, "c");
  dentry* x = mem_test::mkdir(root(), "x");
  EXPECT_EQ(lock_rename(a, a), nullptr);
  EXPECT_TRUE(rwsem_is_locked(&a->d_inode->i_rwsem));
  unlock_rename(a, a);
  EXPECT_EQ(lock_rename(c, a), b) << "a is c's ancestor: the trap is a's child towards c";
  EXPECT_TRUE(mutex_is_locked(&a->d_sb->s_vfs_rename_mutex));
  unlock_rename(c, a);
  EXPECT_EQ(lock_rename(a, c), b);
  unlock_rename(a, c);
  EXPECT_EQ(lock_rename(x, c), nullptr);
  unlock_rename(x, c);
  EXPECT_FALSE(mutex_is_locked(&a->d_sb->s_vfs_rename_mutex));
  EXPECT_FALSE(rwsem_is_locked(&x->d_inode->i_rwsem));
}

// The final reference of a removed file is dropped only once its directory is unlocked.
struct EvictSeen {
  inode* dir = nullptr;
  int evictions = 0;
  bool dir_locked = false;
};
EvictSeen g_evict;

void watch_evict(inode* ino) {
  if (g_evict.dir && ino != g_evict.dir) {
    g_evict.evictions++;
    g_evict.dir_locked = rwsem_is_locked(&g_evict.dir->i_rwsem);
  }
  truncate_inode_pages_final(&ino->i_data);
  clear_inode(ino);
}

int drop_at_last(inode*) { return 1; }

KERNEL_TEST_ON(FsBoard, NameCalls, RemovedInodeDroppedUnlocked) {
  static const super_operations ops = {.drop_inode = drop_at_last, .evict_inode = watch_evict};
  fresh();
  fs_test::fs().sb->s_op = &ops;
  mem_test::mkfile(root(), "f");
  g_evict = {root()->d_inode, 0, false};
  ASSERT_EQ(sys_unlink(u("f")), 0);
  EXPECT_EQ(g_evict.evictions, 1);
  EXPECT_FALSE(g_evict.dir_locked);
  g_evict = {};
  fs_test::fs().sb->s_op = nullptr;
}

// The calls made by a MIPS program through the system-call table, with the o32 argument
// words and records as a C library uses them.
TEST(NameCalls, FromAProgram) {
  FsBoard board(krevo_test::UserTask::board());
  krevo_test::KernelEnv& env = board.env();
  env.run([&env] {
    krevo_test::UserTask user(env);
    user.install();
    cputest::ElfImage img = user.load(std::string(KREVO_FS_PROGS) + "/u_namecalls.elf");
    mem_test::OwnSignals own;  // file-size limits apply
    fresh();
    task_struct* me = current;
    void* own_stack = me->stack;
    me->stack = user.ti();
    pt_regs r{};
    krevo_test::UserExit e = user.run(img.sym("__start"), r);
    me->stack = own_stack;
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, 9u) << "the closing break";
    auto ret = [&](int i) { return static_cast<s32>(user.user_word(img.sym("ret") + 4 * i)); };
    const long want[] = {0, 0, 0, -1, 0, 0, 0, 0, 0, 3, 0, 0, -EINVAL, 0, -1, 0, -ENOTEMPTY, 0, -ENOSYS, 0};
    for (int i = 0; i < 20; i++) {
      if (want[i] == -1) continue;
      EXPECT_EQ(ret(i), want[i]) << "call " << i;
    }
    EXPECT_GE(ret(3), 0);
    EXPECT_EQ(mem_test::log().last_fallocate_mode, 1);
    EXPECT_EQ(mem_test::log().last_fallocate_offset, 0x10);
    EXPECT_EQ(mem_test::log().last_fallocate_len, 0x30);
    inode* g = lookup("/d/g")->d_inode;
    EXPECT_EQ(i_size_read(g), 32) << "truncate64 to 4 GB + 4 KB, then ftruncate64 to 32";
    EXPECT_EQ(g->i_mode, S_IFREG | 04711);
    EXPECT_EQ(g->i_atime.tv_sec, 1000);
    EXPECT_NE(g->i_mtime.tv_sec, 2000) << "UTIME_OMIT";
    EXPECT_EQ(lookup("/l"), nullptr);
    EXPECT_EQ(current->fs->pwd.dentry, lookup("/d"));

    auto* st64 = static_cast<const unsigned char*>(user.user_ptr(img.sym("st64")));
    auto word = [](const unsigned char* p, unsigned off) {
      u32 w;
      std::memcpy(&w, p + off, 4);
      return w;
    };
    EXPECT_EQ(word(st64, 24), S_IFCHR | 0600u) << "followed to the node; less the umask";
    EXPECT_EQ(word(st64, 40), 0x105u) << "1:5 in the new encoding";
    auto* st = static_cast<const unsigned char*>(user.user_ptr(img.sym("st")));
    EXPECT_EQ(word(st, 20), S_IFLNK | 0777u);
    EXPECT_EQ(word(st, 48), 3u);
    EXPECT_EQ(std::string(static_cast<const char*>(user.user_ptr(img.sym("link_body"))), 3), "d/c");
    auto* dents = static_cast<const unsigned char*>(user.user_ptr(img.sym("dents")));
    std::set<std::string> names;
    for (long at = 0; at < ret(14);) {
      u16 reclen;
      std::memcpy(&reclen, dents + at + 16, 2);
      names.insert(reinterpret_cast<const char*>(dents + at + 19));
      at += reclen;
    }
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "c", "g"}));
    task_work_run();
    flush_delayed_fput();
  });
}

}  // namespace
