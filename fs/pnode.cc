// Mount propagation. A shared mount belongs to a peer group (the mnt_share ring of the
// mounts with one group identifier); a slave hangs on its master's mnt_slave_list and
// receives what its master's group sends. The walks below visit every mount that
// receives from a group, in an order where a master's group comes before its slaves.
#include "pnode.h"

#include <krevo/cred.h>
#include <krevo/dcache.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/seqlock.h>
#include "internal.h"

namespace krevo {

namespace {

mount* next_peer(mount* p) { return list_entry(p->mnt_share.next, mount, mnt_share); }
mount* first_slave(mount* p) { return list_entry(p->mnt_slave_list.next, mount, mnt_slave); }
mount* next_slave(mount* p) { return list_entry(p->mnt_slave.next, mount, mnt_slave); }
bool last_slave(mount* p) { return p->mnt_slave.next == &p->mnt_master->mnt_slave_list; }
bool peers(const mount* a, const mount* b) { return a->mnt_group_id == b->mnt_group_id && a->mnt_group_id; }

void set_mark(mount* m) { m->mnt.mnt_flags |= MNT_MARKED; }
void clear_mark(mount* m) { m->mnt.mnt_flags &= ~MNT_MARKED; }

// The next mount receiving from origin's peer group after m, or null.
mount* propagation_next(mount* m, mount* origin) {
  if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list)) return first_slave(m);
  while (true) {
    mount* master = m->mnt_master;
    if (master == origin->mnt_master) {
      mount* next = next_peer(m);
      return next == origin ? nullptr : next;
    }
    if (!last_slave(m)) return next_slave(m);
    m = master;
  }
}

// The next whole peer group receiving from origin's after m's, or null.
mount* next_group(mount* m, mount* origin) {
  while (true) {
    while (true) {
      if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list)) return first_slave(m);
      mount* next = next_peer(m);
      if (m->mnt_group_id == origin->mnt_group_id) {
        if (next == origin) return nullptr;
      } else if (m->mnt_slave.next != &next->mnt_slave) {
        break;
      }
      m = next;
    }
    // m is the last of its group on the slave list it shares with its peers.
    while (true) {
      mount* master = m->mnt_master;
      if (m->mnt_slave.next != &master->mnt_slave_list) return next_slave(m);
      m = next_peer(master);
      if (master->mnt_group_id == origin->mnt_group_id) break;
      if (master->mnt_slave.next == &m->mnt_slave) break;
      m = master;
    }
    if (m == origin) return nullptr;
  }
}

// The one mount covering m's root completely, or null.
mount* find_topper(mount* m) {
  if (!list_is_singular(&m->mnt_mounts)) return nullptr;
  mount* child = list_first_entry(&m->mnt_mounts, mount, mnt_child);
  return child->mnt_mountpoint == m->mnt.mnt_root ? child : nullptr;
}

void do_make_slave(mount* m) {
  mount* master = m->mnt_master;
  if (list_empty(&m->mnt_share)) {
    if (IS_MNT_SHARED(m)) {
      mnt_release_group_id(m);
      m->mnt.mnt_flags &= ~MNT_SHARED;
    }
    if (!master) {
      while (!list_empty(&m->mnt_slave_list)) {
        mount* slave = list_first_entry(&m->mnt_slave_list, mount, mnt_slave);
        list_del_init(&slave->mnt_slave);
        slave->mnt_master = nullptr;
      }
      return;
    }
  } else {
    // A peer with the same root receives exactly what this one did.
    master = next_peer(m);
    for (mount* p = master; p != m; p = next_peer(p)) {
      if (p->mnt.mnt_root == m->mnt.mnt_root) {
        master = p;
        break;
      }
    }
    list_del_init(&m->mnt_share);
    m->mnt_group_id = 0;
    m->mnt.mnt_flags &= ~MNT_SHARED;
  }
  mount* slave;
  list_for_each_entry(slave, &m->mnt_slave_list, mnt_slave) slave->mnt_master = master;
  list_move(&m->mnt_slave, &master->mnt_slave_list);
  list_splice(&m->mnt_slave_list, master->mnt_slave_list.prev);
  INIT_LIST_HEAD(&m->mnt_slave_list);
  m->mnt_master = master;
}

// One propagate_mnt run (namespace_sem serialises the runs).
struct propagation_run {
  user_namespace* user_ns;
  mount* last_dest;
  mount* first_source;
  mount* last_source;
  mount* dest_master;
  mountpoint* mp;
  hlist_head* list;
} run;

int propagate_one(mount* m) {
  if (IS_MNT_NEW(m)) return 0;
  // A receiving mount whose root does not hold the mount point gets no copy.
  if (!is_subdir(run.mp->m_dentry, m->mnt.mnt_root)) return 0;
  int type;
  if (peers(m, run.last_dest)) {
    type = CL_MAKE_SHARED;
  } else {
    mount* n = m;
    mount* p;
    while (true) {
      p = n->mnt_master;
      if (p == run.dest_master || IS_MNT_MARKED(p)) break;
      n = p;
    }
    bool done;
    do {
      if (run.last_source == run.first_source) break;
      mount* parent = run.last_source->mnt_parent;
      done = parent->mnt_master == p;
      if (done && peers(n, parent)) break;
      run.last_source = run.last_source->mnt_master;
    } while (!done);
    type = CL_SLAVE;
    if (IS_MNT_SHARED(m)) type |= CL_MAKE_SHARED;
  }
  if (m->mnt_ns->user_ns != run.user_ns) type |= CL_UNPRIVILEGED;
  mount* child = copy_tree(run.last_source, run.last_source->mnt.mnt_root, type);
  if (IS_ERR(child)) return static_cast<int>(PTR_ERR(child));
  child->mnt.mnt_flags &= ~MNT_LOCKED;
  mnt_set_mountpoint(m, run.mp, child);
  run.last_dest = m;
  run.last_source = child;
  if (m->mnt_master != run.dest_master) {
    read_seqlock_excl(&mount_lock);
    set_mark(m->mnt_master);
    read_sequnlock_excl(&mount_lock);
  }
  hlist_add_head(&child->mnt_hash, run.list);
  return count_mounts(m->mnt_ns, child);
}

