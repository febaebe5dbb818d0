// The mount calls: the request word and its flag table, remounts, binds, propagation
// changes, moves, new mounts with subtypes, umount2's flags, pivot_root, propagation
// between peers and slaves (into another name space too), copying a name space for a new
// task and joining one, a path below a detached mount, and the strings and
// options of mount(2) in user memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "mount_calls.h"
#include "user_pages.h"
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/fs_struct.h>
#include <krevo/gfp.h>
#include <krevo/mount.h>
#include <krevo/namei.h>
#include <krevo/rwsem.h>
#include <krevo/nsproxy.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/syscalls.h>
#include <krevo/task.h>
#include <krevo/task_work.h>
#include <krevo/user_namespace.h>
#include "../../fs/internal.h"
#include "../../fs/pnode.h"

namespace {

using namespace krevo;
using fs_test::FsBoard;
using fs_test::make_dir;
using fs_test::mount_call;
using fs_test::mount_of;
using fs_test::mount_scratch;
using fs_test::umount_call;

// What a path's walk ends on (after following mounts) is this mount's root.
bool is_mounted_on(const char* name, mount* m) { return mount_of(name) == m; }

// A call on a path with flags, and its result.
struct PathRow {
  const char* path;
  unsigned long flags;
  int result;
};

// A scratch instance on /a with a directory /a/sub in it.
void scratch_on_a_with_sub() {
  make_dir("/", "a");
  ASSERT_EQ(mount_scratch("/a"), 0);
  make_dir("/a", "sub");
}

KERNEL_TEST_ON(FsBoard, MountCalls, RequestWordAndFlagTable) {
  fs_test::ScratchTypes types;
  make_dir("/", "a");
  // The old magic in the top half is dropped; the rest is the request.
  ASSERT_EQ(mount_scratch("/a", 0xC0ED0000ul | MS_RDONLY | MS_NOSUID | MS_NODEV), 0);
  mount* m = mount_of("/a");
  ASSERT_NE(m, fs_test::fs().mnt);
  EXPECT_EQ(m->mnt.mnt_flags & MNT_USER_SETTABLE_MASK, MNT_READONLY | MNT_NOSUID | MNT_NODEV | MNT_RELATIME);
  EXPECT_TRUE(m->mnt.mnt_sb->s_flags & MS_RDONLY);
  EXPECT_EQ(m->mnt_ns, fs_test::fs().mnt->mnt_ns);
  struct Row {
    unsigned long flags;
    int mnt_flags;
  };
  const Row rows[] = {
      {0, MNT_RELATIME},
      {MS_NOATIME | MS_NOEXEC, MNT_NOATIME | MNT_NOEXEC},
      {MS_NODIRATIME, MNT_NODIRATIME | MNT_RELATIME},
      {MS_STRICTATIME | MS_NOATIME, 0},
      {MS_RELATIME | MS_SYNCHRONOUS, MNT_RELATIME},
  };
  make_dir("/", "t");
  for (const Row& r : rows) {
    ASSERT_EQ(mount_scratch("/t", r.flags), 0) << std::hex << r.flags;
    EXPECT_EQ(mount_of("/t")->mnt.mnt_flags & MNT_USER_SETTABLE_MASK, r.mnt_flags) << std::hex << r.flags;
    EXPECT_EQ(umount_call("/t", 0), 0);
  }
  EXPECT_EQ(mount_call("x", "/a", nullptr, 0), -EINVAL) << "no type";
  EXPECT_EQ(mount_call("x", "/a", "nosuchfs", 0), -ENODEV);
  EXPECT_EQ(mount_call("x", "/a", "scratch.sub", 0), -ENODEV) << "a subtype of a type that has none";
  // Subtypes: after the first dot, empty without one; a dot and nothing is refused.
  make_dir("/", "f");
  ASSERT_EQ(mount_call("host:/x", "/f", "fuse.sshfs", 0), 0);
  EXPECT_STREQ(mount_of("/f")->mnt.mnt_sb->s_subtype, "sshfs");
  ASSERT_EQ(mount_call("y", "/f", "fuse", 0), 0);
  EXPECT_STREQ(mount_of("/f")->mnt.mnt_sb->s_subtype, "");
  mount* below = mount_of("/f");
  EXPECT_EQ(mount_call("z", "/f", "fuse.", 0), -EINVAL);
  EXPECT_TRUE(is_mounted_on("/f", below)) << "nothing was added";
  // Kernel-string copies: a null option pointer stays none.
  EXPECT_EQ(copy_mount_options(nullptr), nullptr);
}

KERNEL_TEST_ON(FsBoard, MountCalls, Remount) {
  fs_test::ScratchTypes types;
  scratch_on_a_with_sub();
  ASSERT_EQ(mount_call(nullptr, "/a", nullptr, MS_REMOUNT | MS_NOATIME), 0);
  mount* m = mount_of("/a");
  super_block* sb = m->mnt.mnt_sb;
  EXPECT_EQ(m->mnt.mnt_flags & MNT_USER_SETTABLE_MASK, MNT_NOATIME);
  // No access-time request: the mount's MNT_NOATIME stays.
  ASSERT_EQ(mount_call(nullptr, "/a", nullptr, MS_REMOUNT | MS_NOSUID), 0);
  EXPECT_EQ(m->mnt.mnt_flags & MNT_USER_SETTABLE_MASK, MNT_NOATIME | MNT_NOSUID);
  // A bind remount changes the mount alone.
  ASSERT_EQ(mount_call(nullptr, "/a", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), 0);
  EXPECT_TRUE(m->mnt.mnt_flags & MNT_READONLY);
  EXPECT_FALSE(sb->s_flags & MS_RDONLY);
  ASSERT_EQ(mount_call(nullptr, "/a", nullptr, MS_REMOUNT | MS_BIND), 0);
  EXPECT_FALSE(m->mnt.mnt_flags & MNT_READONLY);
  // An instance remount turns the instance read-only.
  ASSERT_EQ(mount_call(nullptr, "/a", nullptr, MS_REMOUNT | MS_RDONLY), 0);
  EXPECT_TRUE(sb->s_flags & MS_RDONLY);
  ASSERT_EQ(mount_call(nullptr, "/a", nullptr, MS_REMOUNT), 0);
  EXPECT_FALSE(sb->s_flags & MS_RDONLY);
  // A writer keeps the mount writable.
  ASSERT_EQ(mnt_want_write(&m->mnt), 0);
  EXPECT_EQ(mount_call(nullptr, "/a", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), -EBUSY);
  mnt_drop_write(&m->mnt);
  // Only the root of a mount; a locked flag cannot be dropped.
  EXPECT_EQ(mount_call(nullptr, "/a/sub", nullptr, MS_REMOUNT), -EINVAL);
  m->mnt.mnt_flags |= MNT_LOCK_NOSUID;
  EXPECT_EQ(mount_call(nullptr, "/a", nullptr, MS_REMOUNT), -EPERM);
  EXPECT_EQ(mount_call(nullptr, "/a", nullptr, MS_REMOUNT | MS_NOSUID), 0);
}

KERNEL_TEST_ON(FsBoard, MountCalls, PropagationChangeRequests) {
  fs_test::ScratchTypes types;
  scratch_on_a_with_sub();
  const PathRow rows[] = {
      {"/a", MS_SHARED | MS_PRIVATE, -EINVAL},
      {"/a", MS_PRIVATE | MS_RDONLY, -EINVAL},
      {"/a", MS_PRIVATE | MS_REC | MS_NOSUID, 0},  // MS_NOSUID is dropped before the check
      {"/a/sub", MS_SHARED, -EINVAL},              // not the root of its mount
      {"/a", MS_SHARED | MS_SILENT, 0},
      {"/a", MS_UNBINDABLE, 0},
  };
  for (const PathRow& r : rows) {
    EXPECT_EQ(mount_call(nullptr, r.path, nullptr, r.flags), r.result) << std::hex << r.flags;
  }
  mount* m = mount_of("/a");
  EXPECT_TRUE(IS_MNT_UNBINDABLE(m));
  EXPECT_FALSE(IS_MNT_SHARED(m));
  EXPECT_EQ(m->mnt_group_id, 0) << "the only member's group identifier was released";
  // An unbindable mount cannot be bound.
  make_dir("/", "b");
  EXPECT_EQ(mount_call("/a", "/b", nullptr, MS_BIND), -EINVAL);
}

KERNEL_TEST_ON(FsBoard, MountCalls, BindAndMove) {
  fs_test::ScratchTypes types;
  make_dir("/", "a");
  make_dir("/", "b");
  make_dir("/", "c");
  ASSERT_EQ(mount_scratch("/a"), 0);
  make_dir("/a", "in");
  ASSERT_EQ(mount_scratch("/a/in"), 0);
  mount* a = mount_of("/a");
  mount* in = mount_of("/a/in");
  // A plain bind copies the one mount; a recursive one its submounts as well.
  ASSERT_EQ(mount_call("/a", "/b", nullptr, MS_BIND), 0);
  mount* b = mount_of("/b");
  EXPECT_NE(b, a);
  EXPECT_EQ(b->mnt.mnt_root, a->mnt.mnt_root);
  EXPECT_EQ(mount_of("/b/in"), b) << "the submount was not copied";
  ASSERT_EQ(mount_call("/a", "/c", nullptr, MS_BIND | MS_REC), 0);
  mount* c_in = mount_of("/c/in");
  EXPECT_NE(c_in, mount_of("/c"));
  EXPECT_EQ(c_in->mnt.mnt_root, in->mnt.mnt_root);
  EXPECT_EQ(mount_call("", "/b", nullptr, MS_BIND), -EINVAL) << "an empty source";
  // Moves: not into its own subtree, only a mount's root, never the name space's top.
  EXPECT_EQ(mount_call("/a", "/a/in", nullptr, MS_MOVE), -ELOOP);
  make_dir("/", "d");
  EXPECT_EQ(mount_call("/", "/d", nullptr, MS_MOVE), -EINVAL);
  ASSERT_EQ(mount_call("/a/in", "/d", nullptr, MS_MOVE), 0);
  EXPECT_EQ(mount_of("/d"), in);
  EXPECT_EQ(mount_of("/a/in"), a);
  EXPECT_EQ(in->mnt_parent, fs_test::fs().mnt);
}

KERNEL_TEST_ON(FsBoard, MountCalls, Umount2) {
  fs_test::ScratchTypes types;
  scratch_on_a_with_sub();
  const PathRow refusals[] = {
      {"/a", 16, -EINVAL},
      {"/a", MNT_EXPIRE | MNT_DETACH, -EINVAL},
      {"/a", MNT_EXPIRE | MNT_FORCE, -EINVAL},
      {"/a/sub", 0, -EINVAL},  // not the root of a mount
  };
  for (const PathRow& r : refusals) {
    EXPECT_EQ(umount_call(r.path, static_cast<int>(r.flags)), r.result) << r.path << " " << r.flags;
  }
  // Expiry takes two calls with no use in between.
  mount* a = mount_of("/a");
  EXPECT_EQ(umount_call("/a", MNT_EXPIRE), -EAGAIN);
  EXPECT_EQ(umount_call("/a", MNT_EXPIRE), 0);
  EXPECT_NE(mount_of("/a"), a);
  ASSERT_EQ(mount_scratch("/a"), 0);
  a = mount_of("/a");
  EXPECT_EQ(umount_call("/a", MNT_EXPIRE), -EAGAIN);
  mntput(mntget(&a->mnt));  // a use clears the mark
  EXPECT_EQ(umount_call("/a", MNT_EXPIRE), -EAGAIN);
  // Busy: a reference or a child; a lazy unmount goes all the same.
  vfsmount* held = mntget(&a->mnt);
  EXPECT_EQ(umount_call("/a", MNT_EXPIRE), -EBUSY);
  EXPECT_EQ(umount_call("/a", 0), -EBUSY);
  EXPECT_EQ(umount_call("/a", MNT_DETACH), 0);
  EXPECT_EQ(a->mnt_ns, nullptr);
  EXPECT_TRUE(is_mounted_on("/a", fs_test::fs().mnt));
  mntput(held);
  // The caller's root is remounted read-only instead.
  super_block* root_sb = fs_test::fs().sb;
  fs_test::fs().mnt->mnt.mnt_flags &= ~MNT_LOCKED;
  EXPECT_EQ(umount_call("/", 0), 0);
  EXPECT_TRUE(root_sb->s_flags & MS_RDONLY);
  EXPECT_EQ(mount_of("/"), fs_test::fs().mnt);
  fs_test::fs().mnt->mnt.mnt_flags |= MNT_LOCKED;
  EXPECT_EQ(umount_call("/", 0), -EINVAL) << "a locked mount";
}

KERNEL_TEST_ON(FsBoard, MountCalls, PivotRoot) {
  fs_test::ScratchTypes types;
  make_dir("/", "a");
  make_dir("/", "elsewhere");
  ASSERT_EQ(mount_scratch("/a"), 0);
  make_dir("/a", "b");
  ASSERT_EQ(mount_scratch("/a/b"), 0);
  make_dir("/a/b", "old");
  mount* a = mount_of("/a");
  mount* b = mount_of("/a/b");
  // The name space's top cannot be the root that pivots away.
  EXPECT_EQ(sys_pivot_root("/a/b", "/a/b/old"), -EINVAL);
  // From a root inside /a.
  path a_root = {&a->mnt, a->mnt.mnt_root};
  set_fs_root(current->fs, &a_root);
  set_fs_pwd(current->fs, &a_root);
  EXPECT_EQ(sys_pivot_root("/", "/b/old"), -EBUSY) << "the new root is the root mount";
  EXPECT_EQ(sys_pivot_root("/b", "/"), -EBUSY) << "put-old on the root mount";
  make_dir("/b", "c");
  ASSERT_EQ(mount_scratch("/b/c"), 0);
  EXPECT_EQ(sys_pivot_root("/b/c", "/b/old"), -EINVAL) << "put-old is not below the new root";
  ASSERT_EQ(sys_pivot_root("/b", "/b/old"), 0);
  EXPECT_EQ(b->mnt_parent, fs_test::fs().mnt);
  EXPECT_EQ(a->mnt_parent, b);
  // The old root's users move to the new one; the test task is on no process list, so
  // it moves by hand.
  EXPECT_EQ(current->fs->root.mnt, &a->mnt);
  path b_root = {&b->mnt, b->mnt.mnt_root};
  set_fs_root(current->fs, &b_root);
  EXPECT_EQ(mount_of("/old"), a);
  EXPECT_EQ(sys_pivot_root("/old/b", "/old"), -EINVAL) << "the new root is not a mount's root";
}

// Propagation: a mount below a shared mount appears below its peers and slaves, one below
// a slave goes nowhere else, and unmounting takes the copies out again.
KERNEL_TEST_ON(FsBoard, MountCalls, SharedAndSlavePropagation) {
  fs_test::ScratchTypes types;
  make_dir("/", "m");
  make_dir("/", "peer");
  make_dir("/", "slave");
  ASSERT_EQ(mount_scratch("/m"), 0);
  make_dir("/m", "x");
  make_dir("/m", "y");
  ASSERT_EQ(mount_call(nullptr, "/m", nullptr, MS_SHARED), 0);
  ASSERT_EQ(mount_call("/m", "/peer", nullptr, MS_BIND), 0);
  ASSERT_EQ(mount_call("/m", "/slave", nullptr, MS_BIND), 0);
  ASSERT_EQ(mount_call(nullptr, "/slave", nullptr, MS_SLAVE), 0);
  mount* m = mount_of("/m");
  mount* peer = mount_of("/peer");
  mount* slave = mount_of("/slave");
  EXPECT_NE(m->mnt_group_id, 0);
  EXPECT_EQ(peer->mnt_group_id, m->mnt_group_id);
  EXPECT_EQ(slave->mnt_group_id, 0);
  EXPECT_TRUE(slave->mnt_master == m || slave->mnt_master == peer) << "a peer with the same root is the master";
  EXPECT_TRUE(list_empty(&slave->mnt_share));
  // Down from the group to the peer and the slave.
  ASSERT_EQ(mount_scratch("/m/x"), 0);
  mount* x = mount_of("/m/x");
  mount* peer_x = mount_of("/peer/x");
  mount* slave_x = mount_of("/slave/x");
  EXPECT_NE(peer_x, peer);
  EXPECT_NE(slave_x, slave);
  EXPECT_EQ(peer_x->mnt.mnt_sb, x->mnt.mnt_sb);
  EXPECT_EQ(slave_x->mnt.mnt_sb, x->mnt.mnt_sb);
  ASSERT_NE(slave_x->mnt_master, nullptr);
  EXPECT_EQ(slave_x->mnt_master->mnt_group_id, x->mnt_group_id) << "the slave's copy receives from x's group";
  EXPECT_EQ(peer_x->mnt_group_id, x->mnt_group_id);
  // Not back up from the slave.
  ASSERT_EQ(mount_scratch("/slave/y"), 0);
  EXPECT_NE(mount_of("/slave/y"), slave);
  EXPECT_EQ(mount_of("/m/y"), m);
  EXPECT_EQ(mount_of("/peer/y"), peer);
  // A propagated copy in use keeps the whole unmount back.
  vfsmount* held = mntget(&peer_x->mnt);
  EXPECT_EQ(umount_call("/m/x", 0), -EBUSY);
  mntput(held);
  ASSERT_EQ(umount_call("/m/x", 0), 0);
  EXPECT_EQ(mount_of("/peer/x"), peer);
  EXPECT_EQ(mount_of("/slave/x"), slave);
  // Making the slave private cuts it off; its own mount stays.
  ASSERT_EQ(mount_call(nullptr, "/slave", nullptr, MS_PRIVATE), 0);
  EXPECT_EQ(slave->mnt_master, nullptr);
  ASSERT_EQ(mount_scratch("/m/x"), 0);
  EXPECT_EQ(mount_of("/slave/x"), slave);
  EXPECT_NE(mount_of("/peer/x"), peer);
}

// Unmounting a mount whose copy on a slave has a mount stacked on top of it leaves the
// stacked mount in the copy's place.
KERNEL_TEST_ON(FsBoard, MountCalls, UnmountTucksStackedMountUnder) {
  fs_test::ScratchTypes types;
  make_dir("/", "m");
  make_dir("/", "s");
  ASSERT_EQ(mount_scratch("/m"), 0);
  make_dir("/m", "x");
  ASSERT_EQ(mount_call(nullptr, "/m", nullptr, MS_SHARED), 0);
  ASSERT_EQ(mount_call("/m", "/s", nullptr, MS_BIND), 0);
  ASSERT_EQ(mount_call(nullptr, "/s", nullptr, MS_SLAVE), 0);
  mount* s = mount_of("/s");
  ASSERT_EQ(mount_scratch("/m/x"), 0);
  mount* copy = mount_of("/s/x");
  ASSERT_NE(copy, s);
  ASSERT_EQ(mount_scratch("/s/x"), 0);
  mount* top = mount_of("/s/x");
  ASSERT_EQ(top->mnt_parent, copy);
  ASSERT_EQ(umount_call("/m/x", 0), 0);
  EXPECT_EQ(mount_of("/s/x"), top);
  EXPECT_EQ(top->mnt_parent, s) << "tucked under the slave at the copy's place";
  EXPECT_EQ(copy->mnt_ns, nullptr);
}

KERNEL_TEST_ON(FsBoard, MountCalls, CopyForNewTask) {
  fs_test::ScratchTypes types;
  make_dir("/", "a");
  ASSERT_EQ(mount_scratch("/a"), 0);
  make_dir("/a", "b");
  make_dir("/a", "c");
  ASSERT_EQ(mount_scratch("/a/b"), 0);
  ASSERT_EQ(mount_call(nullptr, "/a", nullptr, MS_SHARED), 0);
  mnt_namespace* ns = current->nsproxy ? current->nsproxy->mnt_ns : init_nsproxy.mnt_ns;
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(copy_mnt_ns(0, ns, &init_user_ns, nullptr), ns);
  put_mnt_ns(ns);
  // The child's context, with its working directory on /a/b.
  fs_struct* fs = copy_fs_struct(current->fs);
  ASSERT_NE(fs, nullptr);
  path pwd;
  ASSERT_EQ(kern_path("/a/b", 0, &pwd), 0);
  set_fs_pwd(fs, &pwd);
  path_put(&pwd);
  mnt_namespace* copy = copy_mnt_ns(CLONE_NEWNS, ns, &init_user_ns, fs);
  ASSERT_FALSE(IS_ERR(copy));
  EXPECT_NE(copy->ns.inum, 0u);
  EXPECT_GT(copy->seq, ns->seq);
  EXPECT_EQ(copy->mounts, ns->mounts);
  // The same mounts in order, new records, the same roots.
  list_head* o = ns->list.next;
  list_head* n = copy->list.next;
  for (; o != &ns->list && n != &copy->list; o = o->next, n = n->next) {
    mount* om = list_entry(o, mount, mnt_list);
    mount* nm = list_entry(n, mount, mnt_list);
    EXPECT_NE(om->mnt_id, nm->mnt_id);
    EXPECT_EQ(om->mnt.mnt_root, nm->mnt.mnt_root);
    EXPECT_EQ(nm->mnt_ns, copy);
  }
  EXPECT_TRUE(o == &ns->list && n == &copy->list);
  EXPECT_EQ(fs->root.mnt, &copy->root->mnt);
  mount* pwd_mnt = real_mount(fs->pwd.mnt);
  EXPECT_EQ(pwd_mnt->mnt_ns, copy);
  EXPECT_EQ(pwd_mnt->mnt.mnt_root, mount_of("/a/b")->mnt.mnt_root);
  free_fs_struct(fs);
  // The copy of the shared /a is its peer: a mount below /a appears in the copy too.
  mount* a = mount_of("/a");
  mount* copy_a = list_entry(copy->root->mnt_mounts.next, mount, mnt_child);
  ASSERT_EQ(copy_a->mnt.mnt_root, a->mnt.mnt_root);
  EXPECT_EQ(copy_a->mnt_group_id, a->mnt_group_id);
  unsigned copy_mounts = copy->mounts;
  ASSERT_EQ(mount_scratch("/a/c"), 0);
  mount* c = mount_of("/a/c");
  path c_dir = {&a->mnt, c->mnt_mountpoint};
  mount* copy_c = __lookup_mnt(&copy_a->mnt, c_dir.dentry);
  ASSERT_NE(copy_c, nullptr);
  EXPECT_EQ(copy_c->mnt.mnt_sb, c->mnt.mnt_sb);
  EXPECT_EQ(copy_c->mnt_ns, copy);
  EXPECT_EQ(copy->mounts, copy_mounts + 1);
  // Joining the copy: the caller's root and working directory move to its top, and only
  // for a context nobody else shares.
  auto* nsp = static_cast<nsproxy*>(kzalloc(sizeof(nsproxy), GFP_KERNEL));
  get_mnt_ns(ns);
  nsp->mnt_ns = ns;
  current->fs->users++;
  EXPECT_EQ(mntns_operations.install(nsp, &copy->ns), -EINVAL);
  current->fs->users--;
  ASSERT_EQ(mntns_operations.install(nsp, &copy->ns), 0);
  EXPECT_EQ(nsp->mnt_ns, copy);
  EXPECT_EQ(current->fs->root.mnt, &copy->root->mnt);
  EXPECT_EQ(current->fs->pwd.mnt, &copy->root->mnt);
  EXPECT_EQ(mntns_operations.owner(&copy->ns), &init_user_ns);
  path back = fs_test::fs().path_of(fs_test::fs().root());
  set_fs_root(current->fs, &back);
  set_fs_pwd(current->fs, &back);
  put_mnt_ns(nsp->mnt_ns);
  kfree(nsp);
  EXPECT_EQ(atomic_read(&copy->count), 1);
  put_mnt_ns(copy);
}

// A new task's proxy for CLONE_NEWNS names a copy, and its context follows into it; the
// proxy's last reference releases the copy.
KERNEL_TEST_ON(FsBoard, MountCalls, ProxyForNewNameSpace) {
  fs_test::ScratchTypes types;
  make_dir("/", "a");
  ASSERT_EQ(mount_scratch("/a"), 0);
  mnt_namespace* ns = init_nsproxy.mnt_ns;
  int refs = atomic_read(&ns->count);
  current->nsproxy = &init_nsproxy;
  ASSERT_EQ(copy_namespaces(CLONE_NEWNS, current), 0);
  nsproxy* n = current->nsproxy;
  ASSERT_NE(n, &init_nsproxy);
  mnt_namespace* copy = n->mnt_ns;
  EXPECT_NE(copy, ns);
  EXPECT_EQ(atomic_read(&ns->count), refs);
  EXPECT_EQ(current->fs->root.mnt, &copy->root->mnt);
  EXPECT_EQ(mount_of("/a")->mnt_ns, copy);
  // Names resolve in the copy; a mount there is not seen in the original.
  make_dir("/a", "only");
  ASSERT_EQ(mount_scratch("/a/only"), 0);
  EXPECT_EQ(mount_of("/a/only")->mnt_ns, copy);
  EXPECT_EQ(copy->mounts, ns->mounts + 1);
  mount* copied_a = mount_of("/a");
  ASSERT_EQ(atomic_read(&copy->count), 1);
  path back = fs_test::fs().path_of(fs_test::fs().root());
  set_fs_root(current->fs, &back);
  set_fs_pwd(current->fs, &back);
  switch_task_namespaces(current, &init_nsproxy);
  EXPECT_EQ(copied_a->mnt_ns, nullptr) << "the copy's tree went with its last reference";
  EXPECT_EQ(mount_of("/a")->mnt_ns, ns);
  get_nsproxy(&init_nsproxy);  // the reference switch_task_namespaces dropped
  current->nsproxy = nullptr;
}

// A path below a detached mount, its instance kept active and locked for the caller.
KERNEL_TEST_ON(FsBoard, MountCalls, MountSubtree) {
  fs_test::ScratchTypes types;
  fs_type* type = get_fs_type("scratch");
  ASSERT_NE(type, nullptr);
  vfsmount* m = vfs_kern_mount(type, 0, "sub", nullptr);
  put_filesystem(type);
  ASSERT_FALSE(IS_ERR(m));
  super_block* sb = m->mnt_sb;
  krevo_test::TestFs fs;
  fs.sb = sb;
  dentry* dir = d_alloc_name(m->mnt_root, "export");
  d_add(dir, krevo_test::make_inode(fs, S_IFDIR | 0755));
  int active = atomic_read(&sb->s_active);
  dentry* d = mount_subtree(m, "export");
  ASSERT_FALSE(IS_ERR(d));
  EXPECT_EQ(d, dir);
  // The unmounted mount's final release, queued as task work or on the delayed list.
  task_work_run();
  flush_delayed_mntput();
  EXPECT_EQ(atomic_read(&sb->s_active), active) << "the mount's reference became the caller's";
  EXPECT_FALSE(down_read_trylock(&sb->s_umount)) << "held for writing";
  up_write(&sb->s_umount);
  dput(d);
  deactivate_super(sb);
}

}  // namespace

