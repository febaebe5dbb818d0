// The path walk: a table of names with their flags and results (dots, trailing slashes,
// links, mounts), names copied in from user memory at their length limits, every reason
// for the lock-free pass to give up ending as a reference walk would, the single-name
// and confined look-ups, permission checks, and lock-free walks racing renames and
// unmounts on the other processor.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include "user_pages.h"
#include "walk_fs.h"
#include <krevo/capability.h>
#include <krevo/cred.h>
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/fs_struct.h>
#include <krevo/kernel.h>
#include <krevo/mount.h>
#include <krevo/namei.h>
#include <krevo/rcupdate.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include "../../fs/internal.h"

namespace {

using namespace krevo;
using fs_test::FsBoard;
using krevo_test::TestFs;
using walk_test::mkdir;
using walk_test::mkfile;
using walk_test::mklink;
using walk_test::path_text;
using walk_test::steer;

// The tree every walk test starts from (cwd and root are the board's root):
//   /dir/{file, sub/deep, rel -> sub, abs -> /dir/file, self -> self, up -> ../dir}
//   /f, /lnkdir -> dir, /chain0 -> chain1 -> ... -> chain39 -> f (40 links),
//   /long0 -> ... -> long40 -> f (41 links), /mnt (another instance on it, holding
//   "inner"), /bindpt (the board's own /dir/sub again).
struct Tree {
  dentry* dir;
  dentry* file;
  dentry* sub;
  dentry* deep;
  dentry* mnt;
  TestFs over;
  dentry* inner;
};

Tree build_tree() {
  TestFs& fs = fs_test::fs();
  walk_test::adopt_root(fs);
  Tree t;
  t.dir = mkdir(fs, fs.root(), "dir");
  t.file = mkfile(fs, t.dir, "file");
  t.sub = mkdir(fs, t.dir, "sub");
  t.deep = mkfile(fs, t.sub, "deep");
  mklink(fs, t.dir, "rel", "sub");
  mklink(fs, t.dir, "abs", "/dir/file");
  mklink(fs, t.dir, "self", "self");
  mklink(fs, t.dir, "up", "../dir");
  mkfile(fs, fs.root(), "f");
  mklink(fs, fs.root(), "lnkdir", "dir");
  char name[16], next[16];
  for (int i = 0; i < 40; i++) {
    std::snprintf(name, sizeof(name), "chain%d", i);
    std::snprintf(next, sizeof(next), "chain%d", i + 1);
    mklink(fs, fs.root(), name, i == 39 ? "f" : next);
  }
  for (int i = 0; i < 41; i++) {
    std::snprintf(name, sizeof(name), "long%d", i);
    std::snprintf(next, sizeof(next), "long%d", i + 1);
    mklink(fs, fs.root(), name, i == 40 ? "f" : next);
  }
  t.mnt = mkdir(fs, fs.root(), "mnt");
  t.over = krevo_test::make_test_fs(nullptr, 1, false);
  walk_test::adopt_root(t.over);
  t.inner = mkfile(t.over, t.over.root(), "inner");
  path where = fs.path_of(t.mnt);
  path_get(&where);
  EXPECT_EQ(do_add_mount(t.over.mnt, &where, 0), 0);
  path_put(&where);
  // A bind of /dir/sub at /bindpt.
  dentry* bindpt = mkdir(fs, fs.root(), "bindpt");
  mount* bind = clone_mnt(fs.mnt, t.sub, 0);
  path bwhere = fs.path_of(bindpt);
  path_get(&bwhere);
  EXPECT_EQ(do_add_mount(bind, &bwhere, 0), 0);
  path_put(&bwhere);
  steer() = walk_test::Steer{};
  return t;
}

// The result of a kernel-name walk: the path text, or "E" and the error number.
std::string walk(const char* name, unsigned flags) {
  path p;
  int err = kern_path(name, flags, &p);
  if (err) return "E" + std::to_string(-err);
  std::string text = path_text(p);
  path_put(&p);
  return text;
}

std::string E(int err) { return "E" + std::to_string(err); }

KERNEL_TEST_ON(FsBoard, Walk, CaseTable) {
  build_tree();
  struct Case {
    const char* name;
    unsigned flags;
    std::string result;
  } cases[] = {
      {"", 0, "/"},  // an empty kernel name is the start itself
      {"/", 0, "/"},
      {"///", 0, "/"},
      {".", 0, "/"},
      {"/..", 0, "/"},
      {"/../../dir", 0, "/dir"},
      {"dir/./sub/../file", 0, "/dir/file"},
      {"dir/file", 0, "/dir/file"},
      {"dir//file", 0, "/dir/file"},
      {"dir/file/", 0, E(ENOTDIR)},
      {"dir/file/.", 0, E(ENOTDIR)},
      {"dir/nope", 0, E(ENOENT)},
      {"dir/nope/x", 0, E(ENOENT)},
      {"f/x", 0, E(ENOTDIR)},
      {"f", LKF_DIRECTORY, E(ENOTDIR)},
      {"dir", LKF_DIRECTORY, "/dir"},
      {"dir/rel", 0, "/dir/rel"},
      {"dir/rel", LKF_FOLLOW, "/dir/sub"},
      {"dir/rel/", 0, "/dir/sub"},
      {"dir/rel/deep", 0, "/dir/sub/deep"},
      {"dir/abs", LKF_FOLLOW, "/dir/file"},
      {"dir/abs/", 0, E(ENOTDIR)},
      {"dir/self", LKF_FOLLOW, E(ELOOP)},
      {"dir/self", 0, "/dir/self"},
      {"dir/up/file", 0, "/dir/file"},
      {"lnkdir/sub/deep", 0, "/dir/sub/deep"},
      {"chain0", LKF_FOLLOW, "/f"},
      {"long0", LKF_FOLLOW, E(ELOOP)},
      {"mnt", 0, "/mnt"},
      {"mnt/inner", 0, "/mnt/inner"},
      {"mnt/inner/..", 0, E(ENOTDIR)},
      {"mnt/..", 0, "/"},
      {"mnt/../dir", 0, "/dir"},
      {"bindpt/deep", 0, "/bindpt/deep"},
      {"bindpt/..", 0, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.name + "\"");
    EXPECT_EQ(walk(c.name, c.flags), c.result);
  }
  // The mount's root, not the directory under it.
  path p;
  ASSERT_EQ(kern_path("mnt", 0, &p), 0);
  EXPECT_NE(p.mnt, fs_test::fs().vfsmnt());
  EXPECT_EQ(p.dentry, p.mnt->mnt_root);
  path_put(&p);
  // A mount-point look-up of the same name: the top-most mount's root at that place.
  ASSERT_EQ(kern_path_mountpoint(AT_FDCWD, "mnt", &p, 0), 0);
  EXPECT_EQ(p.dentry, p.mnt->mnt_root);
  EXPECT_NE(p.mnt, fs_test::fs().vfsmnt());
  path_put(&p);
  EXPECT_EQ(current->walk, nullptr) << "every walk restored its enclosing one";
}

// Names from user memory: up to 4079 characters inline, longer in a buffer of their
// own, 4096 or more refused; an empty one, or one that cannot be read.
TEST(Walk, NamesFromUserMemory) {
  FsBoard board;
  krevo_test::UserPages pages{board.env(), {krevo_test::Page::Mapped, krevo_test::Page::Mapped,
                                            krevo_test::Page::Hole, krevo_test::Page::Hole}};
  char* buf = reinterpret_cast<char*>(pages.host(0));
  pages.run_with_user_limit([&] {
    auto name_of = [&](std::size_t len) {
      std::memset(buf, 'a', len);
      buf[len] = 0;
      return reinterpret_cast<const char __user*>(static_cast<uintptr_t>(krevo_test::UserPages::kBase));
    };
    struct Case {
      std::size_t len;
      int err;
      bool inline_name;
    } cases[] = {{1, 0, true}, {4079, 0, true}, {4080, 0, false}, {4095, 0, false}, {4096, -ENAMETOOLONG, false}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.len);
      filename* n = getname(name_of(c.len));
      if (c.err) {
        EXPECT_EQ(PTR_ERR(n), c.err);
        continue;
      }
      ASSERT_FALSE(IS_ERR(n));
      EXPECT_EQ(std::strlen(n->name), c.len);
      EXPECT_EQ(n->name == n->iname, c.inline_name);
      putname(n);
    }
    int empty = 0;
    EXPECT_EQ(PTR_ERR(getname_flags(name_of(0), 0, &empty)), -ENOENT);
    EXPECT_EQ(empty, 1);
    filename* n = getname_flags(name_of(0), LKF_EMPTY, nullptr);
    ASSERT_FALSE(IS_ERR(n));
    EXPECT_STREQ(n->name, "");
    putname(n);
    // The string runs into the hole after the two pages.
    std::memset(buf + 8192 - 10, 'b', 10);
    EXPECT_EQ(PTR_ERR(getname(reinterpret_cast<const char __user*>(
                  static_cast<uintptr_t>(krevo_test::UserPages::kBase + 8192 - 10)))),
              -EFAULT);
    EXPECT_EQ(PTR_ERR(getname(reinterpret_cast<const char __user*>(
                  static_cast<uintptr_t>(krevo_test::UserPages::kBase + 8192)))),
              -EFAULT);
  });
}

