// /proc/self: a link at the root of every proc instance to the reader's own process
// directory, made at each super-block fill.
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/libfs.h>
#include <krevo/namei.h>
#include <krevo/pid.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/stat.h>

#include "internal.h"

namespace krevo {

unsigned self_inum;

namespace {

const char* proc_self_get_link(dentry* d, inode* ino, deferred_call* done) {
  auto* ns = static_cast<pid_namespace*>(ino->i_sb->s_fs_info);
  int tgid = task_tgid_nr_ns(current, ns);
  if (!tgid) return ERR_PTR<const char>(-ENOENT);
  // A lock-free walk (no dentry) must not sleep.
  auto* name = static_cast<char*>(kmalloc(12, d ? GFP_KERNEL : GFP_ATOMIC));
  if (!name) return ERR_PTR<const char>(d ? -ENOMEM : -ECHILD);
  snprintf(name, 12, "%d", tgid);
  set_deferred_call(done, kfree_link, name);
  return name;
}

const inode_operations proc_self_inode_operations = {.get_link = proc_self_get_link};

}  // namespace

dentry* proc_setup_root_link(super_block* sb, const char* name, unsigned inum, const inode_operations* iops,
                             const char* failure) {
  inode* root_inode = d_inode(sb->s_root);
  dentry* link;
  inode_lock(root_inode);
  link = d_alloc_name(sb->s_root, name);
  if (link) {
    inode* ino = new_inode_pseudo(sb);
    if (ino) {
      ino->i_ino = inum;
      ino->i_mtime = ino->i_atime = ino->i_ctime = current_time(ino);
      ino->i_mode = S_IFLNK | 0777;
      ino->i_uid = GLOBAL_ROOT_UID;
      ino->i_gid = GLOBAL_ROOT_GID;
      ino->i_op = iops;
      d_add(link, ino);
    } else {
      dput(link);
      link = nullptr;
    }
  }
  inode_unlock(root_inode);
  if (!link) pr_err("%s", failure);
  return link;
}

int proc_setup_self(super_block* sb) {
  dentry* self = proc_setup_root_link(sb, "self", self_inum, &proc_self_inode_operations,
                                      "proc_fill_super: can't allocate /proc/self\n");
  if (!self) return -ENOMEM;
  static_cast<pid_namespace*>(sb->s_fs_info)->proc_self = self;
  return 0;
}

void proc_self_init() { (void)proc_alloc_inum(&self_inum); }

}  // namespace krevo
