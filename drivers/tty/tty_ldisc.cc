// Line disciplines: the numbered registry, per-terminal instances, references to the
// current discipline, switching with its fallback order, hang-up and final close.
#include <krevo/dump_stack.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/jiffies.h>
#include <krevo/kmod.h>
#include <krevo/module.h>
#include <krevo/poll.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/seq_file.h>
#include <krevo/slab.h>
#include <krevo/tty_flip.h>

#include "tty_internal.h"

namespace krevo {

namespace {

DEFINE_SPINLOCK(tty_ldiscs_lock);
tty_ldisc_ops* tty_ldiscs[NR_LDISCS];

tty_ldisc_ops* get_ldops(int disc) {
  SpinLockIrqSave g(tty_ldiscs_lock);
  tty_ldisc_ops* ldops = tty_ldiscs[disc];
  if (!ldops) return ERR_PTR<tty_ldisc_ops>(-EINVAL);
  if (!try_module_get(ldops->owner)) return ERR_PTR<tty_ldisc_ops>(-EAGAIN);
  ldops->refcount++;
  return ldops;
}

void put_ldops(tty_ldisc_ops* ldops) {
  SpinLockIrqSave g(tty_ldiscs_lock);
  ldops->refcount--;
  module_put(ldops->owner);
}

tty_ldisc* tty_ldisc_get(tty_struct* tty, int disc) {
  if (disc < N_TTY || disc >= NR_LDISCS) return ERR_PTR<tty_ldisc>(-EINVAL);
  tty_ldisc_ops* ldops = get_ldops(disc);
  if (IS_ERR(ldops)) {
    (void)request_module("tty-ldisc-%d", disc);
    ldops = get_ldops(disc);
    if (IS_ERR(ldops)) return ERR_PTR<tty_ldisc>(PTR_ERR(ldops));
  }
  auto* ld = static_cast<tty_ldisc*>(kmalloc(sizeof(tty_ldisc), GFP_KERNEL));
  if (!ld) {
    put_ldops(ldops);
    return ERR_PTR<tty_ldisc>(-ENOMEM);
  }
  ld->ops = ldops;
  ld->tty = tty;
  return ld;
}

void tty_ldisc_put(tty_ldisc* ld) {
  if (WARN_ON_ONCE(!ld)) return;
  put_ldops(ld->ops);
  kfree(ld);
}

int tty_ldisc_open(tty_struct* tty, tty_ldisc* ld) {
  if (WARN_ON(tty_test_and_set_flag(tty, TTY_LDISC_OPEN))) dump_stack();
  if (ld->ops->open) {
    int ret = ld->ops->open(tty);
    if (ret) tty_clear_flag(tty, TTY_LDISC_OPEN);
    return ret;
  }
  return 0;
}

void tty_ldisc_close(tty_struct* tty, tty_ldisc* ld) {
  WARN_ON(!tty_test_flag(tty, TTY_LDISC_OPEN));
  tty_clear_flag(tty, TTY_LDISC_OPEN);
  if (ld->ops->close) ld->ops->close(tty);
}

void tty_set_termios_ldisc(tty_struct* tty, int disc) {
  {
    WriteSemGuard g(tty->termios_rwsem);
    tty->termios.c_line = static_cast<cc_t>(disc);
  }
  tty->disc_data = nullptr;
  tty->receive_room = 0;
}

// After a failed open of the requested discipline: the old number once more, else N_TTY.
void tty_ldisc_restore(tty_struct* tty, tty_ldisc* old) {
  tty_ldisc* ld = tty_ldisc_get(tty, old->ops->num);
  if (!IS_ERR(ld)) {
    tty->ldisc = ld;
    tty_set_termios_ldisc(tty, old->ops->num);
    if (tty_ldisc_open(tty, ld) == 0) return;
    tty_ldisc_put(ld);
  } else {
    pr_warn("%s %s: Failed to restore ldisc %d\n", tty_driver_name(tty), tty_name(tty), old->ops->num);
  }
  ld = tty_ldisc_get(tty, N_TTY);
  if (IS_ERR(ld)) panic("n_tty: get");
  tty->ldisc = ld;
  tty_set_termios_ldisc(tty, N_TTY);
  int r = tty_ldisc_open(tty, ld);
  if (r < 0) panic("Couldn't open N_TTY ldisc for %s --- error %d.", tty_name(tty), r);
}

int tty_ldisc_lock_pair(tty_struct* tty, tty_struct* tty2) {
  if (tty2 && tty2 < tty) {
    tty_struct* t = tty;
    tty = tty2;
    tty2 = t;
  }
  ldsem_down_write(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
  if (tty2) ldsem_down_write(&tty2->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
  return 0;
}

void tty_ldisc_kill(tty_struct* tty) {
  if (!tty->ldisc) return;
  tty_ldisc_close(tty, tty->ldisc);
  tty_ldisc_put(tty->ldisc);
  tty->ldisc = nullptr;
}

}  // namespace

int tty_register_ldisc(int disc, tty_ldisc_ops* new_ldisc) {
  if (disc < N_TTY || disc >= NR_LDISCS) return -EINVAL;
  SpinLockIrqSave g(tty_ldiscs_lock);
  tty_ldiscs[disc] = new_ldisc;
  new_ldisc->num = disc;
  new_ldisc->refcount = 0;
  return 0;
}

int tty_unregister_ldisc(int disc) {
  if (disc < N_TTY || disc >= NR_LDISCS) return -EINVAL;
  SpinLockIrqSave g(tty_ldiscs_lock);
  if (tty_ldiscs[disc] && tty_ldiscs[disc]->refcount) return -EBUSY;
  tty_ldiscs[disc] = nullptr;
  return 0;
}

// /proc/tty/ldiscs: one position per discipline number, a line for each registered one.
namespace {

void* tty_ldiscs_seq_start(seq_file*, loff_t* pos) { return *pos < NR_LDISCS ? pos : nullptr; }

void* tty_ldiscs_seq_next(seq_file*, void*, loff_t* pos) {
  (*pos)++;
  return *pos < NR_LDISCS ? pos : nullptr;
}

void tty_ldiscs_seq_stop(seq_file*, void*) {}

int tty_ldiscs_seq_show(seq_file* m, void* v) {
  int disc = static_cast<int>(*static_cast<loff_t*>(v));
  tty_ldisc_ops* ldops = get_ldops(disc);
  if (IS_ERR(ldops)) return 0;
  seq_printf(m, "%-10s %2d\n", ldops->name ? ldops->name : "???", disc);
  put_ldops(ldops);
  return 0;
}

int proc_tty_ldiscs_open(inode*, filp* file) { return seq_open(file, &tty_ldiscs_seq_ops); }

}  // namespace

const seq_operations tty_ldiscs_seq_ops = {
    .start = tty_ldiscs_seq_start,
    .stop = tty_ldiscs_seq_stop,
    .next = tty_ldiscs_seq_next,
    .show = tty_ldiscs_seq_show,
};

const file_operations tty_ldiscs_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_tty_ldiscs_open,
    .release = seq_release,
};

tty_ldisc* tty_ldisc_ref_wait(tty_struct* tty) {
  ldsem_down_read(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
  tty_ldisc* ld = tty->ldisc;
  if (!ld) ldsem_up_read(&tty->ldisc_sem);
  return ld;
}

tty_ldisc* tty_ldisc_ref(tty_struct* tty) {
  if (!ldsem_down_read_trylock(&tty->ldisc_sem)) return nullptr;
  tty_ldisc* ld = tty->ldisc;
  if (!ld) ldsem_up_read(&tty->ldisc_sem);
  return ld;
}

void tty_ldisc_deref(tty_ldisc* ld) { ldsem_up_read(&ld->tty->ldisc_sem); }

int tty_ldisc_lock(tty_struct* tty, unsigned long timeout) {
  if (!ldsem_down_write(&tty->ldisc_sem, static_cast<long>(timeout))) return -EBUSY;
  tty_set_flag(tty, TTY_LDISC_HALTED);
  return 0;
}

void tty_ldisc_unlock(tty_struct* tty) {
  tty_clear_flag(tty, TTY_LDISC_HALTED);
  ldsem_up_write(&tty->ldisc_sem);
}

void tty_ldisc_flush(tty_struct* tty) {
  LdiscRef ld(tty_ldisc_ref(tty));
  tty_buffer_flush(tty, ld.get());
}

int tty_set_ldisc(tty_struct* tty, int disc) {
  tty_ldisc* new_ldisc = tty_ldisc_get(tty, disc);
  if (IS_ERR(new_ldisc)) return static_cast<int>(PTR_ERR(new_ldisc));
  tty_lock(tty);
  int retval = tty_ldisc_lock(tty, 5 * HZ);
  if (retval) {
    tty_ldisc_put(new_ldisc);
    tty_unlock(tty);
    return retval;
  }
  if (!tty->ldisc) {
    retval = -EIO;
  } else if (tty->ldisc->ops->num == disc) {
    retval = 0;
  } else if (tty_test_flag(tty, TTY_HUPPED)) {
    retval = -EIO;
  } else {
    tty_ldisc* old_ldisc = tty->ldisc;
    tty_ldisc_close(tty, old_ldisc);
    tty->ldisc = new_ldisc;
    tty_set_termios_ldisc(tty, disc);
    retval = tty_ldisc_open(tty, new_ldisc);
    if (retval < 0) {
      tty_ldisc_put(new_ldisc);
      tty_ldisc_restore(tty, old_ldisc);
    }
    if (tty->ldisc->ops->num != old_ldisc->ops->num && tty->ops->set_ldisc) {
      ReadSemGuard g(tty->termios_rwsem);
      tty->ops->set_ldisc(tty);
    }
    // The surplus instance: the old one on success, the doubly held one otherwise.
    new_ldisc = old_ldisc;
  }
  tty_ldisc_unlock(tty);
  if (tty->port) tty_buffer_restart_work(tty->port);
  // A switch that failed before the exchange drops the unused new instance.
  tty_ldisc_put(new_ldisc);
  tty_unlock(tty);
  return retval;
}

int tty_ldisc_reinit(tty_struct* tty, int disc) {
  tty_ldisc* ld = tty_ldisc_get(tty, disc);
  if (IS_ERR(ld)) {
    BUG_ON(disc == N_TTY);
    return static_cast<int>(PTR_ERR(ld));
  }
  if (tty->ldisc) {
    tty_ldisc_close(tty, tty->ldisc);
    tty_ldisc_put(tty->ldisc);
  }
  tty->ldisc = ld;
  tty_set_termios_ldisc(tty, disc);
  int retval = tty_ldisc_open(tty, ld);
  if (retval) {
    // An instance whose open failed has no state to work with: the terminal is left
    // without a discipline (writes and ioctls fail, reads see end-of-file), for N_TTY too.
    if (disc == N_TTY) WARN_ON(1);
    tty_ldisc_put(tty->ldisc);
    tty->ldisc = nullptr;
  }
  return retval;
}

void tty_ldisc_hangup(tty_struct* tty, bool reinit) {
  if (tty_ldisc* ld = tty_ldisc_ref(tty)) {
    if (ld->ops->flush_buffer) ld->ops->flush_buffer(tty);
    tty_driver_flush_buffer(tty);
    if (tty_test_flag(tty, TTY_DO_WRITE_WAKEUP) && ld->ops->write_wakeup) ld->ops->write_wakeup(tty);
    if (ld->ops->hangup) ld->ops->hangup(tty);
    tty_ldisc_deref(ld);
  }
  __wake_up(&tty->write_wait, TASK_NORMAL, 1, reinterpret_cast<void*>(static_cast<uintptr_t>(POLLOUT)));
  __wake_up(&tty->read_wait, TASK_NORMAL, 1, reinterpret_cast<void*>(static_cast<uintptr_t>(POLLIN)));
  tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT);
  if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS) {
    WriteSemGuard g(tty->termios_rwsem);
    tty->termios = tty->driver->init_termios;
    tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
    tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
  }
  if (tty->ldisc) {
    if (reinit) {
      if (tty_ldisc_reinit(tty, tty->termios.c_line) < 0 && tty_ldisc_reinit(tty, N_TTY) < 0)
        WARN_ON(1);
    } else {
      tty_ldisc_kill(tty);
    }
  }
  tty_ldisc_unlock(tty);
}

int tty_ldisc_setup(tty_struct* tty, tty_struct* o_tty) {
  int retval = tty_ldisc_open(tty, tty->ldisc);
  if (retval) return retval;
  if (o_tty) {
    retval = tty_ldisc_open(o_tty, o_tty->ldisc);
    if (retval) {
      tty_ldisc_close(tty, tty->ldisc);
      return retval;
    }
  }
  return 0;
}

void tty_ldisc_release(tty_struct* tty) {
  tty_struct* o_tty = tty->link;
  if (o_tty == tty) {
    WARN_ON_ONCE(1);
    o_tty = nullptr;
  }
  tty_ldisc_lock_pair(tty, o_tty);
  tty_set_flag(tty, TTY_LDISC_HALTED);
  if (o_tty) tty_set_flag(o_tty, TTY_LDISC_HALTED);
  tty_ldisc_kill(tty);
  if (o_tty) tty_ldisc_kill(o_tty);
  ldsem_up_write(&tty->ldisc_sem);
  if (o_tty) ldsem_up_write(&o_tty->ldisc_sem);
}

void tty_ldisc_init(tty_struct* tty) {
  tty_ldisc* ld = tty_ldisc_get(tty, N_TTY);
  if (IS_ERR(ld)) panic("n_tty: init_tty");
  tty->ldisc = ld;
}

void tty_ldisc_deinit(tty_struct* tty) {
  if (tty->ldisc) tty_ldisc_put(tty->ldisc);
  tty->ldisc = nullptr;
}

}  // namespace krevo
