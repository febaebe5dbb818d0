// Anonymous-inode files: one internal "anon_inodefs" instance and one inode that every
// descriptor-only object's file shares.
#include <krevo/anon_inodes.h>
#include <krevo/cred.h>
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/libfs.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/module.h>
#include <krevo/stat.h>
#include <krevo/string.h>
#include "pseudo_mount.h"

namespace krevo {

struct inode* anon_inode_inode;

namespace {

constexpr unsigned long ANON_INODE_FS_MAGIC = 0x09041934;
// The flags an anonymous file keeps: the access mode and O_NONBLOCK.
constexpr unsigned ANON_KEPT_FLAGS = O_ACCMODE | O_NONBLOCK;
static_assert(ANON_KEPT_FLAGS == 0x83);

vfsmount* anon_inode_mnt;

char* anon_inodefs_dname(dentry* d, char* buffer, int buflen) {
  return dynamic_dname(d, buffer, buflen, "anon_inode:%s", reinterpret_cast<const char*>(d->d_name.name));
}

const dentry_operations anon_inodefs_dentry_operations = {.d_dname = anon_inodefs_dname};
fs_type anon_inode_fs_type = {"anon_inodefs", 0};

}  // namespace

int anon_inode_init() {
  anon_inode_mnt = make_internal_mount(&anon_inode_fs_type, ANON_INODE_FS_MAGIC, nullptr,
                                       &anon_inodefs_dentry_operations);
  if (!anon_inode_mnt) panic("anon_inode_init() kernel mount failed (%ld)\n", static_cast<long>(-ENOMEM));
  anon_inode_inode = alloc_anon_inode(anon_inode_mnt->mnt_sb);
  if (!anon_inode_inode) panic("anon_inode_init() inode allocation failed (%ld)\n", static_cast<long>(-ENOMEM));
  return 0;
}
fs_initcall(anon_inode_init);

filp* anon_inode_getfile(const char* name, const file_operations* fops, void* priv, int flags) {
  if (!anon_inode_inode) return ERR_PTR<filp>(-ENODEV);
  if (fops->owner && !try_module_get(fops->owner)) return ERR_PTR<filp>(-ENOENT);
  hashed_name this_name = QSTR_INIT(name, static_cast<u32>(strlen(name)));
  path p;
  p.dentry = d_alloc_pseudo(anon_inode_mnt->mnt_sb, &this_name);
  filp* file = ERR_PTR<filp>(-ENOMEM);
  if (!p.dentry) goto err_module;
  p.mnt = mntget(anon_inode_mnt);
  ihold(anon_inode_inode);
  d_instantiate(p.dentry, anon_inode_inode);
  {
    unsigned uflags = static_cast<unsigned>(flags);
    file = alloc_file(&p, ((uflags + 1) & O_ACCMODE) | (uflags & FMODE_NONOTIFY_FLAG), fops);
    if (IS_ERR(file)) {
      path_put(&p);
      goto err_module;
    }
    file->mapping = anon_inode_inode->i_mapping;
    file->open_flags = uflags & ANON_KEPT_FLAGS;
    file->private_data = priv;
  }
  return file;
err_module:
  module_put(fops->owner);
  return file;
}

int anon_inode_getfd(const char* name, const file_operations* fops, void* priv, int flags) {
  int fd = get_unused_fd_flags(static_cast<unsigned>(flags));
  if (fd < 0) return fd;
  filp* file = anon_inode_getfile(name, fops, priv, flags);
  if (IS_ERR(file)) {
    put_unused_fd(static_cast<unsigned>(fd));
    return static_cast<int>(PTR_ERR(file));
  }
  fd_install(static_cast<unsigned>(fd), file);
  return fd;
}

}  // namespace krevo
