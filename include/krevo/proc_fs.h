// /proc entries: the files, directories and links kernel code registers under /proc,
// and the start-up and name-space calls of the proc file system.
#pragma once
#include <krevo/atomic.h>
#include <krevo/fs.h>
#include <krevo/list.h>
#include <krevo/rbtree.h>
#include <krevo/spinlock.h>
#include <krevo/types.h>
#include <krevo/uidgid.h>

namespace krevo {

struct completion;
struct pid_namespace;
struct task_struct;

// One registered file, directory or symbolic link. One allocation holds the record and,
// right after it, the name with its NUL (the static root names a literal).
struct proc_dir_entry {
  unsigned ino;           // every inode made from the entry gets it (the root: 1)
  umode_t mode;
  unsigned nlink;         // 0 once removed
  kuid_t uid;
  kgid_t gid;
  loff_t size;            // 0: inodes keep their own; a link's target length
  const inode_operations* iops;  // null: a permanently empty directory (mount point)
  const file_operations* fops;   // the owner's (files) or the directory operations
  proc_dir_entry* parent;        // the root is its own parent
  rb_root children;              // ordered by name length, then bytes
  rb_node child_node;
  void* data;                    // the owner's; a link's target text (the entry's own)
  atomic_t refcount;             // the tree's, one per inode and one per walker
  atomic_t users;                // calls into the owner's operations in progress
  completion* unload_done;       // the remover's, while it waits for calls to leave
  list_head openers;             // open files whose owner has a release operation
  spinlock_t unload_lock;        // openers and the opener records
  u8 namelen;
  const char* name;
};

// The root entry of every proc instance.
extern proc_dir_entry proc_root;

// Creation: the new entry, or null (with a warning, except when memory ran out). A name
// may hold several "/"-separated components; all but the last are looked up below the
// parent (null: the root). A regular file: a mode without type bits gets the regular
// type, without permission bits 0444.
proc_dir_entry* proc_create_data(const char* name, umode_t mode, proc_dir_entry* parent,
                                 const file_operations* fops, void* data);
inline proc_dir_entry* proc_create(const char* name, umode_t mode, proc_dir_entry* parent,
                                   const file_operations* fops) {
  return proc_create_data(name, mode, parent, fops, nullptr);
}
// A directory of mode S_IFDIR | mode (0555 when mode is 0).
proc_dir_entry* proc_mkdir_data(const char* name, umode_t mode, proc_dir_entry* parent, void* data);
inline proc_dir_entry* proc_mkdir_mode(const char* name, umode_t mode, proc_dir_entry* parent) {
  return proc_mkdir_data(name, mode, parent, nullptr);
}
inline proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent) {
  return proc_mkdir_data(name, 0, parent, nullptr);
}
// A symbolic link to a copy of dest.
proc_dir_entry* proc_symlink(const char* name, proc_dir_entry* parent, const char* dest);
// A permanently empty directory (a place to mount something) at a path below the root.
proc_dir_entry* proc_create_mount_point(const char* name);

// Removal: once it returns, no operation of the owner is entered again through the entry
// and every file still open has been released.
void remove_proc_entry(const char* name, proc_dir_entry* parent);
// The entry and everything below it: 0, or -ENOENT.
int remove_proc_subtree(const char* name, proc_dir_entry* parent);
// The entry and everything below it; null is ignored.
void proc_remove(proc_dir_entry* de);

// For inodes made afterwards.
void proc_set_size(proc_dir_entry* de, loff_t size);
void proc_set_user(proc_dir_entry* de, kuid_t uid, kgid_t gid);

// The data of the entry behind an inode of /proc, and of that entry's parent.
void* PDE_DATA(const inode* ino);
void* proc_get_parent_data(const inode* ino);

// The registered entry name directly under parent (null: the root), or null. Not
// referenced: for start-up code and tests that know the entry stays.
proc_dir_entry* proc_lookup_entry(const char* name, proc_dir_entry* parent);

// The process a per-process entry's inode stands for, referenced, or null.
task_struct* get_proc_task(const inode* ino);

// Inode numbers for entries and name spaces, 0xF0000000 plus the lowest free number:
// 0, or -ENOSPC/-ENOMEM.
[[nodiscard]] int proc_alloc_inum(unsigned* inum);
void proc_free_inum(unsigned inum);
// Forgets every registered entry and number without freeing them: the start-up state of
// a fresh memory (a test board starts the kernel's records afresh).
void proc_entries_reset();

// Start-up: the inode cache, the "proc" type and the initial tree; 0 or an error.
int proc_root_init();
// The internal mount of a process-id name space (made when its process 1 gets its
// number) and its release: 0 or the mount's error.
int pid_ns_prepare_proc(pid_namespace* ns);
void pid_ns_release_proc(pid_namespace* ns);
// A reaped task's cached /proc entries go.
void proc_flush_task(task_struct* task);

}  // namespace krevo
