// Mount propagation (interim: nothing can be shared, so there is nothing to propagate;
// busy checks and making a mount private cover the mount alone).
#include "pnode.h"

namespace krevo {

int propagate_mnt(mount*, mountpoint*, mount*, hlist_head*) { return 0; }

void propagate_umount(list_head*) {}

bool propagate_mount_busy(mount* m, int refcnt) {
  if (m != m->mnt_parent && !list_empty(&m->mnt_mounts)) return true;
  return mnt_get_count(m) > refcnt;
}

void propagate_mount_unlock(mount*) {}

void change_mnt_propagation(mount* m, int type) {
  if (type == MS_PRIVATE_PROPAGATION) {
    list_del_init(&m->mnt_share);
    list_del_init(&m->mnt_slave);
    m->mnt_master = nullptr;
    m->mnt.mnt_flags &= ~MNT_SHARED;
  }
}

}  // namespace krevo