// Every reason to leave lock-free mode ends as the reference walk ends.
KERNEL_TEST_ON(FsBoard, Walk, LockFreeGivesUpToTheSameResult) {
  Tree t = build_tree();
  TestFs& fs = fs_test::fs();
  walk_test::steer_revalidate(t.sub);
  walk_test::steer_permission(t.sub->d_inode);
  mklink(fs, t.dir, "viaop", "sub/deep", true);
  struct Case {
    const char* what;
    void (*set)();
    const char* name;
    unsigned flags;
    std::string result;
  } cases[] = {
      {"revalidate", [] { steer().revalidate_echild = true; }, "dir/sub/deep", 0, "/dir/sub/deep"},
      {"permission", [] { steer().permission_echild = true; }, "dir/sub/deep", 0, "/dir/sub/deep"},
      {"get_link", [] { steer().get_link_echild = true; }, "dir/viaop", LKF_FOLLOW, "/dir/sub/deep"},
      {"miss", [] {}, "dir/sub/absent", 0, E(ENOENT)},
      {"permission refused", [] { steer().permission_result = -EACCES; }, "dir/sub/deep", 0, E(EACCES)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    steer() = walk_test::Steer{};
    c.set();
    EXPECT_EQ(walk(c.name, c.flags), c.result);
  }
  // The steered answers were met lock-free first, then asked again with references.
  steer() = walk_test::Steer{};
  steer().revalidate_echild = true;
  EXPECT_EQ(walk("dir/sub", 0), "/dir/sub");
  EXPECT_GE(steer().rcu_revalidates, 1);
  EXPECT_GT(steer().revalidates, steer().rcu_revalidates);
  steer() = walk_test::Steer{};
  EXPECT_EQ(walk("dir/sub", 0), "/dir/sub");
  EXPECT_EQ(steer().revalidates, steer().rcu_revalidates) << "lock-free all the way";
  // A stale answer drops the entry; the file system then finds nothing under that name.
  steer().revalidate_result = 0;
  EXPECT_EQ(walk("dir/sub/deep", 0), E(ENOENT));
}

// A final weak revalidation that refuses gives -ESTALE after the third pass.
KERNEL_TEST_ON(FsBoard, Walk, StaleAfterThreePasses) {
  Tree t = build_tree();
  walk_test::steer_revalidate(t.over.root());
  steer().weak_stale = true;
  EXPECT_EQ(walk("mnt", 0), E(ESTALE)) << "the mount's root was reached by a jump";
  steer().weak_stale = false;
  EXPECT_EQ(walk("mnt", 0), "/mnt");
}

// Automount points: a plain look-up of the point stays; a walk through it mounts what
// the operation hands back; a point without the operation is -EREMOTE.
KERNEL_TEST_ON(FsBoard, Walk, Automount) {
  Tree t = build_tree();
  TestFs& fs = fs_test::fs();
  dentry* point = mkdir(fs, fs.root(), "auto");
  walk_test::make_automount(point);
  EXPECT_EQ(walk("auto", 0), "/auto") << "no mount for a plain look-up";
  TestFs am = krevo_test::make_test_fs(nullptr, 1, false);
  walk_test::adopt_root(am);
  mkfile(am, am.root(), "there");
  mntget(am.vfsmnt());  // what the operation hands back carries two references
  steer().automount_result = am.vfsmnt();
  EXPECT_EQ(walk("auto/there", 0), "/auto/there");
  EXPECT_EQ(steer().automounts, 1);
  EXPECT_EQ(walk("auto/there", 0), "/auto/there") << "mounted now: no second call";
  EXPECT_EQ(steer().automounts, 1);
  EXPECT_TRUE(am.mnt->mnt.mnt_flags & MNT_SHRINKABLE);
  dentry* bare = mkdir(fs, fs.root(), "bare");
  spin_lock(&bare->d_lockref.lock);
  bare->d_flags |= DCACHE_NEED_AUTOMOUNT;
  spin_unlock(&bare->d_lockref.lock);
  EXPECT_EQ(walk("bare/x", 0), E(EREMOTE));
}

// The single-name look-ups refuse dots, empty names and slashes before any file system
// is asked; a missing name gives a negative entry. The confined walk stays below its
// root; the parent walk hands back the last name.
KERNEL_TEST_ON(FsBoard, Walk, EntryPoints) {
  Tree t = build_tree();
  inode_lock(t.dir->d_inode);
  for (const char* bad : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(bad);
    steer().lookups = 0;
    EXPECT_EQ(PTR_ERR(lookup_one_len(bad, t.dir, static_cast<int>(std::strlen(bad)))), -EACCES);
    EXPECT_EQ(steer().lookups, 0);
  }
  EXPECT_EQ(PTR_ERR(lookup_one_len("a\0b", t.dir, 3)), -EACCES);
  dentry* missing = lookup_one_len("missing", t.dir, 7);
  ASSERT_FALSE(IS_ERR(missing));
  EXPECT_TRUE(d_is_negative(missing));
  EXPECT_EQ(steer().lookups, 1);
  dput(missing);
  dentry* found = lookup_one_len("file", t.dir, 4);
  EXPECT_EQ(found, t.file);
  dput(found);
  inode_unlock(t.dir->d_inode);
  found = lookup_one_len_unlocked("sub", t.dir, 3);
  EXPECT_EQ(found, t.sub);
  dput(found);

  path p;
  ASSERT_EQ(vfs_path_lookup(t.sub, fs_test::fs().vfsmnt(), "../../..", 0, &p), 0);
  EXPECT_EQ(p.dentry, t.sub) << "stays at the given root";
  path_put(&p);
  ASSERT_EQ(vfs_path_lookup(t.sub, fs_test::fs().vfsmnt(), "/deep", 0, &p), 0);
  EXPECT_EQ(p.dentry, t.deep) << "an absolute name starts at the given root";
  path_put(&p);

  for (const char* bad : {"dir/.", "dir/..", "/"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(PTR_ERR(kern_path_locked(bad, &p)), -EINVAL);
  }
  dentry* d = kern_path_locked("dir/newname", &p);
  ASSERT_FALSE(IS_ERR(d));
  EXPECT_TRUE(d_is_negative(d));
  EXPECT_EQ(p.dentry, t.dir);
  EXPECT_TRUE(rwsem_is_locked(&t.dir->d_inode->i_rwsem));
  inode_unlock(t.dir->d_inode);
  dput(d);
  path_put(&p);
}

// Relative names from a descriptor; an empty name with LKF_EMPTY is the descriptor's
// own file.
KERNEL_TEST_ON(FsBoard, Walk, FromADescriptor) {
  Tree t = build_tree();
  filp* dirf = krevo_test::open_entry(fs_test::fs(), t.dir, FM_READ, &empty_fops);
  int fd = fs_test::install(dirf);
  ASSERT_GE(fd, 0);
  filp* filef = krevo_test::open_entry(fs_test::fs(), t.file, FM_READ, &empty_fops);
  int ffd = fs_test::install(filef);
  path p;
  ASSERT_EQ(filename_lookup(fd, getname_kernel("sub/deep"), 0, &p, nullptr), 0);
  EXPECT_EQ(p.dentry, t.deep);
  path_put(&p);
  EXPECT_EQ(filename_lookup(ffd, getname_kernel("x"), 0, &p, nullptr), -ENOTDIR);
  ASSERT_EQ(filename_lookup(ffd, getname_kernel(""), LKF_EMPTY, &p, nullptr), 0);
  EXPECT_EQ(p.dentry, t.file);
  path_put(&p);
  EXPECT_EQ(filename_lookup(999, getname_kernel("x"), 0, &p, nullptr), -EBADF);
}

// "protected_symlinks": in a sticky, world-writable directory only the link's owner, or
// the directory's owner's own links, are followed.
KERNEL_TEST_ON(FsBoard, Walk, ProtectedSymlinks) {
  Tree t = build_tree();
  TestFs& fs = fs_test::fs();
  dentry* tmp = mkdir(fs, fs.root(), "tmp", 01777);
  tmp->d_inode->i_uid = 200;  // owned by B
  dentry* link = mklink(fs, tmp, "l", "/f");
  link->d_inode->i_uid = 100;  // owned by A
  sysctl_protected_symlinks = 1;
  cred* c = prepare_creds();
  ASSERT_NE(c, nullptr);
  const cred* old = override_creds(c);
  struct Case {
    kuid_t caller, dir_owner;
    std::string result;
  } cases[] = {{300, 200, E(EACCES)}, {100, 200, "/f"}, {300, 100, "/f"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.caller);
    c->fsuid = k.caller;
    tmp->d_inode->i_uid = k.dir_owner;
    EXPECT_EQ(walk("tmp/l", LKF_FOLLOW), k.result);
  }
  revert_creds(old);
  put_cred(c);
  sysctl_protected_symlinks = 0;
}

// The generic check: the owner's triplet alone, group, others, then the capability
// overrides; read-only instances and immutable inodes for writes.
KERNEL_TEST_ON(FsBoard, Permission, GenericCheck) {
  TestFs& fs = fs_test::fs();
  inode* file = krevo_test::make_inode(fs, S_IFREG | 0077);
  inode* dir = krevo_test::make_inode(fs, S_IFDIR | 0);
  inode* cdev = krevo_test::make_inode(fs, S_IFCHR | 0666);
  file->i_uid = 100;
  file->i_gid = 50;
  cred* c = prepare_creds();
  ASSERT_NE(c, nullptr);
  c->fsuid = 100;
  c->fsgid = 50;
  c->cap_effective = kernel_cap_t{};
  const cred* old = override_creds(c);
  EXPECT_EQ(inode_permission(file, ACC_READ), -EACCES) << "the owner's triplet alone";
  c->fsuid = 101;
  EXPECT_EQ(inode_permission(file, ACC_READ | ACC_WRITE), 0) << "group";
  c->fsgid = 51;
  EXPECT_EQ(inode_permission(file, ACC_READ | ACC_WRITE | ACC_EXEC), 0) << "others";
  EXPECT_EQ(inode_permission(dir, ACC_EXEC), -EACCES);
  cap_raise(c->cap_effective, CAP_DAC_OVERRIDE);
  EXPECT_EQ(inode_permission(dir, ACC_EXEC | ACC_READ), 0) << "a directory is searchable with the override";
  file->i_mode = S_IFREG | 0666;
  c->fsuid = 100;
  file->i_mode = S_IFREG | 0600;
  EXPECT_EQ(inode_permission(file, ACC_EXEC), -EACCES) << "no execute bit at all";
  cap_lower(c->cap_effective, CAP_DAC_OVERRIDE);
  cap_raise(c->cap_effective, CAP_DAC_READ_SEARCH);
  file->i_mode = S_IFREG | 0;
  EXPECT_EQ(inode_permission(file, ACC_READ), 0);
  EXPECT_EQ(inode_permission(file, ACC_WRITE), -EACCES);
  file->i_mode = S_IFREG | 0666;
  file->i_flags |= S_IMMUTABLE;
  EXPECT_EQ(inode_permission(file, ACC_WRITE), -EPERM) << "before any mode test";
  file->i_flags &= ~S_IMMUTABLE;
  file->i_uid = INVALID_UID;
  EXPECT_EQ(inode_permission(file, ACC_WRITE), -EACCES) << "an unmapped owner";
  file->i_uid = 100;
  fs.sb->s_flags |= MS_RDONLY;
  EXPECT_EQ(inode_permission(file, ACC_WRITE), -EROFS);
  EXPECT_EQ(inode_permission(cdev, ACC_WRITE), 0) << "a device is written elsewhere";
  fs.sb->s_flags &= ~MS_RDONLY;
  revert_creds(old);
  put_cred(c);
  for (inode* i : {file, dir, cdev}) iput(i);
}

// readlink copies the body without a NUL, cut to the buffer.
TEST(Permission, ReadlinkCopy) {
  FsBoard board;
  krevo_test::UserPages pages{board.env(), {krevo_test::Page::Mapped, krevo_test::Page::Hole}};
  pages.run_with_user_limit([&] {
    Tree t = build_tree();
    dentry* l = mklink(fs_test::fs(), t.dir, "body", "sub/deep");
    auto* ubuf = reinterpret_cast<char __user*>(static_cast<uintptr_t>(krevo_test::UserPages::kBase));
    std::memset(pages.host(0), 'x', 32);
    EXPECT_EQ(vfs_readlink(l, ubuf, 3), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pages.host(0)), 4), "subx");
    EXPECT_EQ(vfs_readlink(l, ubuf, 100), 8);
    EXPECT_EQ(pages.host(0)[8], 'x') << "no NUL";
    EXPECT_EQ(vfs_readlink(t.file, ubuf, 100), -EINVAL);
    EXPECT_EQ(readlink_copy(ubuf + 4096, 10, "abc"), -EFAULT);
    EXPECT_EQ(readlink_copy(ubuf, 10, ERR_PTR<const char>(-EIO)), -EIO);
  });
}

