// Line disciplines: the registry and its listing, switching (same number, a failing open
// with its fallback, a busy terminal), and hang-ups with and without reinitialisation,
// including the N_TTY reinit that fails.
#include <gtest/gtest.h>

#include <string>

#include "host_errno_off.h"

#include <krevo/jiffies.h>

#include "krevo_test.h"
#include "loopback.h"
#include "seq_text.h"

namespace {

using namespace krevo;
using namespace tty_test;

// A discipline whose open fails on demand and that counts its opens and closes.
struct Probe {
  static inline int opens, closes, fail;
  static int open(tty_struct*) {
    opens++;
    return fail;
  }
  static void close(tty_struct*) { closes++; }
  static inline tty_ldisc_ops ops = [] {
    tty_ldisc_ops o = named_ldisc("probe");
    o.open = open;
    o.close = close;
    return o;
  }();
  static void reset() { opens = closes = fail = 0; }
};

KERNEL_TEST(Ldisc, RegistryAndListing) {
  n_tty_init();
  EXPECT_EQ(tty_register_ldisc(30, &Probe::ops), -EINVAL);
  EXPECT_EQ(tty_register_ldisc(-1, &Probe::ops), -EINVAL);
  EXPECT_EQ(tty_unregister_ldisc(30), -EINVAL);
  EXPECT_EQ(krevo_test::read_seq_file(&tty_ldiscs_seq_ops), "n_tty       0\n");
  ASSERT_EQ(tty_register_ldisc(9, &Probe::ops), 0);
  EXPECT_EQ(Probe::ops.num, 9);
  static tty_ldisc_ops unnamed = named_ldisc(nullptr);
  ASSERT_EQ(tty_register_ldisc(29, &unnamed), 0);
  // Read in pieces shorter than a line, as a reader of /proc/tty/ldiscs may.
  EXPECT_EQ(krevo_test::read_seq_file(&tty_ldiscs_seq_ops, nullptr, 5),
            "n_tty       0\nprobe       9\n???        29\n");
  EXPECT_EQ(tty_unregister_ldisc(9), 0);
  EXPECT_EQ(tty_unregister_ldisc(29), 0);
}

KERNEL_TEST(Ldisc, SwitchingAndItsFallback) {
  Loopback* lb = make_loopback();
  Probe::reset();
  ASSERT_EQ(tty_register_ldisc(9, &Probe::ops), 0);
  OpenFile f = open_line(lb, 0);
  ASSERT_EQ(f.err, 0);
  tty_struct* tty = f.tty();
  tty_ldisc* before = tty->ldisc;
  // The number it has already: nothing closed or reopened.
  EXPECT_EQ(tty_set_ldisc(tty, N_TTY), 0);
  EXPECT_EQ(tty->ldisc, before);
  // A failing open: its error, and N_TTY back with the line field restored.
  Probe::fail = -ENOMEM;
  EXPECT_EQ(tty_set_ldisc(tty, 9), -ENOMEM);
  EXPECT_EQ(tty->ldisc->ops, &n_tty_ops);
  EXPECT_EQ(tty->termios.c_line, 0);
  EXPECT_TRUE(tty_test_flag(tty, TTY_LDISC_OPEN));
  EXPECT_EQ(Probe::opens, 1);
  EXPECT_EQ(Probe::ops.refcount, 0);
  // A working switch; the discipline in use cannot be unregistered.
  Probe::fail = 0;
  int disc = 9;
  EXPECT_EQ(ioctl_arg(f, TIOCSETD, &disc), 0);
  disc = -1;
  EXPECT_EQ(ioctl_arg(f, TIOCGETD, &disc), 0);
  EXPECT_EQ(disc, 9);
  EXPECT_EQ(tty->termios.c_line, 9);
  EXPECT_EQ(tty_unregister_ldisc(9), -EBUSY);
  EXPECT_EQ(tty_set_ldisc(tty, 31), -EINVAL);
  EXPECT_EQ(tty_set_ldisc(tty, 12), -EINVAL);  // nothing registered there, no module
  EXPECT_EQ(tty_set_ldisc(tty, N_TTY), 0);
  EXPECT_EQ(Probe::closes, 1);
  EXPECT_EQ(tty_unregister_ldisc(9), 0);
  close_file(f);
  destroy_loopback(lb);
}

TEST(Ldisc, SwitchGivesUpAfterFiveSecondsOfABusyDiscipline) {
  krevo_test::KernelEnv env;
  static Loopback* lb;
  static OpenFile f;
  static tty_ldisc* held;
  static Atomic<int> done;
  static int result;
  done.store(0);
  env.run([] {
    lb = make_loopback();
    f = open_line(lb, 0);
    held = tty_ldisc_ref(f.tty());
    ASSERT_EQ(tty_register_ldisc(9, &Probe::ops), 0);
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
        result = tty_set_ldisc(f.tty(), 9);
        EXPECT_GE(jiffies - start, 5000ul);
        done.store(1);
        local_irq_disable();
      });
  env.run([] {
    EXPECT_EQ(result, -EBUSY);
    EXPECT_EQ(f.tty()->ldisc->ops, &n_tty_ops);
    tty_ldisc_deref(held);
    EXPECT_EQ(tty_unregister_ldisc(9), 0);
    close_file(f);
    destroy_loopback(lb);
  });
}

KERNEL_TEST(Ldisc, HangupWithoutReinitLeavesNoDiscipline) {
  Loopback* lb = make_loopback();
  OpenFile f = open_line(lb, 0);
  ASSERT_EQ(f.err, 0);
  tty_struct* tty = f.tty();
  tty_ldisc_hangup(tty, false);
  EXPECT_EQ(tty->ldisc, nullptr);
  EXPECT_EQ(tty_ldisc_ref(tty), nullptr);
  EXPECT_EQ(tty_ldisc_ref_wait(tty), nullptr);
  long r;
  read_str(f, 4, &r);
  EXPECT_EQ(r, 0);  // end-of-file
  EXPECT_EQ(write_str(f, "x"), -EIO);
  int disc;
  EXPECT_EQ(ioctl_arg(f, TIOCGETD, &disc), -EIO);
  EXPECT_EQ(tty_set_ldisc(tty, N_TTY), -EIO);
  // A reopen brings N_TTY back.
  OpenFile g = open_line(lb, 0);
  ASSERT_EQ(g.err, 0);
  EXPECT_EQ(tty->ldisc->ops, &n_tty_ops);
  close_file(g);
  close_file(f);
  destroy_loopback(lb);
}

KERNEL_TEST(Ldisc, HangupReinitialisesAndAFailedNttyOpenLeavesNone) {
  Loopback* lb = make_loopback();
  OpenFile f = open_line(lb, 0);
  ASSERT_EQ(f.err, 0);
  tty_struct* tty = f.tty();
  tty_ldisc* old = tty->ldisc;
  tty_ldisc_hangup(tty, true);
  ASSERT_NE(tty->ldisc, nullptr);
  EXPECT_NE(tty->ldisc, old);
  EXPECT_TRUE(tty_test_flag(tty, TTY_LDISC_OPEN));
  EXPECT_FALSE(tty_test_flag(tty, TTY_LDISC_HALTED));
  EXPECT_NE(tty->disc_data, nullptr);
  // N_TTY whose open fails: the instance is dropped, the terminal has no discipline.
  static tty_ldisc_ops failing;
  n_tty_inherit_ops(&failing);
  failing.open = [](tty_struct*) { return -ENOMEM; };
  ASSERT_EQ(tty_register_ldisc(N_TTY, &failing), 0);
  EXPECT_EQ(tty_ldisc_reinit(tty, N_TTY), -ENOMEM);
  EXPECT_EQ(tty->ldisc, nullptr);
  EXPECT_FALSE(tty_test_flag(tty, TTY_LDISC_OPEN));
  EXPECT_EQ(write_str(f, "x"), -EIO);
  n_tty_init();
  close_file(f);
  destroy_loopback(lb);
}

}  // namespace

