// Path names as user programs see them: d_path with " (deleted)", entry paths with
// "//deleted", names of pseudo and temporary files, paths outside the task's root,
// getcwd's errors, and the buffer-size edges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fs_struct.h>
#include <krevo/slab.h>

namespace {

using namespace krevo;
using fs_test::FsBoard;
using krevo_test::add_entry;
using krevo_test::TestFs;

// A kernel buffer for path text.
struct PathBuf {
  char* buf;
  int size;
  explicit PathBuf(int n) : buf(static_cast<char*>(kmalloc(static_cast<size_t>(n), GFP_KERNEL))), size(n) {}
  ~PathBuf() { kfree(buf); }
};

std::string text(char* p) { return IS_ERR(p) ? "error " + std::to_string(PTR_ERR(p)) : std::string(p); }
std::string too_long() { return "error " + std::to_string(-ENAMETOOLONG); }

char* pipe_dname(dentry* d, char* buf, int len) {
  return dynamic_dname(d, buf, len, "pipe:[%lu]", d->d_inode->i_ino);
}
const dentry_operations pipe_ops = {.d_dname = pipe_dname};
const dentry_operations simple_ops = {.d_dname = simple_dname};

KERNEL_TEST_ON(FsBoard, PathText, DPath) {
  TestFs& fs = fs_test::fs();
  dentry* a = add_entry(fs, fs.root(), "a", S_IFDIR | 0755);
  dentry* b = add_entry(fs, a, "b", S_IFREG | 0644);
  PathBuf pb(256);
  path p = fs.path_of(b);
  EXPECT_EQ(text(d_path(&p, pb.buf, pb.size)), "/a/b");
  path root = fs.path_of(fs.root());
  EXPECT_EQ(text(d_path(&root, pb.buf, pb.size)), "/");
  // The task's root bounds the text.
  path at_a = fs.path_of(a);
  set_fs_root(current->fs, &at_a);
  EXPECT_EQ(text(d_path(&p, pb.buf, pb.size)), "/b");
  EXPECT_EQ(text(__d_path(&p, &at_a, pb.buf, pb.size)), "/b");
  EXPECT_EQ(text(d_absolute_path(&p, pb.buf, pb.size)), "/a/b");
  set_fs_root(current->fs, &root);
  // Sizes: exactly enough (the text and its NUL), one byte short.
  EXPECT_EQ(text(d_path(&p, pb.buf, 5)), "/a/b");
  EXPECT_EQ(text(d_path(&p, pb.buf, 4)), too_long());
  EXPECT_EQ(text(dentry_path_raw(b, pb.buf, pb.size)), "/a/b");
  EXPECT_EQ(text(dentry_path_raw(fs.root(), pb.buf, pb.size)), "/");
  EXPECT_EQ(text(dentry_path_raw(b, pb.buf, 4)), too_long());

  // Removed: marked.
  dentry_get(b);
  d_delete(b);
  EXPECT_EQ(text(d_path(&p, pb.buf, pb.size)), "/a/b (deleted)");
  EXPECT_EQ(text(dentry_path(b, pb.buf, pb.size)), "/a/b//deleted");
  EXPECT_EQ(text(dentry_path(b, pb.buf, 14)), "/a/b//deleted");
  EXPECT_EQ(text(dentry_path(b, pb.buf, 13)), too_long());
  EXPECT_EQ(text(dentry_path_raw(b, pb.buf, pb.size)), "/a/b");
  dput(b);
  dput(b);

  // A path of another tree, outside the task's root.
  TestFs other = krevo_test::make_test_fs(nullptr, 1, false);
  dentry* x = add_entry(other, other.root(), "x", S_IFREG | 0644);
  path px = other.path_of(x);
  EXPECT_EQ(__d_path(&px, &root, pb.buf, pb.size), nullptr) << "not below the root";
  EXPECT_EQ(text(d_absolute_path(&px, pb.buf, pb.size)), "error " + std::to_string(-EINVAL)) << "in no mounted tree";
  EXPECT_EQ(text(d_path(&px, pb.buf, pb.size)), "/x") << "d_path goes to the top";
  dput(x);
  dput(a);
}

// Pseudo files name themselves; temporary files are "#<inode number>", unlinked.
KERNEL_TEST_ON(FsBoard, PathText, PseudoAndTemporaryNames) {
  TestFs& fs = fs_test::fs();
  PathBuf pb(64);
  hashed_name q = QSTR_INIT("", 0);
  dentry* pipe = d_alloc_pseudo(fs.sb, &q);
  d_set_d_op(pipe, &pipe_ops);
  struct inode* ino = krevo_test::make_inode(fs, S_IFIFO | 0600);
  ino->i_ino = 4242;
  d_instantiate(pipe, ino);
  path pp = fs.path_of(pipe);
  EXPECT_EQ(text(d_path(&pp, pb.buf, pb.size)), "pipe:[4242]");
  EXPECT_EQ(text(d_path(&pp, pb.buf, 11)), too_long());
  dput(pipe);

  hashed_name qa = QSTR_INIT("anon", 4);
  dentry* anon = d_alloc_pseudo(fs.sb, &qa);
  d_set_d_op(anon, &simple_ops);
  path pa = fs.path_of(anon);
  EXPECT_EQ(text(d_path(&pa, pb.buf, pb.size)), "/anon (deleted)");
  dput(anon);

  dentry* tmp = d_alloc_name(fs.root(), "placeholder-of-a-temporary-file");
  struct inode* ti = krevo_test::make_inode(fs, S_IFREG | 0600);
  ti->i_ino = 123456789012ull & 0xffffffffu;
  set_nlink(ti, 1);
  d_tmpfile(tmp, ti);
  path pt = fs.path_of(tmp);
  std::string expect = "/#" + std::to_string(ti->i_ino) + " (deleted)";
  EXPECT_EQ(text(d_path(&pt, pb.buf, pb.size)), expect);
  EXPECT_EQ(ti->i_nlink, 0u);
  dput(tmp);
  rcu_barrier();
}

// getcwd: the text with its NUL, -ERANGE when it does not fit, -ENOENT for a removed
// directory, "(unreachable)" for one outside the root.
KERNEL_TEST_ON(FsBoard, PathText, Getcwd) {
  TestFs& fs = fs_test::fs();
  dentry* dir = add_entry(fs, fs.root(), "work", S_IFDIR | 0755);
  dentry* sub = add_entry(fs, dir, "sub", S_IFDIR | 0755);
  path ps = fs.path_of(sub);
  set_fs_pwd(current->fs, &ps);
  PathBuf pb(64);
  struct Case {
    unsigned long size;
    long result;
  } cases[] = {{64, 10}, {10, 10}, {9, -ERANGE}, {0, -ERANGE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::memset(pb.buf, 'z', 64);
    EXPECT_EQ(sys_getcwd(pb.buf, c.size), c.result);
    if (c.result > 0) {
      EXPECT_STREQ(pb.buf, "/work/sub");
    }
  }
  path root = fs.path_of(fs.root());
  set_fs_pwd(current->fs, &root);
  EXPECT_EQ(sys_getcwd(pb.buf, 64), 2);
  EXPECT_STREQ(pb.buf, "/");

  TestFs other = krevo_test::make_test_fs();
  dentry* far = add_entry(other, other.root(), "far", S_IFDIR | 0755);
  path pf = other.path_of(far);
  set_fs_pwd(current->fs, &pf);
  EXPECT_EQ(sys_getcwd(pb.buf, 64), 18);
  EXPECT_STREQ(pb.buf, "(unreachable)/far");

  set_fs_pwd(current->fs, &ps);
  dentry_get(sub);
  d_delete(sub);
  EXPECT_EQ(sys_getcwd(pb.buf, 64), -ENOENT);
  set_fs_pwd(current->fs, &root);
  dput(sub);
  dput(sub);
  dput(dir);
  dput(far);
}

}  // namespace