namespace {

using krevo_test::Page;
using krevo_test::UserPages;

// The strings and options of mount(2) come from user memory: a copy stops at the first
// unreadable byte and is zero-filled, and nothing readable at all is -EFAULT.
TEST(MountCalls, UserStringsAndOptions) {
  FsBoard board;
  UserPages pages{board.env(), {Page::Mapped, Page::Hole}};
  auto* text = reinterpret_cast<char*>(pages.host(0));
  std::strcpy(text, "/a");
  std::strcpy(text + 16, "scratch");
  std::memcpy(text + 4096 - 4, "opts", 4);  // up to the hole, unterminated
  pages.run_with_user_limit([&] {
    fs_test::ScratchTypes types;
    make_dir("/", "a");
    set_fs(USER_DS);
    auto user = [&](std::uint32_t off) { return static_cast<const char*>(pages.user(off)); };
    void* options = copy_mount_options(user(4096 - 4));
    ASSERT_FALSE(IS_ERR(options));
    const char* page_text = static_cast<const char*>(options);
    EXPECT_EQ(std::memcmp(page_text, "opts", 4), 0);
    bool zero_filled = true;
    for (unsigned i = 4; i < 4096; i++) zero_filled &= page_text[i] == 0;
    EXPECT_TRUE(zero_filled);
    free_page(reinterpret_cast<unsigned long>(options));
    EXPECT_EQ(copy_mount_options(user(4096)), ERR_PTR<void>(-EFAULT));
    EXPECT_EQ(sys_mount(user(16), user(0), user(4096), 0, nullptr), -EFAULT) << "an unreadable type";
    EXPECT_EQ(sys_mount(user(16), user(0), user(16), 0, user(4096)), -EFAULT) << "unreadable options";
    ASSERT_EQ(sys_mount(user(16), user(0), user(16), MS_NOEXEC, user(4096 - 4)), 0);
    mount* m = mount_of("/a");
    EXPECT_STREQ(m->mnt_devname, "scratch");
    EXPECT_EQ(m->mnt.mnt_flags & MNT_USER_SETTABLE_MASK, MNT_NOEXEC | MNT_RELATIME);
    EXPECT_EQ(sys_oldumount(user(0)), 0);
    EXPECT_NE(mount_of("/a"), m);
  });
}

}  // namespace
