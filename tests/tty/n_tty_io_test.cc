// N_TTY reading and writing, and the terminal files around them: VMIN and VTIME, output
// processing and its column, writes in chunks and the writer lock, poll, hang-up, and
// the generic ioctls.
#include <gtest/gtest.h>

#include <string>

#include "host_errno_off.h"

#include <krevo/jiffies.h>
#include <krevo/poll.h>

#include "krevo_test.h"
#include "loopback.h"

namespace {

using namespace krevo;
using namespace tty_test;

void set_raw(OpenFile& f, int vmin, int vtime) {
  termios t = get_termios(f);
  t.c_lflag &= ~(ICANON | ECHO);
  t.c_cc[VMIN] = static_cast<cc_t>(vmin);
  t.c_cc[VTIME] = static_cast<cc_t>(vtime);
  set_termios(f, t);
}

KERNEL_TEST(NttyRead, NonCanonicalWithoutMinimumOrTimeReturnsAtOnce) {
  Loopback* lb = make_loopback();
  OpenFile f = open_line(lb, 0);
  set_raw(f, 0, 0);
  long r = -1;
  read_str(f, 10, &r);
  EXPECT_EQ(r, 0);
  feed(lb, 0, "abc");
  EXPECT_EQ(read_str(f, 2), "ab");
  EXPECT_EQ(read_str(f, 10), "c");
  close_file(f);
  destroy_loopback(lb);
}

TEST(NttyRead, TimerAndMinimumOnTheVirtualClock) {
  // CPU 1 reads; CPU 0 advances the clock or types.
  krevo_test::KernelEnv env;
  static Loopback* lb;
  static OpenFile f;
  static Atomic<int> done, reading;
  static std::string got;
  static long res;
  static unsigned long waited;
  done.store(0);
  reading.store(0);
  env.run([] {
    lb = make_loopback();
    f = open_line(lb, 0);
    set_raw(f, 0, 10);  // one second, no minimum
  });
  env.run_both(
      [] {
        while (!done.load()) {
          jiffies = jiffies + 1;
          for (int i = 0; i < 20; i++) cpu_relax();
        }
      },
      [] {
        unsigned long start = jiffies;
        got = read_str(f, 10, &res);
        waited = jiffies - start;
        done.store(1);
        local_irq_disable();
      });
  EXPECT_EQ(res, 0);
  EXPECT_GE(waited, 1000ul);
  // VMIN 5: the read waits for five bytes although they come one at a time.
  done.store(0);
  env.run([] { set_raw(f, 5, 0); });
  env.run_both(
      [] {
        while (!reading.load()) cpu_relax();
        for (char c : std::string("12345")) {
          for (int i = 0; i < 2000; i++) cpu_relax();
          feed(lb, 0, std::string(1, c));
        }
        while (!done.load()) cpu_relax();
      },
      [] {
        reading.store(1);
        got = read_str(f, 10, &res);
        done.store(1);
        local_irq_disable();
      });
  EXPECT_EQ(got, "12345");
  env.run([] {
    close_file(f);
    destroy_loopback(lb);
  });
}

KERNEL_TEST(NttyWrite, OutputProcessing) {
  Loopback* lb = make_loopback();
  OpenFile f = open_line(lb, 0, O_RDWR | O_NONBLOCK);
  struct Case {
    tcflag_t oflag;
    const char* written;
    const char* wire;
  } cases[] = {
      {OPOST | ONLCR, "a\nb", "a\r\nb"},
      {OPOST | XTABS, "a\tb", "a       b"},
      {OPOST | XTABS, "abcdefgh\tx", "abcdefgh        x"},
      {OPOST, "a\tb", "a\tb"},
      {OPOST | OLCUC, "abC1", "ABC1"},
      {OPOST | OCRNL, "a\rb", "a\nb"},
      {OPOST | ONOCR, "\rab\r", "ab\r"},
      {0, "a\nb\t", "a\nb\t"},
  };
  for (const Case& c : cases) {
    termios t = get_termios(f);
    t.c_oflag = c.oflag;
    set_termios(f, t);
    write_str(f, "\r");  // column 0
    lb->clear_output(0);
    EXPECT_EQ(write_str(f, c.written), static_cast<long>(std::strlen(c.written))) << c.written;
    EXPECT_EQ(lb->output(0), c.wire) << c.written;
  }
  // A newline needing two bytes with room for one: nothing goes, the write would wait.
  termios t = get_termios(f);
  t.c_oflag = OPOST | ONLCR;
  set_termios(f, t);
  lb->clear_output(0);
  lb->line[0].room = 1;
  EXPECT_EQ(write_str(f, "\n"), -EAGAIN);
  EXPECT_EQ(lb->output(0), "");
  lb->line[0].room = -1;
  close_file(f);
  destroy_loopback(lb);
}

KERNEL_TEST(NttyWrite, ChunksAndTheWriterLock) {
  Loopback* lb = make_loopback();
  OpenFile f = open_line(lb, 0, O_RDWR | O_NONBLOCK);
  termios t = get_termios(f);
  t.c_oflag = 0;
  set_termios(f, t);
  lb->line[0].writes = lb->line[0].max_write = 0;
  EXPECT_EQ(write_str(f, std::string(5000, 'w')), 5000);
  EXPECT_EQ(lb->line[0].writes, 3);
  EXPECT_EQ(lb->line[0].max_write, 2048);
  tty_set_flag(f.tty(), TTY_NO_WRITE_SPLIT);
  lb->line[0].writes = lb->line[0].max_write = 0;
  EXPECT_EQ(write_str(f, std::string(5000, 'w')), 5000);
  EXPECT_EQ(lb->line[0].writes, 1);
  EXPECT_EQ(lb->line[0].max_write, 5000);
  mutex_lock(&f.tty()->atomic_write_lock);
  EXPECT_EQ(write_str(f, "x"), -EAGAIN);
  mutex_unlock(&f.tty()->atomic_write_lock);
  close_file(f);
  destroy_loopback(lb);
}

unsigned poll_of(OpenFile& f) { return f.file->fops->poll(f.file, nullptr); }

KERNEL_TEST(TtyFile, PollAndHangup) {
  Loopback* lb = make_loopback();
  OpenFile f = open_line(lb, 0, O_RDWR | O_NONBLOCK);
  EXPECT_EQ(poll_of(f), POLLOUT);
  feed(lb, 0, "line");
  EXPECT_EQ(poll_of(f), POLLOUT);  // no complete line yet
  feed(lb, 0, "\n");
  EXPECT_EQ(poll_of(f), POLLIN | POLLRDNORM | POLLOUT);
  lb->line[0].room = 0;
  EXPECT_EQ(poll_of(f) & POLLOUT, 0u);
  lb->line[0].room = -1;
  // Hang-up: the old file reads end-of-file, writes fail, poll says hung up; the driver
  // was told; a new open works.
  tty_vhangup(f.tty());
  EXPECT_TRUE(tty_hung_up_p(f.file));
  EXPECT_EQ(lb->line[0].hangups, 1);
  long r;
  read_str(f, 10, &r);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(write_str(f, "x"), -EIO);
  EXPECT_EQ(poll_of(f), 0x5Du);
  int v = 0;
  EXPECT_EQ(ioctl_arg(f, TIOCSPGRP, &v), -ENOTTY);
  EXPECT_EQ(ioctl_arg(f, TIOCGETD, &v), -EIO);
  OpenFile g = open_line(lb, 0, O_RDWR | O_NONBLOCK);
  ASSERT_EQ(g.err, 0);
  EXPECT_FALSE(tty_test_flag(g.tty(), TTY_HUPPED));
  EXPECT_EQ(write_str(g, "ok"), 2);
  close_file(g);
  close_file(f);
  destroy_loopback(lb);
}

KERNEL_TEST(TtyFile, GenericIoctls) {
  Loopback* lb = make_loopback(4, TTY_DRIVER_REAL_RAW, 64);
  ASSERT_NE(lb, nullptr);
  OpenFile f = open_line(lb, 0, O_RDWR | O_NONBLOCK);
  ASSERT_EQ(f.err, 0);
  int v = 0;
  EXPECT_EQ(ioctl_arg(f, TIOCGDEV, &v), 0);
  EXPECT_EQ(v, 0x440);
  EXPECT_EQ(ioctl_arg(f, 0x5499u, &v), -ENOTTY);
  // Modem lines: only DTR, RTS, OUT1, OUT2 and LOOP.
  unsigned bits = 0xFFFFFFFF;
  EXPECT_EQ(ioctl_arg(f, TIOCMSET, &bits), 0);
  EXPECT_EQ(lb->line[0].mset, 0xE006u);
  EXPECT_EQ(lb->line[0].mclear, 0u);
  bits = 0;
  EXPECT_EQ(ioctl_arg(f, TIOCMSET, &bits), 0);
  EXPECT_EQ(lb->line[0].mclear, 0xE006u);
  EXPECT_EQ(ioctl_arg(f, TIOCMGET, &v), -EINVAL);
  // Window size: stored, read back.
  winsize ws{24, 80, 0, 0};
  EXPECT_EQ(ioctl_arg(f, TIOCSWINSZ, &ws), 0);
  winsize got{};
  EXPECT_EQ(ioctl_arg(f, TIOCGWINSZ, &got), 0);
  EXPECT_EQ(got.ws_row, 24);
  EXPECT_EQ(got.ws_col, 80);
  // Exclusive mode.
  EXPECT_EQ(ioctl_arg(f, TIOCEXCL, &v), 0);
  EXPECT_EQ(ioctl_arg(f, TIOCGEXCL, &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(ioctl_arg(f, TIOCNXCL, &v), 0);
  // Non-blocking mode through FIONBIO.
  v = 0;
  EXPECT_EQ(ioctl_arg(f, FIONBIO, &v), 0);
  EXPECT_FALSE(f.file->open_flags & O_NONBLOCK);
  // A byte inserted as if received.
  char c = 'k';
  EXPECT_EQ(ioctl_arg(f, TIOCSTI, &c), 0);
  c = '\n';
  EXPECT_EQ(ioctl_arg(f, TIOCSTI, &c), 0);
  EXPECT_EQ(read_str(f, 10), "k\n");
  // Flow control: 2 sends the stop character, nothing when it is 0.
  lb->clear_output(0);
  EXPECT_EQ(f.file->fops->unlocked_ioctl(f.file, TCXONC, TCIOFF), 0);
  EXPECT_EQ(lb->output(0), "\x13");
  termios t = get_termios(f);
  t.c_cc[VSTOP] = 0;
  set_termios(f, t);
  lb->clear_output(0);
  EXPECT_EQ(f.file->fops->unlocked_ioctl(f.file, TCXONC, TCIOFF), 0);
  EXPECT_EQ(lb->output(0), "");
  EXPECT_EQ(f.file->fops->unlocked_ioctl(f.file, TCXONC, 0), 0);
  EXPECT_TRUE(f.tty()->flow_stopped);
  EXPECT_EQ(f.file->fops->unlocked_ioctl(f.file, TCXONC, 1), 0);
  EXPECT_FALSE(f.tty()->stopped);
  EXPECT_EQ(f.file->fops->unlocked_ioctl(f.file, TCXONC, 9), -EINVAL);
  // Console redirection: one file at a time; a console file takes it away.
  OpenFile g = open_line(lb, 1, O_RDWR | O_NONBLOCK);
  EXPECT_EQ(ioctl_arg(f, TIOCCONS, &v), 0);
  EXPECT_EQ(ioctl_arg(g, TIOCCONS, &v), -EBUSY);
  g.file->fops = &console_fops;
  EXPECT_EQ(ioctl_arg(g, TIOCCONS, &v), 0);
  g.file->fops = &tty_fops;
  EXPECT_EQ(ioctl_arg(g, TIOCCONS, &v), 0);
  EXPECT_EQ(file_count(g.file), 2);
  // A hang-up of the redirect file's terminal takes the redirection away.
  tty_vhangup(g.tty());
  EXPECT_EQ(file_count(g.file), 1);
  EXPECT_EQ(ioctl_arg(f, TIOCCONS, &v), 0);
  f.file->fops = &console_fops;
  EXPECT_EQ(ioctl_arg(f, TIOCCONS, &v), 0);
  f.file->fops = &tty_fops;
  EXPECT_EQ(file_count(f.file), 1);
  EXPECT_EQ(ioctl_arg(f, TIOCSCTTY, &v), -EPERM);
  close_file(g);
  close_file(f);
  destroy_loopback(lb);
}

}  // namespace
