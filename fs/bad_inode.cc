// Bad inodes: an inode a file system could not read, or found corrupt, keeps its place
// but fails every operation with -EIO, is no longer found by lookups and is evicted on
// its last reference.
#include <krevo/errno.h>
#include <krevo/fs.h>

namespace krevo {

namespace {

int bad_file_open(struct inode*, filp*) { return -EIO; }

const file_operations bad_file_ops = {.open = bad_file_open};

struct dentry* bad_lookup(struct inode*, struct dentry*, unsigned) { return ERR_PTR<struct dentry>(-EIO); }
const char* bad_get_link(struct dentry*, struct inode*, deferred_call*) { return ERR_PTR<const char>(-EIO); }
int bad_permission(struct inode*, int) { return -EIO; }
posix_acl* bad_get_acl(struct inode*, int) { return ERR_PTR<posix_acl>(-EIO); }
int bad_readlink(struct dentry*, char __user*, int) { return -EIO; }
int bad_create(struct inode*, struct dentry*, umode_t, bool) { return -EIO; }
int bad_link(struct dentry*, struct inode*, struct dentry*) { return -EIO; }
int bad_unlink(struct inode*, struct dentry*) { return -EIO; }
int bad_symlink(struct inode*, struct dentry*, const char*) { return -EIO; }
int bad_mkdir(struct inode*, struct dentry*, umode_t) { return -EIO; }
int bad_rmdir(struct inode*, struct dentry*) { return -EIO; }
int bad_mknod(struct inode*, struct dentry*, umode_t, dev_t) { return -EIO; }
int bad_rename(struct inode*, struct dentry*, struct inode*, struct dentry*, unsigned) { return -EIO; }
int bad_setattr(struct dentry*, attr_change*) { return -EIO; }
int bad_getattr(vfsmount*, struct dentry*, inode_stat*) { return -EIO; }
ssize_t bad_listxattr(struct dentry*, char*, size_t) { return -EIO; }
int bad_fiemap(struct inode*, fiemap_extent_info*, u64, u64) { return -EIO; }
int bad_update_time(struct inode*, timespec*, int) { return -EIO; }
int bad_atomic_open(struct inode*, struct dentry*, filp*, unsigned, umode_t, int*) { return -EIO; }
int bad_tmpfile(struct inode*, struct dentry*, umode_t) { return -EIO; }
int bad_set_acl(struct inode*, posix_acl*, int) { return -EIO; }

const inode_operations bad_inode_ops = {
    .lookup = bad_lookup,
    .get_link = bad_get_link,
    .permission = bad_permission,
    .get_acl = bad_get_acl,
    .readlink = bad_readlink,
    .create = bad_create,
    .link = bad_link,
    .unlink = bad_unlink,
    .symlink = bad_symlink,
    .mkdir = bad_mkdir,
    .rmdir = bad_rmdir,
    .mknod = bad_mknod,
    .rename = bad_rename,
    .setattr = bad_setattr,
    .getattr = bad_getattr,
    .listxattr = bad_listxattr,
    .fiemap = bad_fiemap,
    .update_time = bad_update_time,
    .atomic_open = bad_atomic_open,
    .tmpfile = bad_tmpfile,
    .set_acl = bad_set_acl,
};

}  // namespace

void make_bad_inode(struct inode* ino) {
  remove_inode_hash(ino);
  ino->i_mode = S_IFREG;
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_time(ino);
  ino->i_op = &bad_inode_ops;
  ino->i_opflags &= static_cast<unsigned short>(~IOP_XATTR);
  ino->i_fop = &bad_file_ops;
}

bool is_bad_inode(const struct inode* ino) { return ino->i_op == &bad_inode_ops; }

void iget_failed(struct inode* ino) {
  make_bad_inode(ino);
  unlock_new_inode(ino);
  iput(ino);
}

}  // namespace krevo
