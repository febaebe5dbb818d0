// Pins: a holder attaches one to a mount (and to a group list, usually its instance's) to
// be told, through its kill operation, when the mount goes away or the instance is about
// to turn read-only. The kill operation ends by removing the pin; exactly one caller runs
// it, later killers wait until the pin is removed.
#pragma once
#include <krevo/list.h>
#include <krevo/wait.h>

namespace krevo {

struct vfsmount;

struct fs_pin {
  wait_queue_head wait;  // its lock guards done
  int done;              // 0 live, -1 being killed, 1 removed
  hlist_node s_list;     // in a group list
  hlist_node m_list;     // in the pinned mount's mnt_pins
  void (*kill)(fs_pin* p);
};

inline void init_fs_pin(fs_pin* p, void (*kill)(fs_pin*)) {
  init_waitqueue_head(&p->wait);
  p->done = 0;
  INIT_HLIST_NODE(&p->s_list);
  INIT_HLIST_NODE(&p->m_list);
  p->kill = kill;
}

void pin_insert_group(fs_pin* p, vfsmount* m, hlist_head* group);
void pin_insert(fs_pin* p, vfsmount* m);
void pin_remove(fs_pin* p);
// Entered inside rcu_read_lock, which it leaves.
void pin_kill(fs_pin* p);
void group_pin_kill(hlist_head* group);

}  // namespace krevo
