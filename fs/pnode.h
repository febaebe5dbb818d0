// Mount propagation between peers and slaves (interim: no mount can be made shared yet,
// so nothing propagates; the calls stay where the tree changes need them).
#pragma once
#include <krevo/mount.h>

namespace krevo {

inline bool IS_MNT_SHARED(const mount* m) { return m->mnt.mnt_flags & MNT_SHARED; }
inline bool IS_MNT_SLAVE(const mount* m) { return m->mnt_master != nullptr; }
inline bool IS_MNT_UNBINDABLE(const mount* m) { return m->mnt.mnt_flags & MNT_UNBINDABLE; }

constexpr int MS_PRIVATE_PROPAGATION = 0x40000;  // change_mnt_propagation's private kind (MS_PRIVATE)

// Prepares the copies of source for every mount receiving propagation from dest, chained
// on tree_list (none yet).
[[nodiscard]] int propagate_mnt(mount* dest, mountpoint* dest_mp, mount* source, hlist_head* tree_list);
// Adds the propagated copies of the mounts on list to it (none yet).
void propagate_umount(list_head* list);
// Whether the mount (or a propagated copy) holds more than refcnt references.
bool propagate_mount_busy(mount* m, int refcnt);
void propagate_mount_unlock(mount* m);
void change_mnt_propagation(mount* m, int type);

}  // namespace krevo
