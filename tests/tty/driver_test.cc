// Terminal drivers and records: line names, dynamic majors and the undo of a failed
// registration, saved settings across opens, the terminal lock on a dead record, the
// missing-port open, and the final release on the work queue.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host_errno_off.h"

#include <krevo/cdev.h>
#include <krevo/console.h>
#include <krevo/device.h>
#include <krevo/proc_fs.h>
#include <krevo/stat.h>

#include "krevo_test.h"
#include "log_capture.h"
#include "loopback.h"

namespace {

using namespace krevo;
using namespace tty_test;

// /proc/tty with its directories and the ldiscs listing; a driver whose operations have a
// file gets it under tty/driver, with the driver as its data, until the driver goes.
KERNEL_TEST(TtyDriver, ProcFiles) {
  if (!proc_lookup_entry("tty", nullptr)) proc_tty_init();
  proc_dir_entry* dir = proc_lookup_entry("tty", nullptr);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->mode, S_IFDIR | 0555u);
  ASSERT_NE(proc_tty_driver, nullptr);
  EXPECT_EQ(proc_tty_driver, proc_lookup_entry("driver", dir));
  EXPECT_EQ(proc_tty_driver->mode, S_IFDIR | 0500u);
  EXPECT_NE(proc_lookup_entry("ldisc", dir), nullptr);
  proc_dir_entry* ldiscs = proc_lookup_entry("ldiscs", dir);
  ASSERT_NE(ldiscs, nullptr);
  EXPECT_EQ(ldiscs->fops, &tty_ldiscs_proc_fops);

  Loopback* plain = make_loopback();
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->driver->proc_entry, nullptr);
  EXPECT_EQ(proc_lookup_entry("loopback", proc_tty_driver), nullptr);
  destroy_loopback(plain);

  static const file_operations report{};
  Loopback* lb = make_loopback(0, TTY_DRIVER_REAL_RAW, 0, &report);
  ASSERT_NE(lb, nullptr);
  proc_dir_entry* e = proc_lookup_entry("loopback", proc_tty_driver);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(lb->driver->proc_entry, e);
  EXPECT_EQ(e->fops, &report);
  EXPECT_EQ(e->data, lb->driver);
  destroy_loopback(lb);
  EXPECT_EQ(proc_lookup_entry("loopback", proc_tty_driver), nullptr);
}

KERNEL_TEST(TtyDriver, LineNames) {
  tty_driver* d = __tty_alloc_driver(64, nullptr, TTY_DRIVER_DYNAMIC_DEV);
  ASSERT_FALSE(IS_ERR(d));
  char buf[64];
  struct Case {
    short type, subtype;
    const char* name;
    int base, index;
    unsigned long flags;
    const char* want;
  } cases[] = {
      {TTY_DRIVER_TYPE_PTY, PTY_TYPE_SLAVE, "pty", 0, 42, 0, "ttyra"},
      {TTY_DRIVER_TYPE_PTY, PTY_TYPE_MASTER, "pty", 0, 0, 0, "ptyp0"},
      {TTY_DRIVER_TYPE_PTY, PTY_TYPE_MASTER, "pty", 0, 255, 0, "ptyef"},
      {TTY_DRIVER_TYPE_SERIAL, 0, "ttyS", 0, 3, 0, "ttyS3"},
      {TTY_DRIVER_TYPE_SERIAL, 0, "ttyS", 64, 1, 0, "ttyS65"},
      {TTY_DRIVER_TYPE_SYSTEM, 0, "console", 0, 0, TTY_DRIVER_UNNUMBERED_NODE, "console"},
  };
  for (const Case& c : cases) {
    d->type = c.type;
    d->subtype = c.subtype;
    d->name = c.name;
    d->name_base = c.base;
    d->flags = TTY_DRIVER_DYNAMIC_DEV | c.flags;
    tty_line_name(d, c.index, buf);
    EXPECT_STREQ(buf, c.want);
  }
  tty_driver_kref_put(d);
  // Bad line counts.
  EXPECT_EQ(PTR_ERR(__tty_alloc_driver(0, nullptr, 0)), -EINVAL);
  EXPECT_EQ(PTR_ERR(__tty_alloc_driver(2, nullptr, TTY_DRIVER_UNNUMBERED_NODE)), -EINVAL);
}

