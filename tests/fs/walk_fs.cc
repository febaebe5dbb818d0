#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host_errno_off.h"
#include "walk_fs.h"
#include <krevo/errno.h>
#include <krevo/fs_struct.h>
#include <krevo/lock_guard.h>
#include <krevo/mount.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/string.h>

namespace walk_test {

using namespace krevo;

namespace {

Steer g_steer;

const inode_operations& dir_iops();

int wf_open(inode* ino, filp* f) {
  g_steer.opens++;
  if (g_steer.stale_opens > 0) {
    g_steer.stale_opens--;
    return -EOPENSTALE;
  }
  return generic_file_open(ino, f);
}

krevo::ssize_t wf_read(filp*, char __user*, size_t, loff_t*) { return 0; }
krevo::ssize_t wf_write(filp*, const char __user*, size_t count, loff_t*) {
  return static_cast<krevo::ssize_t>(count);
}
int wf_flush(filp*, files_struct*) { return g_steer.flush_result; }

const file_operations node_fops = {.read = wf_read, .write = wf_write, .open = wf_open, .flush = wf_flush};

inode* new_node(const krevo_test::TestFs& fs, umode_t mode) {
  inode* ino = krevo_test::make_inode(fs, mode);
  if (S_ISDIR(mode)) ino->i_op = &dir_iops();
  if (S_ISDIR(mode) || S_ISREG(mode)) ino->i_fop = &node_fops;
  return ino;
}

dentry* wf_lookup(inode*, dentry* d, unsigned) {
  g_steer.lookups++;
  d_add(d, nullptr);
  return nullptr;
}

int wf_create(inode* dir, dentry* d, umode_t mode, bool) {
  g_steer.creates++;
  krevo_test::TestFs fs;
  fs.sb = dir->i_sb;
  inode* ino = new_node(fs, mode);
  dentry_get(d);  // the tree's own reference, as memory file systems keep
  d_instantiate(d, ino);
  return 0;
}

int wf_mkdir(inode* dir, dentry* d, umode_t mode) { return wf_create(dir, d, mode | S_IFDIR, false); }

int wf_tmpfile(inode* dir, dentry* d, umode_t mode) {
  krevo_test::TestFs fs;
  fs.sb = dir->i_sb;
  inode* ino = new_node(fs, mode);
  d_tmpfile(d, ino);
  return 0;
}

const char* wf_get_link(dentry* d, inode* ino, deferred_call*) {
  g_steer.get_links++;
  if (!d && g_steer.get_link_echild) return ERR_PTR<const char>(-ECHILD);
  return static_cast<const char*>(ino->i_private);
}

int wf_permission(inode* ino, int mask) {
  g_steer.permissions++;
  if ((mask & ACC_NOT_BLOCK) && g_steer.permission_echild) return -ECHILD;
  if (g_steer.permission_result) return g_steer.permission_result;
  return generic_permission(ino, mask);
}

const inode_operations dir_iops_table = {
    .lookup = wf_lookup, .create = wf_create, .mkdir = wf_mkdir, .tmpfile = wf_tmpfile};
const inode_operations steered_dir_iops = {
    .lookup = wf_lookup, .permission = wf_permission, .create = wf_create, .mkdir = wf_mkdir};
const inode_operations link_iops = {.get_link = wf_get_link};

const inode_operations& dir_iops() { return dir_iops_table; }

int wf_revalidate(dentry*, unsigned flags) {
  g_steer.revalidates++;
  if (flags & LKF_RCU) {
    g_steer.rcu_revalidates++;
    if (g_steer.revalidate_echild) return -ECHILD;
  }
  return g_steer.revalidate_result;
}

int wf_weak_revalidate(dentry*, unsigned) { return g_steer.weak_stale ? 0 : 1; }

vfsmount* wf_automount(path*) {
  g_steer.automounts++;
  vfsmount* m = g_steer.automount_result;
  g_steer.automount_result = nullptr;
  return m;
}

const dentry_operations steered_dops = {.d_revalidate = wf_revalidate, .d_weak_revalidate = wf_weak_revalidate};
const dentry_operations automount_dops = {.d_automount = wf_automount};

dentry* add(const krevo_test::TestFs& fs, dentry* dir, const char* name, inode* ino) {
  dentry* d = d_alloc_name(dir, name);
  if (!d) std::abort();
  d_add(d, ino);
  (void)fs;
  return d;
}

}  // namespace

Steer& steer() { return g_steer; }

void adopt_root(const krevo_test::TestFs& fs) {
  g_steer = Steer{};
  dentry* root = fs.root();
  root->d_inode->i_op = &dir_iops();
  root->d_inode->i_fop = &node_fops;
  root->d_inode->i_opflags &= ~IOP_LOOKUP;
  root->d_flags = (root->d_flags & ~DCACHE_ENTRY_TYPE) | d_flags_for_inode(root->d_inode);
}

dentry* mkdir(const krevo_test::TestFs& fs, dentry* dir, const char* name, umode_t mode) {
  return add(fs, dir, name, new_node(fs, S_IFDIR | mode));
}

dentry* mkfile(const krevo_test::TestFs& fs, dentry* dir, const char* name, umode_t mode) {
  return add(fs, dir, name, new_node(fs, S_IFREG | mode));
}

dentry* mklink(const krevo_test::TestFs& fs, dentry* dir, const char* name, const char* body, bool via_get_link) {
  inode* ino = new_node(fs, S_IFLNK | 0777);
  ino->i_op = &link_iops;
  char* copy = static_cast<char*>(kmalloc(std::strlen(body) + 1, GFP_KERNEL));
  std::strcpy(copy, body);
  ino->i_size = static_cast<loff_t>(std::strlen(body));
  if (via_get_link) ino->i_private = copy;
  else ino->i_link = copy;
  return add(fs, dir, name, ino);
}

void steer_revalidate(dentry* d) { d_set_d_op(d, &steered_dops); }

void steer_permission(inode* ino) {
  ino->i_op = &steered_dir_iops;
  ino->i_opflags &= ~IOP_FASTPERM;
}

void make_automount(dentry* d) {
  d_set_d_op(d, &automount_dops);
  SpinLockGuard g(d->d_lockref.lock);
  d->d_flags |= DCACHE_NEED_AUTOMOUNT;
}

std::string path_text(const path& p) {
  static char buf[512];
  char* s = d_path(&p, buf, sizeof(buf));
  if (IS_ERR(s)) return "error " + std::to_string(PTR_ERR(s));
  return s;
}

}  // namespace walk_test