// Calls fn(receiving mount, child found there on m's mount point) for every mount
// receiving from m's parent that has such a child.
template <typename Fn>
void for_each_propagated_child(mount* m, Fn fn) {
  mount* parent = m->mnt_parent;
  for (mount* r = propagation_next(parent, parent); r; r = propagation_next(r, parent)) {
    mount* child = __lookup_mnt(&r->mnt, m->mnt_mountpoint);
    if (child) fn(r, child);
  }
}

}  // namespace

void change_mnt_propagation(mount* m, int type) {
  if (type == static_cast<int>(MS_SHARED)) {
    m->mnt.mnt_flags = (m->mnt.mnt_flags & ~MNT_UNBINDABLE) | MNT_SHARED;
    return;
  }
  do_make_slave(m);
  if (type != static_cast<int>(MS_SLAVE)) {
    list_del_init(&m->mnt_slave);
    m->mnt_master = nullptr;
    if (type == static_cast<int>(MS_UNBINDABLE)) m->mnt.mnt_flags |= MNT_UNBINDABLE;
    else m->mnt.mnt_flags &= ~MNT_UNBINDABLE;
  }
}

int propagate_mnt(mount* dest, mountpoint* dest_mp, mount* source, hlist_head* tree_list) {
  run = {current_user_ns(), dest, source, source, dest->mnt_master, dest_mp, tree_list};
  int ret = 0;
  for (mount* n = next_peer(dest); n != dest; n = next_peer(n)) {
    ret = propagate_one(n);
    if (ret) goto out;
  }
  for (mount* m = next_group(dest, dest); m; m = next_group(m, dest)) {
    mount* n = m;
    do {
      ret = propagate_one(n);
      if (ret) goto out;
      n = next_peer(n);
    } while (n != m);
  }
out:
  read_seqlock_excl(&mount_lock);
  mount* n;
  hlist_for_each_entry(n, tree_list, mnt_hash) {
    mount* p = n->mnt_parent;
    if (p->mnt_master != dest->mnt_master) clear_mark(p->mnt_master);
  }
  read_sequnlock_excl(&mount_lock);
  return ret;
}

bool propagate_mount_busy(mount* m, int refcnt) {
  mount* parent = m->mnt_parent;
  if (m == parent) return mnt_get_count(m) > refcnt;
  if (!list_empty(&m->mnt_mounts) || mnt_get_count(m) > refcnt) return true;
  bool busy = false;
  for_each_propagated_child(m, [&](mount*, mount* child) {
    int allowed = 1;
    if (find_topper(child)) allowed = 2;
    else if (!list_empty(&child->mnt_mounts)) return;
    if (mnt_get_count(child) > allowed) busy = true;
  });
  return busy;
}

void propagate_mount_unlock(mount* m) {
  // A name space's top mount is nobody's propagated copy.
  if (!mnt_has_parent(m)) return;
  for_each_propagated_child(m, [](mount*, mount* child) { child->mnt.mnt_flags &= ~MNT_LOCKED; });
}

int propagate_umount(list_head* list) {
  mount* m;
  // Marking, deepest first: a locked copy goes only when what it is locked to goes.
  list_for_each_entry_reverse(m, list, mnt_list) {
    if (!mnt_has_parent(m)) continue;
    for_each_propagated_child(m, [](mount* r, mount* child) {
      if (child->mnt.mnt_flags & MNT_UMOUNT) return;
      if (!IS_MNT_LOCKED(child) || IS_MNT_MARKED(r)) set_mark(child);
    });
  }
  // Collecting; the list grows while it is walked.
  list_for_each_entry(m, list, mnt_list) {
    if (!mnt_has_parent(m)) continue;
    for_each_propagated_child(m, [m](mount*, mount* child) {
      if (!IS_MNT_MARKED(child)) return;
      clear_mark(child);
      // What was stacked on the copy takes the copy's place.
      mount* topper = find_topper(child);
      if (topper) mnt_change_mountpoint(child->mnt_parent, child->mnt_mp, topper);
      if (list_empty(&child->mnt_mounts)) {
        list_del_init(&child->mnt_child);
        child->mnt.mnt_flags |= MNT_UMOUNT;
        list_move_tail(&child->mnt_list, &m->mnt_list);
      }
    });
  }
  return 0;
}

int get_dominating_id(mount* m, const path* root) {
  for (mount* master = m->mnt_master; master; master = master->mnt_master) {
    mount* p = master;
    do {
      if (p->mnt_ns == m->mnt_ns && is_path_reachable(p, p->mnt.mnt_root, root)) return p->mnt_group_id;
      p = next_peer(p);
    } while (p != master);
  }
  return 0;
}

}  // namespace krevo
