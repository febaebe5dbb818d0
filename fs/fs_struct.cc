// A task's file-system context: its root, working directory and creation mask, shared
// between threads that asked for it and copied for the others.
#include <krevo/errno.h>
#include <krevo/fs_struct.h>
#include <krevo/lock_guard.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/task.h>

namespace krevo {

fs_struct init_fs = {.users = 1, .lock = {}, .seq = {0}, .umask = 022, .in_exec = 0, .root = {}, .pwd = {}};

namespace {

kmem_cache* fs_cachep;

void set_place(fs_struct* fs, path* place, const path* p) {
  path_get(p);
  spin_lock(&fs->lock);
  write_seqcount_begin(&fs->seq);
  path old = *place;
  *place = *p;
  write_seqcount_end(&fs->seq);
  spin_unlock(&fs->lock);
  // Releasing may sleep: only after the lock.
  if (old.dentry) path_put(&old);
}

// Replaces old by new in the place; true when it did (a reference on new taken).
bool replace_path(path* p, const path* old, const path* n) {
  if (!path_equal(p, old)) return false;
  *p = *n;
  path_get(n);
  return true;
}

}  // namespace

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

void set_fs_root(fs_struct* fs, const path* p) { set_place(fs, &fs->root, p); }
void set_fs_pwd(fs_struct* fs, const path* p) { set_place(fs, &fs->pwd, p); }

int current_umask() { return current->fs->umask; }

void fs_struct_init() {
  fs_cachep = kmem_cache_create("fs_cache", sizeof(fs_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

fs_struct* copy_fs_struct(fs_struct* old) {
  auto* fs = static_cast<fs_struct*>(kmem_cache_alloc(fs_cachep, GFP_KERNEL));
  if (!fs) return nullptr;
  fs->users = 1;
  fs->in_exec = 0;
  spin_lock_init(&fs->lock);
  seqcount_init(&fs->seq);
  fs->umask = old->umask;
  SpinLockGuard g(old->lock);
  fs->root = old->root;
  if (fs->root.dentry) path_get(&fs->root);
  fs->pwd = old->pwd;
  if (fs->pwd.dentry) path_get(&fs->pwd);
  return fs;
}

void free_fs_struct(fs_struct* fs) {
  if (fs->root.dentry) path_put(&fs->root);
  if (fs->pwd.dentry) path_put(&fs->pwd);
  kmem_cache_free(fs_cachep, fs);
}

void exit_fs(task_struct* tsk) {
  fs_struct* fs = tsk->fs;
  if (!fs) return;
  task_lock(tsk);
  spin_lock(&fs->lock);
  tsk->fs = nullptr;
  int kill = !--fs->users;
  spin_unlock(&fs->lock);
  task_unlock(tsk);
  if (kill) free_fs_struct(fs);
}

int copy_fs(unsigned long clone_flags, task_struct* tsk) {
  fs_struct* fs = current->fs;
  if (clone_flags & CLONE_FS) {
    if (!fs) return 0;
    SpinLockGuard g(fs->lock);
    // A task in exec is about to give the context up: nobody may join it meanwhile.
    if (fs->in_exec) return -EAGAIN;
    fs->users++;
    return 0;
  }
  // A creator without a context, or one forking before start-up made the record cache
  // (a board without file systems), gives the child none.
  if (!fs || !fs_cachep) {
    tsk->fs = nullptr;
    return 0;
  }
  tsk->fs = copy_fs_struct(fs);
  return tsk->fs ? 0 : -ENOMEM;
}

int unshare_fs_struct() {
  fs_struct* fs = current->fs;
  fs_struct* new_fs = copy_fs_struct(fs);
  if (!new_fs) return -ENOMEM;
  task_lock(current);
  spin_lock(&fs->lock);
  int kill = !--fs->users;
  current->fs = new_fs;
  spin_unlock(&fs->lock);
  task_unlock(current);
  if (kill) free_fs_struct(fs);
  return 0;
}

void chroot_fs_refs(const path* old_root, const path* new_root) {
  int count = 0;
  read_lock(&tasklist_lock);
  task_struct* g;
  task_struct* p;
  for_each_process(g) {
    for_each_thread(g, p) {
      task_lock(p);
      fs_struct* fs = p->fs;
      if (fs) {
        spin_lock(&fs->lock);
        write_seqcount_begin(&fs->seq);
        count += replace_path(&fs->root, old_root, new_root);
        count += replace_path(&fs->pwd, old_root, new_root);
        write_seqcount_end(&fs->seq);
        spin_unlock(&fs->lock);
      }
      task_unlock(p);
    }
  }
  read_unlock(&tasklist_lock);
  while (count--) path_put(old_root);
}

}  // namespace krevo
