// Terminal ports: the per-line state that outlives an open — flip buffers, hardware
// bring-up and shutdown, open counts, the carrier wait, the close drain and hang-up.
#include <krevo/delay.h>
#include <krevo/dump_stack.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/gfp.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/tty_flip.h>
#include <krevo/wait.h>

#include "tty_internal.h"

namespace krevo {

void tty_port_init(tty_port* port) {
  memset(static_cast<void*>(port), 0, sizeof(*port));
  tty_buffer_init(port);
  init_waitqueue_head(&port->open_wait);
  init_waitqueue_head(&port->delta_msr_wait);
  mutex_init(&port->mutex);
  mutex_init(&port->buf_mutex);
  spin_lock_init(&port->lock);
  port->close_delay = (50 * HZ) / 100;
  port->closing_wait = (3000 * HZ) / 100;
  kref_init(&port->kref);
}

void tty_port_link_device(tty_port* port, tty_driver* driver, unsigned index) {
  if (WARN_ON(index >= driver->num)) return;
  driver->ports[index] = port;
}

device* tty_port_register_device(tty_port* port, tty_driver* driver, unsigned index, device* parent) {
  tty_port_link_device(port, driver, index);
  return tty_register_device(driver, index, parent);
}

int tty_port_alloc_xmit_buf(tty_port* port) {
  MutexGuard g(port->buf_mutex);
  if (!port->xmit_buf) port->xmit_buf = reinterpret_cast<unsigned char*>(get_zeroed_page(GFP_KERNEL));
  return port->xmit_buf ? 0 : -ENOMEM;
}

void tty_port_free_xmit_buf(tty_port* port) {
  MutexGuard g(port->buf_mutex);
  if (port->xmit_buf) {
    free_page(reinterpret_cast<unsigned long>(port->xmit_buf));
    port->xmit_buf = nullptr;
  }
}

void tty_port_destroy(tty_port* port) {
  tty_buffer_cancel_work(port);
  tty_buffer_free_all(port);
}

static void tty_port_destructor(kref* k) {
  tty_port* port = container_of(k, tty_port, kref);
  // The terminal still reads from the port: keep it.
  if (WARN_ON(port->itty)) return;
  tty_port_free_xmit_buf(port);
  tty_port_destroy(port);
  if (port->ops && port->ops->destruct)
    port->ops->destruct(port);
  else
    kfree(port);
}

void tty_port_put(tty_port* port) {
  if (port) kref_put(&port->kref, tty_port_destructor);
}

tty_struct* tty_port_tty_get(tty_port* port) {
  SpinLockIrqSave g(port->lock);
  return tty_kref_get(port->tty);
}

void tty_port_tty_set(tty_port* port, tty_struct* tty) {
  tty_struct* old;
  {
    SpinLockIrqSave g(port->lock);
    old = port->tty;
    port->tty = tty_kref_get(tty);
  }
  tty_kref_put(old);
}

static void tty_port_shutdown(tty_port* port, tty_struct* tty) {
  MutexGuard g(port->mutex);
  if (port->console) return;
  if (tty_port_initialized(port)) {
    tty_port_set_initialized(port, false);
    if (tty && C_FLAG(tty, HUPCL)) tty_port_lower_dtr_rts(port);
    if (port->ops && port->ops->shutdown) port->ops->shutdown(port);
  }
}

void tty_port_hangup(tty_port* port) {
  tty_struct* tty;
  {
    SpinLockIrqSave g(port->lock);
    port->count = 0;
    tty = port->tty;
    if (tty) tty_set_flag(tty, TTY_IO_ERROR);
    port->tty = nullptr;
  }
  tty_port_set_active(port, false);
  tty_port_shutdown(port, tty);
  tty_kref_put(tty);
  wake_up_interruptible(&port->open_wait);
  wake_up_interruptible(&port->delta_msr_wait);
}

void tty_port_tty_hangup(tty_port* port, bool check_clocal) {
  tty_struct* tty = tty_port_tty_get(port);
  if (tty && (!check_clocal || !C_FLAG(tty, CLOCAL))) tty_hangup(tty);
  tty_kref_put(tty);
}

void tty_port_tty_wakeup(tty_port* port) {
  tty_struct* tty = tty_port_tty_get(port);
  if (tty) {
    tty_wakeup(tty);
    tty_kref_put(tty);
  }
}

int tty_port_carrier_raised(tty_port* port) {
  if (!port->ops || !port->ops->carrier_raised) return 1;
  return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(tty_port* port) {
  if (port->ops && port->ops->dtr_rts) port->ops->dtr_rts(port, 1);
}

void tty_port_lower_dtr_rts(tty_port* port) {
  if (port->ops && port->ops->dtr_rts) port->ops->dtr_rts(port, 0);
}

int tty_port_block_til_ready(tty_port* port, tty_struct* tty, filp* file) {
  if (tty_test_flag(tty, TTY_IO_ERROR)) {
    tty_port_set_active(port, true);
    return 0;
  }
  if (file->open_flags & O_NONBLOCK) {
    if (C_BAUD(tty)) tty_port_raise_dtr_rts(port);
    tty_port_set_active(port, true);
    return 0;
  }
  bool do_clocal = C_FLAG(tty, CLOCAL);
  int retval = 0;
  {
    SpinLockIrqSave g(port->lock);
    port->count--;
    port->blocked_open++;
  }
  wait_queue_entry wait;
  init_wait_entry(&wait, 0);
  while (true) {
    if (C_BAUD(tty) && tty_port_initialized(port)) tty_port_raise_dtr_rts(port);
    prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
    if (tty_hung_up_p(file) || !tty_port_initialized(port)) {
      retval = port->flags & ASYNC_HUP_NOTIFY ? -EAGAIN : -ERESTARTSYS;
      break;
    }
    if (do_clocal || tty_port_carrier_raised(port)) break;
    if (signal_pending(current)) {
      retval = -ERESTARTSYS;
      break;
    }
    tty_unlock(tty);
    schedule();
    tty_lock(tty);
  }
  finish_wait(&port->open_wait, &wait);
  {
    SpinLockIrqSave g(port->lock);
    if (!tty_hung_up_p(file)) port->count++;
    port->blocked_open--;
  }
  if (retval == 0) tty_port_set_active(port, true);
  return retval;
}

unsigned long tty_port_drain_jiffies(int drain_delay, speed_t baud) {
  if (baud <= 1200) return HZ * 2;
  unsigned long t = static_cast<unsigned long>(drain_delay) * HZ * 10 / baud;
  return t < HZ / 10 ? HZ / 10 : t;
}

int tty_port_close_start(tty_port* port, tty_struct* tty, filp* file) {
  if (tty_hung_up_p(file)) return 0;
  {
    SpinLockIrqSave g(port->lock);
    if (tty->count == 1 && port->count != 1) {
      pr_warn("%s %s: %s: tty->count = 1 port count = %d\n", tty_driver_name(tty), tty_name(tty),
              "tty_port_close_start", port->count);
      port->count = 1;
    }
    if (--port->count < 0) {
      pr_warn("%s %s: %s: bad port count (%d)\n", tty_driver_name(tty), tty_name(tty), "tty_port_close_start",
              port->count);
      port->count = 0;
    }
    if (port->count) return 0;
  }
  tty->closing = 1;
  if (tty_port_initialized(port)) {
    if (tty->flow_stopped) tty_driver_flush_buffer(tty);
    if (port->closing_wait != ASYNC_CLOSING_WAIT_NONE) tty_wait_until_sent(tty, port->closing_wait);
    if (port->drain_delay) {
      unsigned long t = tty_port_drain_jiffies(port->drain_delay, tty_get_baud_rate(tty));
      schedule_timeout_interruptible(static_cast<long>(t));
    }
  }
  tty_ldisc_flush(tty);
  return 1;
}

void tty_port_close_end(tty_port* port, tty_struct* tty) {
  tty_ldisc_flush(tty);
  tty->closing = 0;
  unsigned long flags;
  spin_lock_irqsave(&port->lock, flags);
  if (port->blocked_open) {
    spin_unlock_irqrestore(&port->lock, flags);
    if (port->close_delay) msleep_interruptible(jiffies_to_msecs(port->close_delay));
    spin_lock_irqsave(&port->lock, flags);
    wake_up_interruptible(&port->open_wait);
  }
  spin_unlock_irqrestore(&port->lock, flags);
  tty_port_set_active(port, false);
}

void tty_port_close(tty_port* port, tty_struct* tty, filp* file) {
  if (tty_port_close_start(port, tty, file) == 0) return;
  tty_port_shutdown(port, tty);
  tty_set_flag(tty, TTY_IO_ERROR);
  tty_port_close_end(port, tty);
  tty_port_tty_set(port, nullptr);
}

int tty_port_install(tty_port* port, tty_driver* driver, tty_struct* tty) {
  tty->port = port;
  return tty_standard_install(driver, tty);
}

int tty_port_open(tty_port* port, tty_struct* tty, filp* file) {
  {
    SpinLockIrqSave g(port->lock);
    ++port->count;
  }
  tty_port_tty_set(port, tty);
  {
    MutexGuard g(port->mutex);
    if (!tty_port_initialized(port)) {
      tty_clear_flag(tty, TTY_IO_ERROR);
      if (port->ops && port->ops->activate) {
        int retval = port->ops->activate(port, tty);
        if (retval) return retval;
      }
      tty_port_set_initialized(port, true);
    }
  }
  return tty_port_block_til_ready(port, tty, file);
}

}  // namespace krevo
