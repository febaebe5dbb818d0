// Terminal ports: open without blocking, carrier waits and the hang-up that ends one,
// close drain timing, console ports, and linking out of range.
#include <gtest/gtest.h>

#include "host_errno_off.h"

#include <krevo/jiffies.h>

#include "../locking/common.h"
#include "krevo_test.h"
#include "log_capture.h"
#include "loopback.h"

namespace {

using namespace krevo;
using namespace tty_test;

KERNEL_TEST(TtyPort, NonBlockingOpenRaisesTheLinesUnlessTheSpeedIsZero) {
  Loopback* lb = make_loopback();
  lb->driver->init_termios.c_cflag &= ~CLOCAL;
  lb->line[0].carrier = 0;
  OpenFile f = open_line(lb, 0, O_RDWR | O_NONBLOCK);
  ASSERT_EQ(f.err, 0);
  EXPECT_EQ(lb->line[0].dtr, 1);
  EXPECT_TRUE(tty_port_active(&lb->line[0].port));
  EXPECT_EQ(lb->line[0].activates, 1);
  close_file(f);
  EXPECT_EQ(lb->line[0].shutdowns, 1);
  EXPECT_EQ(lb->line[0].dtr, 0);  // HUPCL drops the lines at the last close

  lb->driver->init_termios.c_cflag &= ~CBAUD;  // B0
  lb->line[1].carrier = 0;
  f = open_line(lb, 1, O_RDWR | O_NONBLOCK);
  ASSERT_EQ(f.err, 0);
  EXPECT_EQ(lb->line[1].dtr, -1);
  close_file(f);
  destroy_loopback(lb);
}

KERNEL_TEST(TtyPort, ClocalOpenNeverAsksForCarrier) {
  Loopback* lb = make_loopback();
  lb->port_ops.carrier_raised = [](tty_port*) -> int {
    ADD_FAILURE() << "carrier consulted";
    return 0;
  };
  OpenFile f = open_line(lb, 0);
  EXPECT_EQ(f.err, 0);
  close_file(f);
  destroy_loopback(lb);
}

TEST(TtyPort, HangupEndsACarrierWait) {
  // CPU 1 opens a line without carrier and sleeps; CPU 0 hangs the port up. Without the
  // notify flag the open would be restarted: a pending signal makes it return instead.
  krevo_test::KernelEnv env;
  static Loopback* lb;
  static OpenFile f;
  static Atomic<int> opened;
  static task_struct* opener;
  static unsigned long notify;
  for (unsigned long n : {0ul, ASYNC_HUP_NOTIFY}) {
    notify = n;
    opened.store(0);
    env.run([&] {
      lb = make_loopback();
      lb->driver->init_termios.c_cflag &= ~CLOCAL;
      lb->line[0].carrier = 0;
      lb->line[0].port.flags = notify;
    });
    env.run_both(
        [] {
          while (__atomic_load_n(&lb->line[0].port.blocked_open, __ATOMIC_SEQ_CST) == 0) cpu_relax();
          tty_port_hangup(&lb->line[0].port);
          if (!notify) locking_test::set_signal_pending(opener);
          while (!opened.load()) cpu_relax();
        },
        [] {
          opener = current;
          f = open_line(lb, 0);
          EXPECT_EQ(lb->line[0].port.blocked_open, 0);
          locking_test::clear_signals(current);
          opened.store(1);
          local_irq_disable();
        });
    env.run([&] {
      EXPECT_EQ(f.err, notify ? -EAGAIN : -ERESTARTSYS);
      EXPECT_EQ(lb->line[0].port.count, 0);
      close_file(f);
      destroy_loopback(lb);
    });
  }
}

KERNEL_TEST(TtyPort, CloseDrainTiming) {
  struct Case {
    int drain_delay;
    speed_t baud;
    unsigned long want;
  } cases[] = {{16, 9600, 100}, {16, 1200, 2000}, {16, 0, 2000}, {200, 9600, 208}, {1000, 115200, 100}};
  for (const Case& c : cases) EXPECT_EQ(tty_port_drain_jiffies(c.drain_delay, c.baud), c.want) << c.drain_delay << " " << c.baud;

  Loopback* lb = make_loopback();
  // closing_wait 65535: no wait for output at all.
  lb->line[0].port.closing_wait = ASYNC_CLOSING_WAIT_NONE;
  lb->line[0].queued = 10;
  OpenFile f = open_line(lb, 0);
  close_file(f);
  EXPECT_EQ(lb->line[0].wait_sent, 0);
  // Otherwise, with nothing queued, the driver's wait runs at once with the time left.
  lb->line[1].queued = 0;
  f = open_line(lb, 1);
  close_file(f);
  EXPECT_EQ(lb->line[1].wait_sent, 1);
  EXPECT_EQ(lb->line[1].wait_sent_timeout, 30000);
  destroy_loopback(lb);
}

KERNEL_TEST(TtyPort, ConsolePortStaysUpAndLinkingOutOfRangeOnlyWarns) {
  Loopback* lb = make_loopback();
  lb->line[0].port.console = 1;
  OpenFile f = open_line(lb, 0);
  close_file(f);
  EXPECT_EQ(lb->line[0].activates, 1);
  EXPECT_EQ(lb->line[0].shutdowns, 0);
  EXPECT_TRUE(tty_port_initialized(&lb->line[0].port));
  tty_port extra;
  tty_port_init(&extra);
  tty_port_link_device(&extra, lb->driver, kLines);
  for (int i = 0; i < kLines; i++) EXPECT_NE(lb->driver->ports[i], &extra);
  tty_port_destroy(&extra);
  destroy_loopback(lb);
}

}  // namespace
