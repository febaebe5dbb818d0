#include <cstdlib>
#include <cstring>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "mount_calls.h"
#include <krevo/errno.h>
#include <krevo/namei.h>
#include <krevo/slab.h>
#include <krevo/syscalls.h>
#include <krevo/uaccess.h>

namespace fs_test {

using namespace krevo;

namespace {

// A name not in the cache is not there.
dentry* scratch_lookup(inode*, dentry* d, unsigned) {
  d_add(d, nullptr);
  return nullptr;
}

const inode_operations scratch_dir_ops = {.lookup = scratch_lookup};

inode* scratch_dir(const krevo_test::TestFs& fs) {
  inode* ino = krevo_test::make_inode(fs, S_IFDIR | 0755);
  ino->i_op = &scratch_dir_ops;
  return ino;
}

int scratch_fill(super_block* sb, void*, int) {
  static const super_operations no_ops{};
  sb->s_op = &no_ops;
  sb->s_time_gran = 1;
  sb->s_maxbytes = 0x7fffffffffffffffll;
  sb->s_blocksize = 4096;
  sb->s_blocksize_bits = 12;
  krevo_test::TestFs fs;
  fs.sb = sb;
  sb->s_root = d_make_root(scratch_dir(fs));
  return sb->s_root ? 0 : -ENOMEM;
}

dentry* scratch_mount(fs_type* type, int flags, const char*, void* data) {
  return mount_nodev(type, flags, data, scratch_fill);
}

fs_type scratch_type = {.name = "scratch", .fs_flags = 0, .mount = scratch_mount, .kill_sb = kill_litter_super};
fs_type fuse_type = {.name = "fuse", .fs_flags = FS_HAS_SUBTYPE, .mount = scratch_mount, .kill_sb = kill_litter_super};

}  // namespace

ScratchTypes::ScratchTypes() {
  for (fs_type* t : {&scratch_type, &fuse_type}) {
    t->fs_supers.first = nullptr;  // the last board's instances went with its memory
    t->next = nullptr;
    if (register_filesystem(t)) std::abort();
  }
  set_fs(KERNEL_DS);
}

ScratchTypes::~ScratchTypes() {
  for (fs_type* t : {&scratch_type, &fuse_type}) (void)unregister_filesystem(t);
  set_fs(USER_DS);
}

void make_dir(const char* parent, const char* name) {
  path p;
  if (kern_path(parent, LKF_FOLLOW, &p)) std::abort();
  krevo_test::TestFs fs;
  fs.sb = p.mnt->mnt_sb;
  dentry* d = d_alloc_name(p.dentry, name);
  if (!d) std::abort();
  d_add(d, scratch_dir(fs));  // pinned, as a memory file system pins its entries
  path_put(&p);
}

mount* mount_of(const char* name) {
  path p;
  if (kern_path(name, LKF_FOLLOW, &p)) return nullptr;
  mount* m = real_mount(p.mnt);
  path_put(&p);
  return m;
}

long mount_call(const char* dev, const char* dir, const char* type, unsigned long flags, const char* data) {
  return sys_mount(dev, dir, type, flags, data);
}

long umount_call(const char* name, int flags) { return sys_umount(name, flags); }

long mount_scratch(const char* dir, unsigned long flags) { return mount_call("scratch", dir, "scratch", flags); }

}  // namespace fs_test
