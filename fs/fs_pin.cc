// Pins on mounts and instances.
#include <krevo/fs_pin.h>
#include <krevo/lock_guard.h>
#include <krevo/mount.h>
#include <krevo/fs.h>
#include <krevo/rcupdate.h>
#include <krevo/rculist.h>
#include <krevo/sched.h>

namespace krevo {

namespace {
DEFINE_SPINLOCK(pin_lock);
}

void pin_remove(fs_pin* p) {
  spin_lock(&pin_lock);
  hlist_del_init_rcu(&p->m_list);
  hlist_del_init_rcu(&p->s_list);
  spin_unlock(&pin_lock);
  spin_lock_irq(&p->wait.lock);
  p->done = 1;
  wake_up_locked(&p->wait);
  spin_unlock_irq(&p->wait.lock);
}

void pin_insert_group(fs_pin* p, vfsmount* m, hlist_head* group) {
  SpinLockGuard g(pin_lock);
  if (group) hlist_add_head_rcu(&p->s_list, group);
  hlist_add_head_rcu(&p->m_list, &real_mount(m)->mnt_pins);
}

void pin_insert(fs_pin* p, vfsmount* m) { pin_insert_group(p, m, &m->mnt_sb->s_pins); }

void pin_kill(fs_pin* p) {
  if (!p) {
    rcu_read_unlock();
    return;
  }
  wait_queue_entry wait;
  init_wait_entry(&wait, 0);
  spin_lock_irq(&p->wait.lock);
  if (likely(!p->done)) {
    p->done = -1;
    spin_unlock_irq(&p->wait.lock);
    rcu_read_unlock();
    p->kill(p);
    return;
  }
  if (p->done > 0) {
    spin_unlock_irq(&p->wait.lock);
    rcu_read_unlock();
    return;
  }
  // Another caller runs the kill operation: wait until it removed the pin.
  __add_wait_queue(&p->wait, &wait);
  while (true) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    spin_unlock_irq(&p->wait.lock);
    rcu_read_unlock();
    schedule();
    rcu_read_lock();
    if (likely(list_empty(&wait.entry))) break;
    // Woken by something else: look again.
    spin_lock_irq(&p->wait.lock);
    if (p->done > 0) {
      spin_unlock_irq(&p->wait.lock);
      break;
    }
  }
  rcu_read_unlock();
}

namespace {

void kill_list(hlist_head* head, bool mount_list) {
  while (true) {
    rcu_read_lock();
    hlist_node* q = READ_ONCE(head->first);
    if (!q) {
      rcu_read_unlock();
      return;
    }
    pin_kill(mount_list ? hlist_entry(q, fs_pin, m_list) : hlist_entry(q, fs_pin, s_list));
  }
}

}  // namespace

void mnt_pin_kill(mount* m) { kill_list(&m->mnt_pins, true); }
void group_pin_kill(hlist_head* group) { kill_list(group, false); }

}  // namespace krevo
