// File-change notification (interim: no groups or marks; events are counted).
#include <krevo/dcache.h>
#include <krevo/fs.h>
#include <krevo/fsnotify.h>

namespace krevo {

fsnotify_counts interim_fsnotify;

namespace {

u32 dir_bit(const inode* ino) { return ino && S_ISDIR(ino->i_mode) ? FS_ISDIR : 0; }

bool silent(const filp* f) { return f->mode & FM_NONOTIFY; }

}  // namespace

void fsnotify_access(filp* f) {
  if (silent(f)) return;
  interim_fsnotify.access++;
  interim_fsnotify.last_mask = FS_ACCESS | dir_bit(file_inode(f));
}

void fsnotify_modify(filp* f) {
  if (silent(f)) return;
  interim_fsnotify.modify++;
  interim_fsnotify.last_mask = FS_MODIFY | dir_bit(file_inode(f));
}

void fsnotify_close(filp* f) {
  if (silent(f)) return;
  if (f->mode & FM_WRITE) {
    interim_fsnotify.close_write++;
    interim_fsnotify.last_mask = FS_CLOSE_WRITE | dir_bit(file_inode(f));
  } else {
    interim_fsnotify.close_nowrite++;
    interim_fsnotify.last_mask = FS_CLOSE_NOWRITE | dir_bit(file_inode(f));
  }
}

void fsnotify_nameremove(dentry*, bool isdir) {
  interim_fsnotify.delete_child++;
  interim_fsnotify.last_mask = FS_DELETE | (isdir ? FS_ISDIR : 0);
}

void fsnotify_inoderemove(inode*) {
  interim_fsnotify.delete_self++;
  interim_fsnotify.last_mask = FS_DELETE_SELF;
}

void __fsnotify_update_dcache_flags(dentry* d) {
  dentry* parent = d->d_parent;
  if (parent->d_inode && (parent->d_inode->i_fsnotify_mask & FS_EVENT_ON_CHILD))
    d->d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
  else
    d->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
}

int fsnotify(inode*, u32 mask, const void*, int, const char*, u32) {
  if (mask & FS_MODIFY) interim_fsnotify.modify++;
  interim_fsnotify.last_mask = mask;
  return 0;
}

void fsnotify_inode_delete(inode*) { interim_fsnotify.inode_delete++; }

void fsnotify_change(dentry* d, unsigned valid) {
  u32 mask = 0;
  if (valid & (CHG_UID | CHG_GID | CHG_MODE)) mask |= FS_ATTRIB;
  if (valid & CHG_SIZE) mask |= FS_MODIFY;
  // Both times set is a utimes-style change: an attribute event.
  if ((valid & (CHG_ATIME | CHG_MTIME)) == (CHG_ATIME | CHG_MTIME)) mask |= FS_ATTRIB;
  else if (valid & CHG_ATIME) mask |= FS_ACCESS;
  else if (valid & CHG_MTIME) mask |= FS_MODIFY;
  if (!mask) return;
  interim_fsnotify.attrib_changes++;
  interim_fsnotify.last_mask = mask | dir_bit(d->d_inode);
}

void fsnotify_create(inode*, dentry*) {
  interim_fsnotify.create++;
  interim_fsnotify.last_mask = FS_CREATE;
}

void fsnotify_open(filp*) {
  interim_fsnotify.open++;
  interim_fsnotify.last_mask = FS_OPEN;
}

}  // namespace krevo

namespace krevo {

void fsnotify_unmount_inodes(super_block*) {}
void fsnotify_vfsmount_delete(vfsmount*) {}

}  // namespace krevo