bool d_name_is(const dentry* d, const char* name) {
  return d->d_name.len == std::strlen(name) && !std::memcmp(d->d_name.name, name, d->d_name.len);
}

// Lock-free walks on CPU 0 while CPU 1 renames a directory on the way back and forth:
// each walk finds the entry or reports that the name is gone, never anything else.
TEST(Walk, RacesRenames) {
  FsBoard board;
  static Tree t;
  static volatile int stop;
  static int found, missing, other;
  stop = 0;
  found = missing = other = 0;
  board.env().run([] { t = build_tree(); });
  board.env().run_both(
      [] {
        for (int i = 0; i < 4000; i++) {
          path p;
          int err = kern_path("dir/sub/deep", 0, &p);
          if (!err) {
            if (p.dentry == t.deep) found++;
            else other++;
            path_put(&p);
          } else if (err == -ENOENT) {
            missing++;
          } else {
            other++;
          }
        }
        stop = 1;
      },
      [] {
        const char* names[2] = {"moved", "sub"};
        for (int i = 0; !stop; i++) {
          inode_lock(t.dir->d_inode);
          dentry* target = d_alloc_name(t.dir, names[i & 1]);
          d_add(target, nullptr);
          d_move(t.sub, target);
          inode_unlock(t.dir->d_inode);
          dput(target);
        }
      });
  board.env().run([] {
    EXPECT_EQ(other, 0);
    EXPECT_EQ(found + missing, 4000);
    // How many walks met the name depends on the host's scheduling; once the renames
    // stop, the walk finds the entry under whichever name it holds.
    const char* now = d_name_is(t.sub, "sub") ? "dir/sub/deep" : "dir/moved/deep";
    path p;
    ASSERT_EQ(kern_path(now, 0, &p), 0);
    EXPECT_EQ(p.dentry, t.deep);
    path_put(&p);
    rcu_barrier();
  });
}

