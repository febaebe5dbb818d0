// Terminal drivers and terminal records: the driver registry, line names and line
// devices, the making, installing and releasing of terminals, the terminal lock and the
// per-open records.
#include <krevo/proc_fs.h>
#include <krevo/cdev.h>
#include <krevo/console.h>
#include <krevo/device.h>
#include <krevo/dump_stack.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/module.h>
#include <krevo/pid.h>
#include <krevo/printk.h>
#include <krevo/slab.h>
#include <krevo/stat.h>
#include <krevo/string.h>
#include <krevo/tty.h>

#include "asm/page.h"
#include "tty_internal.h"

namespace krevo {

DEFINE_MUTEX(tty_mutex);
list_head tty_drivers{&tty_drivers, &tty_drivers};

namespace {

constexpr char ptychar[] = "pqrstuvwxyzabcde";

// The terminal class's devices (the line devices), found by number.
struct tty_line_dev {
  ::krevo::device dev;
  dev_t devt;
  void* drvdata;
  list_head link;
  char name[64];
};
DEFINE_MUTEX(tty_class_lock);
list_head tty_class_devices{&tty_class_devices, &tty_class_devices};
bool tty_class_ready;

tty_line_dev* find_line_dev_locked(dev_t devt) {
  for (list_head* p = tty_class_devices.next; p != &tty_class_devices; p = p->next) {
    auto* d = container_of(p, tty_line_dev, link);
    if (d->devt == devt) return d;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Names

void tty_line_name(tty_driver* driver, int index, char* buf) {
  int n = index + driver->name_base;
  if (driver->type == TTY_DRIVER_TYPE_PTY) {
    const char* prefix = driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->name;
    snprintf(buf, 64, "%s%c%x", prefix, ptychar[(n >> 4) & 15], n & 15);
  } else if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE) {
    snprintf(buf, 64, "%s", driver->name);
  } else {
    snprintf(buf, 64, "%s%d", driver->name, n);
  }
}

// The terminal's own name: the unnumbered or the decimal form, for every driver.
static void tty_record_name(tty_driver* driver, int index, char* buf) {
  if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
    snprintf(buf, 64, "%s", driver->name);
  else
    snprintf(buf, 64, "%s%d", driver->name, index + driver->name_base);
}

dev_t tty_devnum(const tty_struct* tty) {
  return MKDEV(tty->driver->major, tty->driver->minor_start) + tty->index;
}

const char* tty_name(const tty_struct* tty) { return tty ? tty->name : "NULL tty"; }

const char* tty_driver_name(const tty_struct* tty) {
  if (!tty || !tty->driver) return "";
  return tty->driver->name;
}

// ---------------------------------------------------------------------------------------
// Line devices of the terminal class

int tty_class_init() {
  tty_class_ready = true;
  return 0;
}
postcore_initcall(tty_class_init);

device* tty_class_find_device(dev_t devt) {
  MutexGuard g(tty_class_lock);
  tty_line_dev* d = find_line_dev_locked(devt);
  return d ? &d->dev : nullptr;
}

namespace {

int tty_cdev_add(tty_driver* driver, dev_t dev, unsigned index, unsigned count) {
  cdev* c = cdev_alloc();
  if (!c) return -ENOMEM;
  c->ops = &tty_fops;
  c->owner = driver->owner;
  int err = cdev_add(c, dev, count);
  if (err) {
    cdev_del(c);
    return err;
  }
  driver->cdevs[index] = c;
  return 0;
}

void tty_cdev_del(tty_driver* driver, unsigned index) {
  cdev_del(driver->cdevs[index]);
  driver->cdevs[index] = nullptr;
}

}  // namespace

device* tty_register_device(tty_driver* driver, unsigned index, device* parent) {
  return tty_register_device_attr(driver, index, parent, nullptr, nullptr);
}

device* tty_register_device_attr(tty_driver* driver, unsigned index, device*, void* drvdata,
                                 const void* const*) {
  if (index >= driver->num) {
    pr_err("%s: Attempt to register invalid tty line number (%d)\n", driver->name, static_cast<int>(index));
    return ERR_PTR<device>(-EINVAL);
  }
  dev_t devt = MKDEV(driver->major, driver->minor_start) + index;
  bool own_cdev = !(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC);
  if (own_cdev) {
    int err = tty_cdev_add(driver, devt, index, 1);
    if (err) return ERR_PTR<device>(err);
  }
  auto* d = static_cast<tty_line_dev*>(kzalloc(sizeof(tty_line_dev), GFP_KERNEL));
  int err = d ? 0 : -ENOMEM;
  if (d) {
    tty_line_name(driver, static_cast<int>(index), d->name);
    d->dev.init_name = d->name;
    d->devt = devt;
    d->drvdata = drvdata;
    MutexGuard g(tty_class_lock);
    if (find_line_dev_locked(devt)) {
      err = -EEXIST;
    } else {
      list_add_tail(&d->link, &tty_class_devices);
    }
  }
  if (err) {
    kfree(d);
    if (own_cdev) tty_cdev_del(driver, index);
    return ERR_PTR<device>(err);
  }
  return &d->dev;
}

void tty_unregister_device(tty_driver* driver, unsigned index) {
  dev_t devt = MKDEV(driver->major, driver->minor_start) + index;
  tty_line_dev* d;
  {
    MutexGuard g(tty_class_lock);
    d = find_line_dev_locked(devt);
    if (d) list_del(&d->link);
  }
  kfree(d);
  if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) tty_cdev_del(driver, index);
}

// ---------------------------------------------------------------------------------------
// Drivers

tty_driver* __tty_alloc_driver(unsigned lines, module* owner, unsigned long flags) {
  if (!lines || ((flags & TTY_DRIVER_UNNUMBERED_NODE) && lines > 1)) return ERR_PTR<tty_driver>(-EINVAL);
  auto* driver = static_cast<tty_driver*>(kzalloc(sizeof(tty_driver), GFP_KERNEL));
  if (!driver) return ERR_PTR<tty_driver>(-ENOMEM);
  kref_init(&driver->kref);
  driver->magic = TTY_DRIVER_MAGIC;
  driver->num = lines;
  driver->owner = owner;
  driver->flags = flags;
  INIT_LIST_HEAD(&driver->tty_drivers);
  bool ok = true;
  if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
    driver->ttys = static_cast<tty_struct**>(kcalloc(lines, sizeof(tty_struct*), GFP_KERNEL));
    driver->termios_saved = static_cast<termios**>(kcalloc(lines, sizeof(termios*), GFP_KERNEL));
    ok = driver->ttys && driver->termios_saved;
  }
  unsigned cdevs = lines;
  if (ok && !(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
    driver->ports = static_cast<tty_port**>(kcalloc(lines, sizeof(tty_port*), GFP_KERNEL));
    ok = driver->ports != nullptr;
  } else {
    cdevs = 1;
  }
  if (ok) {
    driver->cdevs = static_cast<cdev**>(kcalloc(cdevs, sizeof(cdev*), GFP_KERNEL));
    ok = driver->cdevs != nullptr;
  }
  if (!ok) {
    kfree(driver->cdevs);
    kfree(driver->ports);
    kfree(driver->termios_saved);
    kfree(driver->ttys);
    kfree(driver);
    return ERR_PTR<tty_driver>(-ENOMEM);
  }
  return driver;
}

static void destruct_tty_driver(kref* k) {
  tty_driver* driver = container_of(k, tty_driver, kref);
  if (driver->flags & TTY_DRIVER_INSTALLED) {
    for (unsigned i = 0; i < driver->num; i++) {
      if (driver->termios_saved) {
        kfree(driver->termios_saved[i]);
        driver->termios_saved[i] = nullptr;
      }
      if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) tty_unregister_device(driver, i);
    }
    proc_tty_unregister_driver(driver);
    if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) tty_cdev_del(driver, 0);
  }
  kfree(driver->cdevs);
  kfree(driver->ports);
  kfree(driver->termios_saved);
  kfree(driver->ttys);
  kfree(driver);
}

