// The terminal directories of /proc: tty, tty/ldisc, tty/driver (owner only) with each
// terminal driver's own file, the listing of line disciplines and the listing of the
// registered drivers with their device ranges.
#include <krevo/lock_guard.h>
#include <krevo/proc_fs.h>
#include <krevo/seq_file.h>
#include <krevo/tty.h>
#include <krevo/tty_ldisc.h>

namespace krevo {

proc_dir_entry* proc_tty_driver;

namespace {

// One line of the drivers listing: count devices of the driver from `from` on.
void show_tty_range(seq_file* m, const tty_driver* p, dev_t from, unsigned count) {
  seq_printf(m, "%-20s ", p->driver_name ? p->driver_name : "unknown");
  seq_printf(m, "/dev/%-8s ", p->name);
  if (p->num > 1) seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(from) + count - 1);
  else seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));
  switch (p->type) {
    case TTY_DRIVER_TYPE_SYSTEM:
      seq_puts(m, "system");
      if (p->subtype == SYSTEM_TYPE_TTY) seq_puts(m, ":/dev/tty");
      else if (p->subtype == SYSTEM_TYPE_SYSCONS) seq_puts(m, ":console");
      else if (p->subtype == SYSTEM_TYPE_CONSOLE) seq_puts(m, ":vtmaster");
      break;
    case TTY_DRIVER_TYPE_CONSOLE:
      seq_puts(m, "console");
      break;
    case TTY_DRIVER_TYPE_SERIAL:
      seq_puts(m, "serial");
      break;
    case TTY_DRIVER_TYPE_PTY:
      if (p->subtype == PTY_TYPE_MASTER) seq_puts(m, "pty:master");
      else if (p->subtype == PTY_TYPE_SLAVE) seq_puts(m, "pty:slave");
      else seq_puts(m, "pty");
      break;
    default:
      seq_printf(m, "type:%d.%d", p->type, p->subtype);
  }
  seq_putc(m, '\n');
}

// The devices every system has, before the first driver.
struct fixed_device {
  const char* path;
  const char* name;
  unsigned major, minor;
  const char* type;
};
constexpr fixed_device fixed_devices[] = {
    {"/dev/tty", "tty", 5, 0, "system:/dev/tty\n"},
    {"/dev/console", "console", 5, 1, "system:console\n"},
    {"/dev/ptmx", "ptmx", 5, 2, "system\n"},
    {"/dev/vc/0", "vc/0", 4, 0, "system:vtmaster\n"},
};

int show_tty_driver(seq_file* m, void* v) {
  auto* p = list_entry(static_cast<list_head*>(v), tty_driver, tty_drivers);
  if (v == tty_drivers.next) {
    for (const fixed_device& d : fixed_devices) {
      seq_printf(m, "%-20s /dev/%-8s ", d.path, d.name);
      seq_printf(m, "%3d %7d ", d.major, d.minor);
      seq_puts(m, d.type);
    }
  }
  // One line per major the driver's numbers reach.
  dev_t from = MKDEV(p->major, p->minor_start);
  dev_t to = from + p->num;
  while (MAJOR(from) < MAJOR(to)) {
    dev_t next = MKDEV(MAJOR(from) + 1, 0);
    show_tty_range(m, p, from, next - from);
    from = next;
  }
  if (from != to) show_tty_range(m, p, from, to - from);
  return 0;
}

void* t_start(seq_file*, loff_t* pos) {
  mutex_lock(&tty_mutex);
  return seq_list_start(&tty_drivers, *pos);
}
void* t_next(seq_file*, void* v, loff_t* pos) { return seq_list_next(v, &tty_drivers, pos); }
void t_stop(seq_file*, void*) { mutex_unlock(&tty_mutex); }

const seq_operations tty_drivers_op = {.start = t_start, .stop = t_stop, .next = t_next, .show = show_tty_driver};

int tty_drivers_open(inode*, filp* file) { return seq_open(file, &tty_drivers_op); }

const file_operations proc_tty_drivers_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = tty_drivers_open, .release = seq_release};

}  // namespace

void proc_tty_init() {
  proc_dir_entry* dir = proc_mkdir("tty", nullptr);
  if (!dir) return;
  (void)proc_mkdir("ldisc", dir);
  // Drivers may keep private state in their files: owner only.
  proc_tty_driver = proc_mkdir_mode("driver", 0500, dir);
  (void)proc_create("ldiscs", 0, dir, &tty_ldiscs_proc_fops);
  (void)proc_create("drivers", 0, dir, &proc_tty_drivers_operations);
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
