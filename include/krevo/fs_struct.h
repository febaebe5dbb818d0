// A task's file-system context: its root, working directory and creation mask (one slab
// object of "fs_cache", shared by the threads that asked for it at fork).
#pragma once
#include <krevo/fs.h>
#include <krevo/seqlock.h>
#include <krevo/spinlock.h>

namespace krevo {

struct fs_struct {
  int users;
  spinlock_t lock;
  seqcount_t seq;  // bumped around changes of root and pwd
  int umask;
  int in_exec;
  path root, pwd;
};

extern fs_struct init_fs;

// Both places as one consistent pair, without references (the caller is under
// rcu_read_lock).
void get_fs_root_and_pwd_rcu(fs_struct* fs, path* root, path* pwd);
void get_fs_root(fs_struct* fs, path* root);
void get_fs_pwd(fs_struct* fs, path* pwd);
// Replace a place, taking a reference on the new one and dropping the old one's.
void set_fs_root(fs_struct* fs, const path* p);
void set_fs_pwd(fs_struct* fs, const path* p);

struct task_struct;
// The current task's creation mask.
int current_umask();
// Start-up: the record cache.
void fs_struct_init();
// A copy with users 1 and references on both places, or null.
fs_struct* copy_fs_struct(fs_struct* old);
void free_fs_struct(fs_struct* fs);
// The fork step: share the creator's record (CLONE_FS; -EAGAIN while it is in exec) or
// copy it (-ENOMEM).
[[nodiscard]] int copy_fs(unsigned long clone_flags, task_struct* tsk);
// Detaches the task's record; its last user frees it.
void exit_fs(task_struct* tsk);
// Gives the current task a private copy: 0 or -ENOMEM.
[[nodiscard]] int unshare_fs_struct();
// Every task whose root or working directory is old_root gets new_root there instead.
void chroot_fs_refs(const path* old_root, const path* new_root);

}  // namespace krevo