void tty_driver_kref_put(tty_driver* driver) { kref_put(&driver->kref, destruct_tty_driver); }

int tty_register_driver(tty_driver* driver) {
  dev_t dev;
  int err;
  if (!driver->major) {
    err = alloc_chrdev_region(&dev, driver->minor_start, driver->num, driver->name);
    if (!err) {
      driver->major = static_cast<int>(MAJOR(dev));
      driver->minor_start = static_cast<int>(MINOR(dev));
    }
  } else {
    dev = MKDEV(driver->major, driver->minor_start);
    err = register_chrdev_region(dev, driver->num, driver->name);
  }
  if (err) return err;
  if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
    err = tty_cdev_add(driver, dev, 0, driver->num);
    if (err) {
      unregister_chrdev_region(dev, driver->num);
      return err;
    }
  }
  {
    MutexGuard g(tty_mutex);
    list_add(&driver->tty_drivers, &tty_drivers);
  }
  if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) {
    for (unsigned i = 0; i < driver->num; i++) {
      device* d = tty_register_device(driver, i, nullptr);
      if (IS_ERR(d)) {
        err = static_cast<int>(PTR_ERR(d));
        while (i-- > 0) tty_unregister_device(driver, i);
        {
          MutexGuard g(tty_mutex);
          list_del_init(&driver->tty_drivers);
        }
        if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) tty_cdev_del(driver, 0);
        unregister_chrdev_region(dev, driver->num);
        return err;
      }
    }
  }
  proc_tty_register_driver(driver);
  driver->flags |= TTY_DRIVER_INSTALLED;
  return 0;
}