KERNEL_TEST(TtyDriver, DynamicMajorNamesItsLinesAndRegistersEveryOne) {
  Loopback* lb = make_loopback(0);
  ASSERT_NE(lb, nullptr);
  EXPECT_GE(lb->driver->major, 234);
  EXPECT_LE(lb->driver->major, 254);
  EXPECT_TRUE(lb->driver->flags & TTY_DRIVER_INSTALLED);
  krevo::dev_t first = MKDEV(lb->driver->major, 0);
  for (int i = 0; i < kLines; i++) {
    device* dev = tty_class_find_device(first + i);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(std::string(dev_name(dev)), "ttyL" + std::to_string(i));
    EXPECT_NE(cdev_lookup(first + i), nullptr);
  }
  // The range is taken: a second driver on it fails.
  EXPECT_EQ(register_chrdev_region(first, 1, "other"), -EBUSY);
  destroy_loopback(lb);
  EXPECT_EQ(tty_class_find_device(first), nullptr);
  EXPECT_EQ(cdev_lookup(first), nullptr);
}

KERNEL_TEST(TtyDriver, FailedLineDeviceUndoesTheRegistration) {
  // Line 2's number is taken by a device of the class already: the third registration
  // fails and nothing of the driver is left.
  constexpr int major = 200;
  tty_driver* other = __tty_alloc_driver(1, nullptr, 0);
  other->name = "xx";
  other->major = major;
  other->minor_start = 2;
  tty_driver* d = __tty_alloc_driver(4, nullptr, 0);
  d->name = "ttyQ";
  d->major = major;
  // Not registered: only its line device is made, holding number 200:2.
  ASSERT_FALSE(IS_ERR(tty_register_device(other, 0, nullptr)));
  EXPECT_NE(tty_register_driver(d), 0);
  EXPECT_EQ(tty_class_find_device(MKDEV(major, 0)), nullptr);
  EXPECT_EQ(tty_class_find_device(MKDEV(major, 1)), nullptr);
  EXPECT_EQ(cdev_lookup(MKDEV(major, 0)), nullptr);
  EXPECT_TRUE(list_empty(&d->tty_drivers));
  // The number range was released.
  EXPECT_EQ(register_chrdev_region(MKDEV(major, 0), 2, "again"), 0);
  unregister_chrdev_region(MKDEV(major, 0), 2);
  tty_unregister_device(other, 0);
  tty_driver_kref_put(other);
  tty_driver_kref_put(d);
}

KERNEL_TEST(TtyDriver, SettingsSurviveALastCloseButNotTheLineNumber) {
  Loopback* lb = make_loopback();
  OpenFile f = open_line(lb, 1);
  ASSERT_EQ(f.err, 0);
  EXPECT_STREQ(f.tty()->name, "ttyL1");
  termios t = get_termios(f);
  t.c_lflag &= ~ECHO;
  t.c_cc[VERASE] = 0x08;
  set_termios(f, t);
  f.tty()->termios.c_line = 5;  // as if another discipline had been set
  close_file(f);
  EXPECT_EQ(lb->driver->ttys[1], nullptr);
  OpenFile g = open_line(lb, 1);
  ASSERT_EQ(g.err, 0);
  termios u = get_termios(g);
  EXPECT_FALSE(u.c_lflag & ECHO);
  EXPECT_EQ(u.c_cc[VERASE], 0x08);
  EXPECT_EQ(u.c_line, 0);
  close_file(g);
  destroy_loopback(lb);

  // A driver that resets its settings starts every first open afresh.
  lb = make_loopback(0, TTY_DRIVER_REAL_RAW | TTY_DRIVER_RESET_TERMIOS);
  f = open_line(lb, 0);
  t = get_termios(f);
  t.c_lflag &= ~ECHO;
  set_termios(f, t);
  close_file(f);
  g = open_line(lb, 0);
  EXPECT_TRUE(get_termios(g).c_lflag & ECHO);
  close_file(g);
  destroy_loopback(lb);
}

