// kernfs through the file system: listings in hash order that resume by position,
// cached entries revalidated against the tree, attributes kept in the nodes across
// rebuilt inodes, link counts, relative link text, extended attributes, the owner's
// directory hooks, and one super block per hierarchy and tag.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "kernfs_board.h"
#include <krevo/dcache.h>
#include <krevo/fdtable.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/kernfs.h>
#include <krevo/mount.h>
#include <krevo/namei.h>
#include <krevo/slab.h>
#include <krevo/syscalls.h>
#include "../../fs/kernfs/kernfs-internal.h"

namespace {

using namespace krevo;
using kernfs_test::KernfsBoard;
using kernfs_test::list_dir;
using kernfs_test::open_path;
using kernfs_test::read_link;
using kernfs_test::stat_path;
using kernfs_test::StatResult;

const kernfs_ops no_ops{};

kernfs_node* dir(kernfs_node* parent, const char* name, const void* ns = nullptr) {
  kernfs_node* kn = kernfs_create_dir_ns(parent, name, 0755, nullptr, ns);
  EXPECT_FALSE(IS_ERR(kn)) << name;
  return kn;
}

kernfs_node* file(kernfs_node* parent, const char* name, const void* ns = nullptr) {
  kernfs_node* kn = kernfs_create_file_ns(parent, name, 0644, 4096, &no_ops, nullptr, ns);
  EXPECT_FALSE(IS_ERR(kn)) << name;
  return kn;
}

std::vector<std::string> list_path(const char* path, unsigned buf_size = 4096) {
  int fd = open_path(path, O_RDONLY | O_DIRECTORY);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return {};
  std::vector<std::string> names = list_dir(fd, buf_size);
  kernfs_test::close_fd(fd);
  return names;
}

// Names in the order of their hashes, after "." and "..".
std::vector<std::string> hash_order(std::vector<std::string> names, const void* ns = nullptr) {
  std::sort(names.begin(), names.end(), [ns](const std::string& a, const std::string& b) {
    return kernfs_name_hash(a.c_str(), ns) < kernfs_name_hash(b.c_str(), ns);
  });
  names.insert(names.begin(), {".", ".."});
  return names;
}

// A listing of one entry per call (24-byte records for two-letter names) resumes at the
// entry that did not fit; after the remembered entry is removed it resumes by hash and
// loses nothing.
KERNEL_TEST_ON(KernfsBoard, KernfsVfs, ListingByHashPositionResumes) {
  kernfs_root* root = kernfs_test::mount_hierarchy("/k");
  std::vector<std::string> names;
  for (char c = 'a'; c <= 'j'; c++) names.push_back(std::string("n") + c);
  for (const std::string& n : names) file(root->kn, n.c_str());
  kernfs_node* gone = dir(root->kn, "zz");  // a deactivated node is skipped
  kernfs_get(gone);
  kernfs_remove(gone);
  EXPECT_EQ(list_path("/k"), hash_order(names));
  EXPECT_EQ(list_path("/k", 24), hash_order(names)) << "one entry per call";
  kernfs_put(gone);

  // Stop after the third child: the fourth is remembered, then removed.
  std::vector<std::string> order = hash_order(names);
  int fd = open_path("/k", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::vector<std::string> seen = list_dir(fd, 24, 5);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(kernfs_remove_by_name(root->kn, order[5].c_str()), 0);
  std::vector<std::string> rest = list_dir(fd, 24);
  kernfs_test::close_fd(fd);
  seen.insert(seen.end(), rest.begin(), rest.end());
  std::set<std::string> want(order.begin(), order.end()), got(seen.begin(), seen.end());
  want.erase(order[5]);
  EXPECT_EQ(got, want);
  EXPECT_LE(seen.size(), want.size() + 1) << "at most the nearest neighbour again";
}

// A listing whose last handed-out entry is removed while the entry is being copied out
// (the tree is unlocked then) goes on from its position and loses none of the others.
struct RemovingLister {
  readdir_context ctx;
  kernfs_node* parent;
  std::string victim;
  std::vector<std::string> names;
};

int removing_actor(readdir_context* ctx, const char* name, int len, loff_t, u64, unsigned) {
  auto* l = reinterpret_cast<RemovingLister*>(ctx);
  l->names.emplace_back(name, static_cast<std::size_t>(len));
  if (l->names.back() == l->victim) EXPECT_EQ(kernfs_remove_by_name(l->parent, name), 0);
  return 0;
}

KERNEL_TEST_ON(KernfsBoard, KernfsVfs, ListingGoesOnAfterTheEmittedEntryIsRemoved) {
  kernfs_root* root = kernfs_test::mount_hierarchy("/k");
  std::vector<std::string> names;
  for (int i = 0; i < 24; i++) names.push_back("e" + std::to_string(i));
  for (const std::string& n : names) file(root->kn, n.c_str());
  int fd = open_path("/k", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  filp* f = fget(static_cast<unsigned>(fd));
  for (const std::string& victim : names) {
    RemovingLister l{{removing_actor, 0}, root->kn, victim, {}};
    ASSERT_EQ(vfs_llseek(f, 0, SEEK_SET), 0);
    ASSERT_EQ(iterate_dir(f, &l.ctx), 0);
    std::set<std::string> got(l.names.begin(), l.names.end());
    for (const std::string& n : names) EXPECT_TRUE(got.count(n)) << n << " lost after " << victim << " went";
    file(root->kn, victim.c_str());
  }
  fput(f);
  kernfs_test::close_fd(fd);
}

// Cached entries: a removed node's name is gone, a renamed node's old name is gone and
// its new name found; a node moved into another directory shows there.
KERNEL_TEST_ON(KernfsBoard, KernfsVfs, CachedEntriesFollowTheTree) {
  kernfs_root* root = kernfs_test::mount_hierarchy("/k");
  kernfs_node* a = dir(root->kn, "a");
  kernfs_node* b = dir(root->kn, "b");
  kernfs_node* f = file(a, "f");
  kernfs_node* g = file(a, "g");
  EXPECT_EQ(stat_path("/k/a/f").err, 0);
  EXPECT_EQ(stat_path("/k/a/g").err, 0);
  EXPECT_EQ(stat_path("/k/a/h").err, -ENOENT);
  file(a, "h");
  EXPECT_EQ(stat_path("/k/a/h").err, 0) << "a negative entry asks the tree again";
  kernfs_remove(f);
  EXPECT_EQ(stat_path("/k/a/f").err, -ENOENT);
  u32 ino = g->ino;
  ASSERT_EQ(kernfs_rename(g, a, "renamed"), 0);
  EXPECT_EQ(stat_path("/k/a/g").err, -ENOENT);
  StatResult r = stat_path("/k/a/renamed");
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(r.ino, ino);
  ASSERT_EQ(kernfs_rename(g, b, "moved"), 0);
  EXPECT_EQ(stat_path("/k/a/renamed").err, -ENOENT);
  EXPECT_EQ(stat_path("/k/b/moved").ino, ino);
}

// Mode and owner live in the node: they survive the inode being dropped and rebuilt.
// A directory's link count is its subdirectories plus 2.
KERNEL_TEST_ON(KernfsBoard, KernfsVfs, AttributesSurviveRebuiltInodes) {
  kernfs_root* root = kernfs_test::mount_hierarchy("/k");
  kernfs_node* d = dir(root->kn, "d");
  for (const char* n : {"s1", "s2", "s3"}) dir(d, n);
  for (const char* n : {"f1", "f2", "f3", "f4", "f5"}) file(d, n);
  StatResult r = stat_path("/k/d");
  EXPECT_EQ(r.nlink, 5u);
  EXPECT_EQ(r.mode, S_IFDIR | 0755u);
  kernfs_node* f = kernfs_find_and_get(d, "f1");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(sys_chmod("/k/d/f1", 0600), 0);
  ASSERT_EQ(sys_chown("/k/d/f1", 42, 43), 0);
  EXPECT_EQ(f->mode, S_IFREG | 0600) << "the node's own mode changes";
  super_block* sb = kernfs_test::sb_of("/k");
  ASSERT_NE(sb, nullptr);
  shrink_dcache_sb(sb);
  EXPECT_EQ(ilookup(sb, f->ino), nullptr) << "the inode went with its entry";
  r = stat_path("/k/d/f1");
  EXPECT_EQ(r.mode, S_IFREG | 0600u);
  EXPECT_EQ(r.uid, 42u);
  attr_change ch{};
  ch.valid = CHG_MODE;
  ch.new_mode = S_IFREG | 0400;
  ASSERT_EQ(kernfs_setattr(f, &ch), 0);
  EXPECT_EQ(stat_path("/k/d/f1").mode, S_IFREG | 0400u) << "an owner's change shows through the cached inode";
  kernfs_put(f);
}

// Link text is relative to the link's directory.
KERNEL_TEST_ON(KernfsBoard, KernfsVfs, RelativeLinkText) {
  kernfs_root* root = kernfs_test::mount_hierarchy("/k");
  kernfs_node* a = dir(root->kn, "a");
  kernfs_node* b = dir(a, "b");
  kernfs_node* c = dir(a, "c");
  kernfs_node* d = dir(c, "d");
  kernfs_node* x = dir(root->kn, "x");
  kernfs_node* y = dir(x, "y");
  struct Row {
    kernfs_node* parent;
    const char* name;
    kernfs_node* target;
    const char* path;
    const char* text;
  } rows[] = {
      {b, "link", d, "/k/a/b/link", "../c/d"},
      {root->kn, "top", y, "/k/top", "x/y"},
      {d, "up", a, "/k/a/c/d/up", "../../../a"},
      {c, "child", d, "/k/a/c/child", "d"},
      {b, "root", root->kn, "/k/a/b/root", "error -22"},  // no name to point at
  };
  for (const Row& r : rows) {
    kernfs_node* kn = kernfs_create_link(r.parent, r.name, r.target);
    ASSERT_FALSE(IS_ERR(kn)) << r.name;
    EXPECT_EQ(read_link(r.path), r.text) << r.path;
  }
  EXPECT_EQ(stat_path("/k/a/b/link/").err, 0) << "the link leads to its target";
  EXPECT_EQ(stat_path("/k/a/b/link").mode, S_IFDIR | 0755u);
  EXPECT_EQ(read_link("/k/top"), "x/y");
}

// Extended attributes: "trusted." ones are kept in the node, "security." ones refused.
KERNEL_TEST_ON(KernfsBoard, KernfsVfs, ExtendedAttributes) {
  kernfs_root* root = kernfs_test::mount_hierarchy("/k");
  file(root->kn, "f");
  path p;
  ASSERT_EQ(kern_path("/k/f", LKF_FOLLOW, &p), 0);
  inode* ino = d_inode(p.dentry);
  const kernfs_xattr_handler* trusted = kernfs_xattr_handlers[0];
  const kernfs_xattr_handler* security = kernfs_xattr_handlers[1];
  EXPECT_STREQ(trusted->prefix, "trusted.");
  EXPECT_STREQ(security->prefix, "security.");
  EXPECT_EQ(security->set(security, p.dentry, ino, "label", "x", 1, 0), -EOPNOTSUPP);
  EXPECT_EQ(trusted->set(trusted, p.dentry, ino, "note", "hello", 5, XATTR_CREATE), 0);
  EXPECT_EQ(trusted->set(trusted, p.dentry, ino, "note", "again", 5, XATTR_CREATE), -EEXIST);
  EXPECT_EQ(trusted->set(trusted, p.dentry, ino, "other", "x", 1, XATTR_REPLACE), -ENODATA);
  char* buf = static_cast<char*>(kzalloc(64, GFP_KERNEL));
  EXPECT_EQ(trusted->get(trusted, p.dentry, ino, "note", buf, 64), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(trusted->get(trusted, p.dentry, ino, "note", buf, 2), -ERANGE);
  EXPECT_EQ(security->get(security, p.dentry, ino, "label", buf, 64), -ENODATA);
  EXPECT_EQ(kernfs_iop_listxattr(p.dentry, buf, 64), 13) << "trusted.note and its NUL, for the administrator";
  EXPECT_STREQ(buf, "trusted.note");
  kfree(buf);
  path_put(&p);
}

// The directory system calls reach the owner's hooks; without hooks they are refused.
KERNEL_TEST_ON(KernfsBoard, KernfsVfs, DirectoryCallsReachTheOwner) {
  kernfs_root* root = kernfs_test::mount_hierarchy("/k");
  kernfs_root* bare = kernfs_test::mount_hierarchy("/bare", 0, nullptr);
  dir(bare->kn, "d");
  EXPECT_EQ(sys_mkdir("/k/made", 0755), 0);
  EXPECT_EQ(kernfs_test::hook_log().mkdirs, 1);
  EXPECT_EQ(kernfs_test::hook_log().last_name, "made");
  EXPECT_EQ(stat_path("/k/made").err, 0);
  EXPECT_EQ(sys_rename("/k/made", "/k/moved"), 0);
  EXPECT_EQ(stat_path("/k/made").err, -ENOENT);
  EXPECT_EQ(stat_path("/k/moved").err, 0);
  EXPECT_EQ(sys_rmdir("/k/moved"), 0);
  EXPECT_EQ(kernfs_test::hook_log().rmdirs, 1);
  EXPECT_EQ(stat_path("/k/moved").err, -ENOENT);
  EXPECT_EQ(kernfs_find_and_get(root->kn, "moved"), nullptr);
  EXPECT_EQ(sys_mkdir("/bare/x", 0755), -EPERM);
  EXPECT_EQ(sys_rmdir("/bare/d"), -EPERM);
  EXPECT_EQ(sys_rename("/bare/d", "/bare/e"), -EPERM);
}

// Mounts of one hierarchy share a super block per tag; a tagged directory shows each
// mount only the children of its tag.
KERNEL_TEST_ON(KernfsBoard, KernfsVfs, OneSuperBlockPerHierarchyAndTag) {
  static int t1, t2;
  kernfs_root* root = kernfs_test::mount_hierarchy("/k1", 0, &kernfs_test::test_syscall_ops, &t1);
  ASSERT_EQ(kernfs_test::mount_root("/k1b", root, &t1), 0);
  ASSERT_EQ(kernfs_test::mount_root("/k2", root, &t2), 0);
  super_block* sb1 = kernfs_test::sb_of("/k1");
  super_block* sb2 = kernfs_test::sb_of("/k2");
  EXPECT_EQ(kernfs_test::sb_of("/k1b"), sb1);
  EXPECT_NE(sb1, sb2);
  EXPECT_EQ(kernfs_super_ns(sb1), &t1);
  EXPECT_EQ(kernfs_super_ns(sb2), &t2);
  EXPECT_EQ(kernfs_root_from_sb(sb1), root);
  EXPECT_EQ(kernfs_root_from_sb(kernfs_test::sb_of("/")), nullptr);
  super_block* pinned = kernfs_pin_sb(root, &t2);
  EXPECT_EQ(pinned, sb2);
  if (pinned && !IS_ERR(pinned)) deactivate_super(pinned);
  static int t3;
  EXPECT_EQ(kernfs_pin_sb(root, &t3), nullptr);

  kernfs_node* net = dir(root->kn, "net");
  kernfs_enable_ns(net);
  dir(net, "eth0", &t1);
  dir(net, "lo", &t1);
  dir(net, "lo", &t2);
  kernfs_node* link = kernfs_create_link(net, "alias", kernfs_find_and_get_ns(net, "eth0", &t1));
  ASSERT_FALSE(IS_ERR(link));
  EXPECT_EQ(link->ns, &t1) << "a link in a tagged directory takes its target's tag";
  kernfs_put(link->symlink.target_kn);
  EXPECT_EQ(list_path("/k1/net"), hash_order({"eth0", "lo", "alias"}, &t1));
  EXPECT_EQ(list_path("/k2/net"), hash_order({"lo"}, &t2));
  EXPECT_EQ(stat_path("/k2/net/eth0").err, -ENOENT);
  StatResult l1 = stat_path("/k1/net/lo"), l2 = stat_path("/k2/net/lo");
  EXPECT_EQ(l1.err, 0);
  EXPECT_EQ(l2.err, 0);
  EXPECT_NE(l1.ino, l2.ino) << "two nodes of one name";

  // The entry of a node in a given super block.
  kernfs_node* lo2 = kernfs_find_and_get_ns(net, "lo", &t2);
  dentry* d = kernfs_node_dentry(lo2, sb2);
  ASSERT_FALSE(IS_ERR(d));
  EXPECT_EQ(kernfs_node_from_dentry(d), lo2);
  dput(d);
  kernfs_put(lo2);
}

}  // namespace