int tty_unregister_driver(tty_driver* driver) {
  unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), driver->num);
  MutexGuard g(tty_mutex);
  list_del_init(&driver->tty_drivers);
  return 0;
}

// ---------------------------------------------------------------------------------------
// The terminal lock

// A record that is no terminal (freed, or never one) is refused: nothing is taken.
static bool tty_lock_bad(const tty_struct* tty, bool unlock) {
  if (tty->magic == TTY_MAGIC) return false;
  if (unlock)
    pr_err("U Bad %p\n", static_cast<const void*>(tty));
  else
    pr_err("L Bad %p\n", static_cast<const void*>(tty));
  dump_stack();
  return true;
}

void tty_lock(tty_struct* tty) {
  if (tty_lock_bad(tty, false)) return;
  tty_kref_get(tty);
  mutex_lock(&tty->legacy_mutex);
}

int tty_lock_interruptible(tty_struct* tty) {
  if (tty_lock_bad(tty, false)) return -EIO;
  tty_kref_get(tty);
  int err = mutex_lock_interruptible(&tty->legacy_mutex);
  if (err) tty_kref_put(tty);
  return err;
}

void tty_unlock(tty_struct* tty) {
  if (tty_lock_bad(tty, true)) return;
  mutex_unlock(&tty->legacy_mutex);
  tty_kref_put(tty);
}

void tty_lock_slave(tty_struct* tty) {
  if (tty && tty != tty->link) tty_lock(tty);
}

void tty_unlock_slave(tty_struct* tty) {
  if (tty && tty != tty->link) tty_unlock(tty);
}

// ---------------------------------------------------------------------------------------
// Terminal records

tty_struct* alloc_tty_struct(tty_driver* driver, int idx) {
  auto* tty = static_cast<tty_struct*>(kzalloc(sizeof(tty_struct), GFP_KERNEL));
  if (!tty) return nullptr;
  kref_init(&tty->kref);
  tty->magic = TTY_MAGIC;
  tty_ldisc_init(tty);
  tty->session = nullptr;
  tty->pgrp = nullptr;
  mutex_init(&tty->legacy_mutex);
  mutex_init(&tty->throttle_mutex);
  init_rwsem(&tty->termios_rwsem);
  mutex_init(&tty->winsize_mutex);
  __init_ldsem(&tty->ldisc_sem, "&tty->ldisc_sem");
  init_waitqueue_head(&tty->write_wait);
  init_waitqueue_head(&tty->read_wait);
  INIT_WORK(&tty->hangup_work, do_tty_hangup);
  mutex_init(&tty->atomic_write_lock);
  spin_lock_init(&tty->ctrl_lock);
  spin_lock_init(&tty->flow_lock);
  spin_lock_init(&tty->files_lock);
  INIT_LIST_HEAD(&tty->tty_files);
  INIT_WORK(&tty->sak_work, do_SAK_work);
  tty->driver = driver;
  tty->ops = driver->ops;
  tty->index = idx;
  tty_record_name(driver, idx, tty->name);
  tty->dev = tty_class_find_device(MKDEV(driver->major, driver->minor_start) + idx);
  return tty;
}

void free_tty_struct(tty_struct* tty) {
  tty_ldisc_deinit(tty);
  kfree(tty->write_buf);
  tty->magic = TTY_MAGIC_FREED;
  kfree(tty);
}