KERNEL_TEST(TtyDriver, LockRefusesARecordThatIsNoTerminal) {
  auto* t = static_cast<tty_struct*>(kzalloc(sizeof(tty_struct), GFP_KERNEL));
  mutex_init(&t->legacy_mutex);
  t->magic = TTY_MAGIC_FREED;
  {
    LogCapture log;
    tty_lock(t);
    EXPECT_NE(log.text().find("L Bad "), std::string::npos);
  }
  EXPECT_FALSE(mutex_is_locked(&t->legacy_mutex));
  EXPECT_EQ(kref_read(&t->kref), 0u);
  EXPECT_EQ(tty_lock_interruptible(t), -EIO);
  {
    LogCapture log;
    tty_unlock(t);
    EXPECT_NE(log.text().find("U Bad "), std::string::npos);
  }
  kfree(t);
}

KERNEL_TEST(TtyDriver, OpenWithoutAPortFailsAndLeavesNothing) {
  Loopback* lb = make_loopback();
  lb->no_port = true;
  LogCapture log;
  OpenFile f = open_line(lb, 0);
  EXPECT_EQ(f.err, -ENODEV);
  EXPECT_NE(log.text().find("does not set tty->port"), std::string::npos);
  krevo_test::run_pending_work();
  EXPECT_EQ(lb->driver->ttys[0], nullptr);
  EXPECT_EQ(lb->line[0].opens, 0);  // the driver's open never ran
  close_file(f);
  // The driver still holds only its own reference: the terminal's went with it.
  EXPECT_EQ(kref_read(&lb->driver->kref), 1u);
  destroy_loopback(lb);
}

KERNEL_TEST(TtyDriver, FinalReleaseRunsOnTheWorkQueue) {
  Loopback* lb = make_loopback();
  OpenFile f = open_line(lb, 2);
  ASSERT_EQ(f.err, 0);
  tty_struct* tty = f.tty();
  EXPECT_EQ(tty->count, 1);
  EXPECT_EQ(check_tty_count(tty, "test"), 0);
  EXPECT_EQ(kref_read(&lb->driver->kref), 2u);
  tty_kref_get(tty);  // hold the record past the close
  f.file->fops->release(f.ino, f.file);
  EXPECT_EQ(tty->magic, TTY_MAGIC);
  tty_kref_put(tty);  // the last reference: the release is queued, not run here
  EXPECT_EQ(tty->magic, TTY_MAGIC);
  EXPECT_EQ(krevo_test::run_pending_work(), 1u);
  EXPECT_EQ(kref_read(&lb->driver->kref), 1u);
  f.err = 1;  // released already
  close_file(f);
  destroy_loopback(lb);
}

}  // namespace

namespace {

KERNEL_TEST(TtyDriver, ActiveConsolesListTheFirstSixteenLastFirst) {
  Loopback* lb = make_loopback();
  static tty_driver* drv;
  drv = lb->driver;
  static console cons[17];
  for (int i = 0; i < 17; i++) {
    cons[i] = console{};
    std::snprintf(cons[i].name, sizeof cons[i].name, "c%d-", i);
    cons[i].write = [](console*, const char*, unsigned) {};
    // Only c5 has a terminal (line 6 % 4 of the loopback driver); the others show by
    // their own name and index.
    cons[i].device = [](console* c, int* index) -> tty_driver* {
      *index = c->index % kLines;
      return c->index == 6 ? drv : nullptr;
    };
    cons[i].index = static_cast<short>(i + 1);
    cons[i].flags = CON_ENABLED | CON_ANYTIME;
    register_console(&cons[i]);
  }
  // The first 16 of ours in list order, shown from the last collected to the first.
  std::vector<std::string> listed;
  for (console* c = console_drivers; c && listed.size() < 16; c = c->next) {
    if (c < &cons[0] || c > &cons[16]) continue;  // not one of ours
    listed.push_back(c->index == 6 ? std::string("ttyL2") : std::string(c->name) + std::to_string(c->index));
  }
  std::string want;
  for (size_t i = listed.size(); i-- > 0;) want += listed[i] + (i ? " " : "\n");
  auto* buf = static_cast<char*>(kzalloc(4096, GFP_KERNEL));
  krevo::ssize_t n = show_cons_active(nullptr, nullptr, buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), want);
  EXPECT_NE(want.find("ttyL2"), std::string::npos);
  kfree(buf);
  for (int i = 0; i < 17; i++) unregister_console(&cons[i]);
  destroy_loopback(lb);
}

}  // namespace
