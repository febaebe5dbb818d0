// Mounts (interim: references are only counted; a mount's write access is refused when
// it or its instance is read-only; no mount lies on another, so nothing is found on an
// entry, and detaching the mounts of an entry only clears its mount-point mark).
#include <krevo/errno.h>
#include <krevo/dcache.h>
#include <krevo/fs.h>
#include <krevo/lock_guard.h>
#include <krevo/mount.h>

namespace krevo {

seqlock_t mount_lock;

vfsmount* mntget(vfsmount* m) {
  if (m) real_mount(m)->mnt_count.fetch_add(1, mo::relaxed);
  return m;
}

void mntput(vfsmount* m) {
  if (m) real_mount(m)->mnt_count.fetch_sub(1, mo::acq_rel);
}

bool __mnt_is_readonly(const vfsmount* m) {
  return (m->mnt_flags & MNT_READONLY) || (m->mnt_sb->s_flags & MS_RDONLY);
}

int __mnt_want_write(vfsmount* m) {
  if (__mnt_is_readonly(m)) return -EROFS;
  real_mount(m)->mnt_writers.fetch_add(1, mo::relaxed);
  return 0;
}

void __mnt_drop_write(vfsmount* m) { real_mount(m)->mnt_writers.fetch_sub(1, mo::relaxed); }

int mnt_want_write(vfsmount* m) {
  sb_start_write(m->mnt_sb);
  int ret = __mnt_want_write(m);
  if (ret) sb_end_write(m->mnt_sb);
  return ret;
}

void mnt_drop_write(vfsmount* m) {
  __mnt_drop_write(m);
  sb_end_write(m->mnt_sb);
}

int mnt_want_write_file(filp* f) { return mnt_want_write(f->path.mnt); }
void mnt_drop_write_file(filp* f) { mnt_drop_write(f->path.mnt); }

mount* __lookup_mnt(vfsmount*, const dentry*) { return nullptr; }

void detach_mounts(dentry* d) {
  SpinLockGuard g(d->d_lockref.lock);
  d->d_flags &= ~DCACHE_MOUNTED;
}

void path_get(const path* p) {
  mntget(p->mnt);
  dentry_get(p->dentry);
}

void path_put(const path* p) {
  dput(p->dentry);
  mntput(p->mnt);
}

}  // namespace krevo
