// The terminal directories of /proc: tty, tty/ldisc, tty/driver (owner only) and the
// listing of line disciplines, and each terminal driver's own file under tty/driver.
#include <krevo/proc_fs.h>
#include <krevo/tty.h>
#include <krevo/tty_ldisc.h>

namespace krevo {

proc_dir_entry* proc_tty_driver;

void proc_tty_init() {
  proc_dir_entry* dir = proc_mkdir("tty", nullptr);
  if (!dir) return;
  (void)proc_mkdir("ldisc", dir);
  proc_tty_driver = proc_mkdir_mode("driver", 0500, dir);
  (void)proc_create("ldiscs", 0, dir, &tty_ldiscs_proc_fops);
}

void proc_tty_register_driver(tty_driver* driver) {
  if (!driver->driver_name || driver->proc_entry || !driver->ops || !driver->ops->proc_fops) return;
  driver->proc_entry = proc_create_data(driver->driver_name, 0, proc_tty_driver, driver->ops->proc_fops, driver);
}

void proc_tty_unregister_driver(tty_driver* driver) {
  if (!driver->proc_entry) return;
  remove_proc_entry(driver->driver_name, proc_tty_driver);
  driver->proc_entry = nullptr;
}

}  // namespace krevo