namespace {

// Counts what it receives; takes everything.
struct Counter {
  static inline Atomic<int> got;
  static int receive2(tty_struct*, const unsigned char*, const char*, int count) {
    got.fetch_add(count);
    return count;
  }
  static inline tty_ldisc_ops ops = [] {
    tty_ldisc_ops o = named_ldisc("counter");
    o.receive_buf2 = receive2;
    return o;
  }();
};

TEST(Ldisc, SwitchingWhileInputArrivesOnTheOtherProcessor) {
  // CPU 0 feeds bytes and runs the receive work; CPU 1 switches between N_TTY (in raw
  // mode, drained by reads) and a counting discipline. No byte is handed to a discipline
  // that is not open, and the receive work always finds a discipline or stops.
  krevo_test::KernelEnv env;
  static Loopback* lb;
  static OpenFile f;
  static Atomic<int> done;
  done.store(0);
  Counter::got.store(0);
  env.run([] {
    lb = make_loopback();
    f = open_line(lb, 0, O_RDWR | O_NONBLOCK);
    termios t = get_termios(f);
    t.c_iflag = t.c_lflag = t.c_oflag = 0;
    set_termios(f, t);
    ASSERT_EQ(tty_register_ldisc(8, &Counter::ops), 0);
  });
  env.run_both(
      [] {
        tty_port* port = &lb->line[0].port;
        static const unsigned char bytes[64] = {};
        while (!done.load()) {
          tty_insert_flip_string(port, bytes, sizeof bytes);
          tty_flip_buffer_push(port);
          krevo_test::run_pending_work();
          if (tty_ldisc* ld = tty_ldisc_ref(f.tty())) {
            if (ld->ops == &n_tty_ops) tty_buffer_flush(f.tty(), ld);  // keep room
            tty_ldisc_deref(ld);
          }
        }
        krevo_test::run_pending_work();
      },
      [] {
        for (int i = 0; i < 200; i++) {
          EXPECT_EQ(tty_set_ldisc(f.tty(), i % 2 ? N_TTY : 8), 0);
          EXPECT_TRUE(tty_test_flag(f.tty(), TTY_LDISC_OPEN));
        }
        done.store(1);
        local_irq_disable();
      });
  env.run([] {
    EXPECT_EQ(f.tty()->ldisc->ops, &n_tty_ops);
    EXPECT_EQ(Counter::ops.refcount, 0);
    // However the race went, input after a switch reaches the new discipline.
    ASSERT_EQ(tty_set_ldisc(f.tty(), 8), 0);
    int before = Counter::got.load();
    EXPECT_EQ(feed(lb, 0, "abc"), 3);
    krevo_test::run_pending_work();
    EXPECT_EQ(Counter::got.load() - before, 3);
    ASSERT_EQ(tty_set_ldisc(f.tty(), N_TTY), 0);
    EXPECT_EQ(Counter::ops.refcount, 0);
    EXPECT_EQ(tty_unregister_ldisc(8), 0);
    close_file(f);
    destroy_loopback(lb);
  });
}

}  // namespace