// Lock-free walks on CPU 0 through a place where CPU 1 mounts and unmounts an instance:
// each walk ends in the mounted root's entry or in the bare directory's miss.
TEST(Walk, RacesUnmounts) {
  FsBoard board;
  static Tree t;
  static dentry* spot;
  static volatile int stop;
  static int inside, outside, other;
  stop = 0;
  inside = outside = other = 0;
  board.env().run([] {
    t = build_tree();
    spot = mkdir(fs_test::fs(), fs_test::fs().root(), "spot");
  });
  board.run_both_online(
      [] {
        for (int i = 0; i < 4000; i++) {
          path p;
          int err = kern_path("spot/inner", 0, &p);
          if (!err) {
            if (p.dentry == t.inner) inside++;
            else other++;
            path_put(&p);
          } else if (err == -ENOENT) {
            outside++;
          } else {
            other++;
          }
        }
        stop = 1;
      },
      [] {
        path where = fs_test::fs().path_of(spot);
        while (!stop) {
          mount* m = clone_mnt(t.over.mnt, t.over.root(), 0);
          path p = where;
          path_get(&p);
          if (do_add_mount(m, &p, 0)) other++;
          path_put(&p);
          namespace_lock();
          write_seqlock(&mount_lock);
          umount_tree(m, UMOUNT_SYNC);
          write_sequnlock(&mount_lock);
          namespace_unlock();
        }
      });
  board.env().run([] {
    EXPECT_EQ(other, 0);
    EXPECT_GT(inside + outside, 0);
    flush_delayed_mntput();
    rcu_barrier();
  });
}

}  // namespace
