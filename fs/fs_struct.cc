// A task's root and working directory (interim: reading and replacing the two places;
// sharing and copying them come with the per-task root).
#include <krevo/fs_struct.h>
#include <krevo/lock_guard.h>

namespace krevo {

fs_struct init_fs = {.users = 1, .lock = {}, .seq = {0}, .umask = 022, .in_exec = 0, .root = {}, .pwd = {}};

void get_fs_root_and_pwd_rcu(fs_struct* fs, path* root, path* pwd) {
  unsigned seq;
  do {
    seq = read_seqcount_begin(&fs->seq);
    *root = fs->root;
    *pwd = fs->pwd;
  } while (read_seqcount_retry(&fs->seq, seq));
}

void get_fs_root(fs_struct* fs, path* root) {
  SpinLockGuard g(fs->lock);
  *root = fs->root;
  path_get(root);
}

void get_fs_pwd(fs_struct* fs, path* pwd) {
  SpinLockGuard g(fs->lock);
  *pwd = fs->pwd;
  path_get(pwd);
}

namespace {

void set_place(fs_struct* fs, path* place, const path* p) {
  path_get(p);
  spin_lock(&fs->lock);
  write_seqcount_begin(&fs->seq);
  path old = *place;
  *place = *p;
  write_seqcount_end(&fs->seq);
  spin_unlock(&fs->lock);
  if (old.dentry) path_put(&old);
}

}  // namespace

void set_fs_root(fs_struct* fs, const path* p) { set_place(fs, &fs->root, p); }
void set_fs_pwd(fs_struct* fs, const path* p) { set_place(fs, &fs->pwd, p); }

}  // namespace krevo
