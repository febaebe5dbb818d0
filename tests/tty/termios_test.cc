// Terminal settings: the speed encoding, the standard settings and the user records, the
// locked bits, the short and old forms, and soft carrier.
#include <gtest/gtest.h>

#include "host_errno_off.h"

#include "krevo_test.h"
#include "loopback.h"

namespace {

using namespace krevo;
using namespace tty_test;

KERNEL_TEST(Termios, SpeedEncoding) {
  struct Case {
    speed_t ibaud, obaud;
    tcflag_t in_code;  // the input speed bits asked for before encoding
    tcflag_t want_cflag;
    speed_t want_in, want_out;
  } cases[] = {
      {38400, 38400, 0, 0xF, 38400, 38400},
      {9600, 115200, 0, 0x1002 | (0xDu << 16), 9600, 115200},
      {31250, 31250, 0, 0x1000, 31250, 31250},
      {9600, 0, 0, 0, 0, 0},
      {9650, 9650, 0, 0xD, 9600, 9600},  // within 2 %: reported as the code
      {9650, 9650, BOTHER << IBSHIFT, 0xD | (0x1000u << 16), 9650, 9600},  // an exact input asked for
  };
  for (const Case& c : cases) {
    termios t{};
    t.c_cflag = CS8 | c.in_code;
    tty_termios_encode_baud_rate(&t, c.ibaud, c.obaud);
    EXPECT_EQ(t.c_cflag & (CBAUD | CIBAUD), c.want_cflag) << c.ibaud << " " << c.obaud;
    EXPECT_EQ(t.c_cflag & CS8, CS8);
    EXPECT_EQ(tty_termios_input_baud_rate(&t), c.want_in);
    EXPECT_EQ(tty_termios_baud_rate(&t), c.want_out);
  }
  EXPECT_EQ(tty_termios_baud_rate(&tty_std_termios), 38400u);
  termios t = tty_std_termios;
  t.c_cflag = (t.c_cflag & ~CBAUD) | 0x100F;
  EXPECT_EQ(tty_termios_baud_rate(&t), 4000000u);
}

KERNEL_TEST(Termios, StandardSettingsAndRecordLayouts) {
  EXPECT_EQ(tty_std_termios.c_iflag, 0x500u);
  EXPECT_EQ(tty_std_termios.c_oflag, 0x5u);
  EXPECT_EQ(tty_std_termios.c_cflag, 0x4BFu);
  EXPECT_EQ(tty_std_termios.c_lflag, 0xB3Bu);
  const unsigned char cc[] = {3, 0x1C, 0x7F, 0x15, 1, 0, 0, 0, 0x11, 0x13, 0x1A, 0, 0x12, 0x0F, 0x17, 0x16, 4};
  for (unsigned i = 0; i < sizeof cc; i++) EXPECT_EQ(tty_std_termios.c_cc[i], cc[i]) << i;
  for (int i = sizeof cc; i < NCCS; i++) EXPECT_EQ(tty_std_termios.c_cc[i], 0) << i;

  Loopback* lb = make_loopback();
  OpenFile f = open_line(lb, 0);
  ASSERT_EQ(f.err, 0);
  // The 40-byte record carries no speeds: the bytes after it are untouched.
  unsigned char rec[48];
  std::memset(rec, 0xAA, sizeof rec);
  ASSERT_EQ(ioctl_arg(f, TCGETS, &rec), 0);
  EXPECT_EQ(rec[40], 0xAA);
  termios_record r;
  std::memcpy(&r, rec, sizeof r);
  EXPECT_EQ(r.c_cc[VEOF], 4);
  // Short settings keep the upper halves of the flag words.
  termios t = get_termios(f);
  t.c_lflag |= EXTPROC;
  set_termios(f, t);
  termio tio;
  ASSERT_EQ(ioctl_arg(f, TCGETA, &tio), 0);
  tio.c_lflag &= ~ECHO;
  ASSERT_EQ(ioctl_arg(f, TCSETA, &tio), 0);
  t = get_termios(f);
  EXPECT_TRUE(t.c_lflag & EXTPROC);
  EXPECT_FALSE(t.c_lflag & ECHO);
  // A bad record pointer faults and changes nothing.
  EXPECT_EQ(f.file->fops->unlocked_ioctl(f.file, TCSETS, 0x10), -EFAULT);
  EXPECT_EQ(get_termios(f).c_lflag, t.c_lflag);
  close_file(f);
  destroy_loopback(lb);
}

KERNEL_TEST(Termios, LockedBitsAndCharacters) {
  Loopback* lb = make_loopback();
  OpenFile f = open_line(lb, 0);
  termios_record lk{};
  lk.c_lflag = ECHO;
  lk.c_cc[VERASE] = 1;
  ASSERT_EQ(ioctl_arg(f, TIOCSLCKTRMIOS, &lk), 0);
  termios t = get_termios(f);
  t.c_lflag &= ~(ECHO | ECHOE);
  t.c_cc[VERASE] = 8;
  t.c_cc[VKILL] = 0x18;
  set_termios(f, t);
  t = get_termios(f);
  EXPECT_TRUE(t.c_lflag & ECHO);
  EXPECT_FALSE(t.c_lflag & ECHOE);
  EXPECT_EQ(t.c_cc[VERASE], 0x7F);
  EXPECT_EQ(t.c_cc[VKILL], 0x18);
  close_file(f);
  destroy_loopback(lb);
}

KERNEL_TEST(Termios, OldFormsAndSoftCarrier) {
  Loopback* lb = make_loopback();
  OpenFile f = open_line(lb, 0);
  sgttyb sg;
  ASSERT_EQ(ioctl_arg(f, TIOCGETP, &sg), 0);
  EXPECT_EQ(sg.sg_erase, 0x7F);
  EXPECT_EQ(sg.sg_flags, 0x08 | 0x10);
  sg.sg_flags = 0x20;  // raw
  sg.sg_erase = 8;
  ASSERT_EQ(ioctl_arg(f, TIOCSETP, &sg), 0);
  termios t = get_termios(f);
  EXPECT_EQ(t.c_lflag & (ICANON | ISIG | ECHO), 0u);
  EXPECT_EQ(t.c_iflag, 0u);
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VERASE], 8);
  EXPECT_EQ(t.c_cflag & CBAUD, B38400);
  ltchars lt;
  ASSERT_EQ(ioctl_arg(f, TIOCGLTC, &lt), 0);
  EXPECT_EQ(lt.t_suspc, 0x1A);
  EXPECT_EQ(lt.t_werasc, 0x17);

  int on = 0;
  ASSERT_EQ(ioctl_arg(f, TIOCSSOFTCAR, &on), 0);
  EXPECT_EQ(ioctl_arg(f, TIOCGSOFTCAR, &on), 0);
  EXPECT_EQ(on, 0);
  lb->force_clocal_off = true;
  on = 1;
  EXPECT_EQ(ioctl_arg(f, TIOCSSOFTCAR, &on), -EINVAL);
  close_file(f);
  destroy_loopback(lb);
}

}  // namespace