void tty_init_termios(tty_struct* tty) {
  int idx = tty->index;
  termios* saved = nullptr;
  if (!(tty->driver->flags & TTY_DRIVER_RESET_TERMIOS) && tty->driver->termios_saved)
    saved = tty->driver->termios_saved[idx];
  if (!saved) {
    tty->termios = tty->driver->init_termios;
  } else {
    tty->termios = *saved;
    tty->termios.c_line = tty->driver->init_termios.c_line;
  }
  tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
  tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
}

int tty_standard_install(tty_driver* driver, tty_struct* tty) {
  tty_init_termios(tty);
  tty_driver_kref_get(driver);
  tty->count++;
  driver->ttys[tty->index] = tty;
  return 0;
}

static int tty_driver_install_tty(tty_driver* driver, tty_struct* tty) {
  return driver->ops->install ? driver->ops->install(driver, tty) : tty_standard_install(driver, tty);
}

static void tty_driver_remove_tty(tty_driver* driver, tty_struct* tty) {
  if (driver->ops->remove)
    driver->ops->remove(driver, tty);
  else
    driver->ttys[tty->index] = nullptr;
}

tty_struct* tty_init_dev(tty_driver* driver, int idx) {
  if (!try_module_get(driver->owner)) return ERR_PTR<tty_struct>(-ENODEV);
  tty_struct* tty = alloc_tty_struct(driver, idx);
  if (!tty) {
    module_put(driver->owner);
    return ERR_PTR<tty_struct>(-ENOMEM);
  }
  tty_lock(tty);
  int retval = tty_driver_install_tty(driver, tty);
  if (retval < 0) {
    tty_unlock(tty);
    free_tty_struct(tty);
    module_put(driver->owner);
    return ERR_PTR<tty_struct>(retval);
  }
  if (!tty->port && driver->ports) tty->port = driver->ports[idx];
  if (!tty->port) {
    // Going on would use the missing port at the first input or close: the terminal is
    // released again and the open fails.
    if (printk_ratelimit())
      pr_warn("%s: %s driver does not set tty->port. This will crash the kernel later. Fix the driver!\n",
              "tty_init_dev", driver->name);
    retval = -ENODEV;
  } else {
    tty->port->itty = tty;
    retval = tty_ldisc_setup(tty, tty->link);
    if (retval && printk_ratelimit())
      pr_info("%s %s: ldisc open failed (%d), clearing slot %d\n", tty_driver_name(tty), tty_name(tty), retval,
              idx);
  }
  if (retval) {
    tty_unlock(tty);
    release_tty(tty, idx);
    return ERR_PTR<tty_struct>(retval);
  }
  return tty;
}

static void release_one_tty(work_struct* work) {
  tty_struct* tty = container_of(work, tty_struct, hangup_work);
  tty_driver* driver = tty->driver;
  module* owner = driver->owner;
  if (tty->ops->cleanup) tty->ops->cleanup(tty);
  tty->magic = 0;
  tty_driver_kref_put(driver);
  module_put(owner);
  {
    SpinLockGuard g(tty->files_lock);
    list_del_init(&tty->tty_files);
  }
  put_pid(tty->pgrp);
  put_pid(tty->session);
  tty->pgrp = tty->session = nullptr;
  free_tty_struct(tty);
}

static void queue_release_one_tty(kref* k) {
  tty_struct* tty = container_of(k, tty_struct, kref);
  // The release may sleep (driver clean-up, discipline drop): never in the caller.
  INIT_WORK(&tty->hangup_work, release_one_tty);
  schedule_work(&tty->hangup_work);
}

void tty_kref_put(tty_struct* tty) {
  if (tty) kref_put(&tty->kref, queue_release_one_tty);
}

static void tty_save_termios(tty_struct* tty) {
  int idx = tty->index;
  if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS || !tty->driver->termios_saved) return;
  termios*& slot = tty->driver->termios_saved[idx];
  if (!slot) slot = static_cast<termios*>(kmalloc(sizeof(termios), GFP_KERNEL));
  if (slot) *slot = tty->termios;
}

void release_tty(tty_struct* tty, int idx) {
  if (WARN_ON(idx != tty->index)) dump_stack();
  if (WARN_ON(!mutex_is_locked(&tty_mutex))) dump_stack();
  if (tty->ops->shutdown)
    tty->ops->shutdown(tty);
  tty_save_termios(tty);
  tty_driver_remove_tty(tty->driver, tty);
  if (tty->port) tty->port->itty = nullptr;
  if (tty->link && tty->link->port) tty->link->port->itty = nullptr;
  if (tty->port) tty_buffer_cancel_work(tty->port);
  tty_kref_put(tty->link);
  tty_kref_put(tty);
}

