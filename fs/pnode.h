// Mount propagation between peers and slaves: the links of a mount to its peer group and
// its master, and the walks that repeat a mount or an unmount below every receiving
// mount. Every call runs with namespace_sem held for writing.
#pragma once
#include <krevo/fs.h>
#include <krevo/mount.h>

namespace krevo {

inline bool IS_MNT_SHARED(const mount* m) { return m->mnt.mnt_flags & MNT_SHARED; }
inline bool IS_MNT_SLAVE(const mount* m) { return m->mnt_master != nullptr; }
// Being prepared: not attached to any name space yet.
inline bool IS_MNT_NEW(const mount* m) { return !m->mnt_ns; }
inline bool IS_MNT_UNBINDABLE(const mount* m) { return m->mnt.mnt_flags & MNT_UNBINDABLE; }
inline bool IS_MNT_MARKED(const mount* m) { return m->mnt.mnt_flags & MNT_MARKED; }
inline bool IS_MNT_LOCKED(const mount* m) { return m->mnt.mnt_flags & MNT_LOCKED; }

// change_mnt_propagation's kind of a mount that neither sends nor receives.
constexpr int MS_PRIVATE_PROPAGATION = static_cast<int>(MS_PRIVATE);

// Changes the mount's propagation to MS_SHARED, MS_SLAVE, MS_PRIVATE or MS_UNBINDABLE
// (mount_lock held; a new shared mount has its group identifier already).
void change_mnt_propagation(mount* m, int type);
// Prepares one copy of source for each mount receiving propagation from dest, each with
// its parent and mount point set but not hashed, chained on tree_list.
[[nodiscard]] int propagate_mnt(mount* dest, mountpoint* dest_mp, mount* source, hlist_head* tree_list);
// Adds to the list the propagated copies an unmount of the list's mounts takes out too.
int propagate_umount(list_head* list);
// Whether the mount (or a propagated copy) holds more than refcnt references.
bool propagate_mount_busy(mount* m, int refcnt);
// Clears MNT_LOCKED on the propagated copies of the mount.
void propagate_mount_unlock(mount* m);
// The group identifier of the nearest master group with a member reachable under root
// in the mount's name space, or 0.
int get_dominating_id(mount* m, const path* root);

// Tree steps the propagation code shares with the tree changes (fs/namespace.cc).
void mnt_set_mountpoint(mount* parent, mountpoint* mp, mount* child);
void mnt_change_mountpoint(mount* parent, mountpoint* mp, mount* m);

}  // namespace krevo
