// File-change notification hooks that the file code calls after a change succeeded
// (interim: there are no watchers; each event is counted, with the last one's mask, so
// that the callers' rules can be seen).
#pragma once
#include <krevo/types.h>

namespace krevo {

struct filp;
struct inode;
struct dentry;
struct super_block;
struct vfsmount;

// Event bits.
constexpr u32 FS_ACCESS = 0x1, FS_MODIFY = 0x2, FS_ATTRIB = 0x4, FS_CLOSE_WRITE = 0x8, FS_CLOSE_NOWRITE = 0x10,
              FS_OPEN = 0x20, FS_CREATE = 0x100, FS_DELETE = 0x200, FS_DELETE_SELF = 0x400, FS_EVENT_ON_CHILD = 0x08000000,
              FS_ISDIR = 0x40000000;

struct fsnotify_counts {
  unsigned long access, modify, close_write, close_nowrite, delete_child, delete_self, inode_delete, create, open;
  unsigned long attrib_changes;  // fsnotify_change calls that sent an event
  u32 last_mask;  // the last event's bits (with FS_ISDIR for directories)
};
extern fsnotify_counts interim_fsnotify;

void fsnotify_access(filp* f);
// A new name in the directory; a file was opened.
void fsnotify_create(inode* dir, dentry* d);
void fsnotify_open(filp* f);
void fsnotify_modify(filp* f);
void fsnotify_close(filp* f);
// The entry was removed from its directory (isdir: a directory).
void fsnotify_nameremove(dentry* d, bool isdir);
// The inode's last link went with the entry: its own watchers hear of it.
void fsnotify_inoderemove(inode* ino);
// Sets or clears the entry's parent-watched flag from its parent inode's mask (entry
// lock held).
void __fsnotify_update_dcache_flags(dentry* d);
// An attribute change went through (valid: its CHG_* bits): owner, group or mode, or both
// times, are an attribute event; the size or the modification time alone a modify event;
// the access time alone an access event.
void fsnotify_change(dentry* d, unsigned valid);
// An event on an inode; data is of kind data_is (FSNOTIFY_EVENT_*), name the child an
// event on a directory concerns. Modify events are counted with the others of their kind.
constexpr int FSNOTIFY_EVENT_NONE = 0, FSNOTIFY_EVENT_PATH = 1, FSNOTIFY_EVENT_INODE = 2;
int fsnotify(inode* to_tell, u32 mask, const void* data, int data_is, const char* file_name, u32 cookie);
// An evicted inode's marks go.
void fsnotify_inode_delete(inode* ino);

// An instance's inodes and a mount lose their marks as they go (nothing to drop yet).
void fsnotify_unmount_inodes(super_block* sb);
void fsnotify_vfsmount_delete(vfsmount* m);

}  // namespace krevo
