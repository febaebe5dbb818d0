// A task's file-system context: its root and working directory (interim: the two places
// and the lock and sequence count that readers use; copying, sharing and the calls that
// change them come with the per-task root).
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

}  // namespace krevo