// ---------------------------------------------------------------------------------------
// Per-open records

int tty_alloc_file(filp* file) {
  auto* priv = static_cast<tty_file_private*>(kmalloc(sizeof(tty_file_private), GFP_KERNEL));
  if (!priv) return -ENOMEM;
  file->private_data = priv;
  return 0;
}

void tty_add_file(tty_struct* tty, filp* file) {
  auto* priv = static_cast<tty_file_private*>(file->private_data);
  priv->tty = tty;
  priv->file = file;
  SpinLockGuard g(tty->files_lock);
  list_add(&priv->list, &tty->tty_files);
}

void tty_free_file(filp* file) {
  kfree(file->private_data);
  file->private_data = nullptr;
}

void tty_del_file(filp* file) {
  auto* priv = static_cast<tty_file_private*>(file->private_data);
  tty_struct* tty = priv->tty;
  {
    SpinLockGuard g(tty->files_lock);
    list_del(&priv->list);
  }
  tty_free_file(file);
}

tty_struct* file_tty(filp* file) { return static_cast<tty_file_private*>(file->private_data)->tty; }

int check_tty_count(tty_struct* tty, const char* routine) {
  int count = 0;
  {
    SpinLockGuard g(tty->files_lock);
    for (list_head* p = tty->tty_files.next; p != &tty->tty_files; p = p->next) count++;
  }
  if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE && tty->link &&
      tty->link->count)
    count++;
  if (tty->count != count) {
    pr_warn("%s %s: %s: tty->count(%d) != #fd's(%d)\n", tty_driver_name(tty), tty_name(tty), routine, tty->count,
            count);
    return count;
  }
  return 0;
}

int tty_paranoia_check(const tty_struct* tty, const inode* ino, const char* routine) {
  if (!tty) {
    pr_warn("(%d:%d): %s: NULL tty\n", MAJOR(ino->i_rdev), MINOR(ino->i_rdev), routine);
    return 1;
  }
  if (tty->magic != TTY_MAGIC) {
    pr_warn("(%d:%d): %s: bad magic number\n", MAJOR(ino->i_rdev), MINOR(ino->i_rdev), routine);
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// /dev/tty and /dev/console

namespace {
cdev tty_cdev, console_cdev;
}  // namespace

int tty_init() {
  // The /proc root set-up makes these at start-up; a board that skipped it gets them here.
  if (!proc_lookup_entry("tty", nullptr)) proc_tty_init();
  cdev_init(&tty_cdev, &tty_fops);
  if (cdev_add(&tty_cdev, MKDEV(TTYAUX_MAJOR, 0), 1) || register_chrdev_region(MKDEV(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
    panic("Couldn't register /dev/tty driver\n");
  cdev_init(&console_cdev, &console_fops);
  if (cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
      register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
    panic("Couldn't register /dev/console driver\n");
  // The virtual terminals (/dev/tty0 and their consoles) come with their driver.
  return 0;
}

// ---------------------------------------------------------------------------------------
// The "active" attribute of the console device

ssize_t show_cons_active(device*, device_attribute*, char* buf) {
  constexpr int kMax = 16;
  console* cs[kMax];
  int n = 0;
  ssize_t count = 0;
  console_lock();
  for (console* c = console_drivers; c && n < kMax; c = c->next) {
    if (!c->device || !c->write || !(c->flags & CON_ENABLED)) continue;
    cs[n++] = c;
  }
  while (n--) {
    int index = cs[n]->index;
    tty_driver* drv = cs[n]->device(cs[n], &index);
    // The first virtual console shows as tty0, by the console's own name.
    if (drv && (cs[n]->index > 0 || drv->major != static_cast<int>(TTY_MAJOR))) {
      char name[64];
      tty_line_name(drv, index, name);
      count += snprintf(buf + count, PAGE_SIZE - count, "%s", name);
    } else {
      count += snprintf(buf + count, PAGE_SIZE - count, "%s%d", cs[n]->name, cs[n]->index);
    }
    count += snprintf(buf + count, PAGE_SIZE - count, "%c", n ? ' ' : '\n');
  }
  console_unlock();
  return count;
}

// Pollers of the "active" attribute are told when the console list changes (there is no
// console device yet to tell them through).
void console_sysfs_notify() {}

}  // namespace krevo
