// /proc/tty on a mounted /proc: the drivers listing with its fixed lines and one range
// line per driver and major, the owner-only "driver" directory and the drivers' own files
// in it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proc_board.h"
#include <krevo/errno.h>
#include <krevo/lock_guard.h>
#include <krevo/proc_fs.h>
#include <krevo/slab.h>
#include <krevo/tty.h>

namespace {

using namespace procfs_pid_test;
using namespace krevo;

class ProcTty : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env{task_test::virtual_board()};
};

tty_driver* fake_driver(const char* driver_name, const char* name, int major, int minor, unsigned num, short type,
                        short subtype, const tty_operations* ops = nullptr) {
  auto* d = static_cast<tty_driver*>(kzalloc(sizeof(tty_driver), GFP_KERNEL));
  BUG_ON(!d);
  d->magic = TTY_DRIVER_MAGIC;
  d->driver_name = driver_name;
  d->name = name;
  d->major = major;
  d->minor_start = minor;
  d->num = num;
  d->type = type;
  d->subtype = subtype;
  d->ops = ops;
  INIT_LIST_HEAD(&d->tty_drivers);
  return d;
}

TEST_F(ProcTty, DriversListingHasTheFixedLinesThenOneRangeLinePerDriverAndMajor) {
  run_with_proc(env, [] {
    std::vector<tty_driver*> drivers = {
        fake_driver("big", "ttyB", 200, 0, 300, TTY_DRIVER_TYPE_SERIAL, 0),
        // Its minors run past the 20-bit range into the next major.
        fake_driver(nullptr, "ttyX", 201, 0xFFFFE, 4, TTY_DRIVER_TYPE_PTY, PTY_TYPE_MASTER),
        fake_driver("one", "one", 7, 5, 1, TTY_DRIVER_TYPE_SYSTEM, SYSTEM_TYPE_SYSCONS),
        fake_driver("odd", "odd", 9, 3, 1, 9, 2),
    };
    {
      MutexGuard g(tty_mutex);
      ASSERT_TRUE(list_empty(&tty_drivers));
      for (tty_driver* d : drivers) list_add_tail(&d->tty_drivers, &tty_drivers);
    }
    int err = 0;
    std::string text = read_file("/proc/tty/drivers", &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(text,
              "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
              "/dev/console         /dev/console    5       1 system:console\n"
              "/dev/ptmx            /dev/ptmx       5       2 system\n"
              "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n"
              "big                  /dev/ttyB     200 0-299 serial\n"
              "unknown              /dev/ttyX     201 1048574-1048575 pty:master\n"
              "unknown              /dev/ttyX     202 0-1 pty:master\n"
              "one                  /dev/one        7       5 system:console\n"
              "odd                  /dev/odd        9       3 type:9.2\n");
    MutexGuard g(tty_mutex);
    for (tty_driver* d : drivers) {
      list_del(&d->tty_drivers);
      kfree(d);
    }
  });
}

int open_nothing(inode*, filp*) { return 0; }

TEST_F(ProcTty, DriverDirectoryIsOwnerOnlyAndHoldsOneFilePerDriverWithProcOperations) {
  run_with_proc(env, [] {
    inode_stat st{};
    ASSERT_EQ(stat_path("/proc/tty/driver", &st), 0);
    EXPECT_EQ(st.mode, S_IFDIR | 0500u);
    EXPECT_EQ(names(list_dir("/proc/tty")), (std::vector<std::string>{".", "..", "ldisc", "driver", "ldiscs", "drivers"}));

    static file_operations fops;
    fops.open = open_nothing;
    static tty_operations with_file{}, without_file{};
    with_file.proc_fops = &fops;
    tty_driver* a = fake_driver("serialA", "ttyA", 210, 0, 1, TTY_DRIVER_TYPE_SERIAL, 0, &with_file);
    tty_driver* b = fake_driver("serialB", "ttyB", 211, 0, 1, TTY_DRIVER_TYPE_SERIAL, 0, &without_file);
    proc_tty_register_driver(a);
    proc_dir_entry* first = a->proc_entry;
    ASSERT_NE(first, nullptr);
    proc_tty_register_driver(a);
    EXPECT_EQ(a->proc_entry, first) << "registered once";
    proc_tty_register_driver(b);
    EXPECT_EQ(b->proc_entry, nullptr);
    EXPECT_EQ(names(list_dir("/proc/tty/driver")), (std::vector<std::string>{".", "..", "serialA"}));
    EXPECT_EQ(open_path("/proc/tty/driver/serialA"), 0);

    proc_tty_unregister_driver(a);
    EXPECT_EQ(a->proc_entry, nullptr);
    EXPECT_EQ(names(list_dir("/proc/tty/driver")), (std::vector<std::string>{".", ".."}));
    kfree(a);
    kfree(b);
  });
}

}  // namespace
