// Mounts (interim: the public part a path points at, and a mount record that only counts
// references; the mount tree, its hash tables and write access come with mounts).
#pragma once
#include <krevo/atomic.h>
#include <krevo/compiler.h>
#include <krevo/seqlock.h>
#include <krevo/types.h>

namespace krevo {

struct dentry;
struct super_block;
struct filp;
struct mnt_namespace;

// The mount flags (vfsmount::mnt_flags).
constexpr int MNT_NOSUID = 0x1, MNT_NODEV = 0x2, MNT_NOEXEC = 0x4, MNT_NOATIME = 0x8, MNT_NODIRATIME = 0x10,
              MNT_RELATIME = 0x20, MNT_READONLY = 0x40, MNT_SHRINKABLE = 0x100, MNT_WRITE_HOLD = 0x200,
              MNT_SHARED = 0x1000, MNT_UNBINDABLE = 0x2000, MNT_INTERNAL = 0x4000,
              MNT_SYNC_UMOUNT = 0x2000000;

struct vfsmount {
  struct dentry* mnt_root;
  super_block* mnt_sb;
  int mnt_flags;
};

struct mount {
  mount* mnt_parent;             // itself at the top of a tree
  struct dentry* mnt_mountpoint;  // its own root at the top of a tree
  vfsmount mnt;
  Atomic<int> mnt_count;         // references
  Atomic<int> mnt_writers;       // write access taken
  mnt_namespace* mnt_ns;         // null while detached
};

inline mount* real_mount(vfsmount* m) { return container_of(m, mount, mnt); }
inline bool mnt_has_parent(const mount* m) { return m != m->mnt_parent; }

// Readers of the mount tree sample it; every change bumps it.
extern seqlock_t mount_lock;

vfsmount* mntget(vfsmount* m);
void mntput(vfsmount* m);
// Write access to a mount: 0, or -EROFS when it or its instance is read-only.
[[nodiscard]] int __mnt_want_write(vfsmount* m);
[[nodiscard]] int mnt_want_write(vfsmount* m);
void __mnt_drop_write(vfsmount* m);
void mnt_drop_write(vfsmount* m);
[[nodiscard]] int mnt_want_write_file(filp* f);
void mnt_drop_write_file(filp* f);
bool __mnt_is_readonly(const vfsmount* m);
// The mount on (parent, entry), or null.
mount* __lookup_mnt(vfsmount* parent, const struct dentry* d);
// Detaches every mount on the entry.
void detach_mounts(struct dentry* d);

}  // namespace krevo
