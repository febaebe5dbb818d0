// Terminal settings: the standard settings and the encoding of line speeds in the
// control flags.
#include <krevo/termios.h>

namespace krevo {

const termios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_line = 0,
    .c_cc = {0x03, 0x1C, 0x7F, 0x15, 1, 0, 0, 0, 0x11, 0x13, 0x1A, 0, 0x12, 0x0F, 0x17, 0x16, 0x04, 0, 0, 0, 0, 0, 0},
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};
static_assert(ICRNL + IXON == 0x500 && (OPOST | ONLCR) == 0x5 && (B38400 | CS8 | CREAD | HUPCL) == 0x4BF &&
              (ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN) == 0xB3B);

namespace {

constexpr speed_t baud_table[] = {0,      50,     75,      110,     134,     150,     200,     300,
                                  600,    1200,   1800,    2400,    4800,    9600,    19200,   38400,
                                  57600,  115200, 230400,  460800,  500000,  576000,  921600,  1000000,
                                  1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
constexpr tcflag_t baud_bits[] = {0,      1,      2,      3,      4,      5,      6,      7,
                                  8,      9,      10,     11,     12,     13,     14,     15,
                                  0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007, 0x1008,
                                  0x1009, 0x100A, 0x100B, 0x100C, 0x100D, 0x100E, 0x100F};
constexpr int n_baud_table = sizeof(baud_table) / sizeof(baud_table[0]);
static_assert(n_baud_table == 31 && sizeof(baud_bits) / sizeof(baud_bits[0]) == 31);

// The speed of a code; given is the exact speed a code 0x1000 stands for.
speed_t code_speed(tcflag_t cbaud, speed_t given) {
  if (cbaud == BOTHER) return given;
  if (cbaud & CBAUDEX) {
    cbaud &= ~CBAUDEX;
    if (cbaud < 1 || cbaud + 15 >= static_cast<tcflag_t>(n_baud_table)) return 0;
    cbaud += 15;
  }
  return baud_table[cbaud];
}

}  // namespace

speed_t tty_termios_baud_rate(const termios* t) { return code_speed(t->c_cflag & CBAUD, t->c_ospeed); }

speed_t tty_termios_input_baud_rate(const termios* t) {
  tcflag_t cbaud = (t->c_cflag >> IBSHIFT) & CBAUD;
  if (cbaud == B0) return tty_termios_baud_rate(t);
  return code_speed(cbaud, t->c_ispeed);
}

void tty_termios_encode_baud_rate(termios* t, speed_t ibaud, speed_t obaud) {
  int ifound = -1, ofound = -1;
  if (obaud == 0) ibaud = 0;  // hang-up
  speed_t iclose = ibaud / 50, oclose = obaud / 50;
  bool ibinput = false;
  t->c_ispeed = ibaud;
  t->c_ospeed = obaud;
  if (((t->c_cflag >> IBSHIFT) & CBAUD) != B0) ibinput = true;
  if ((t->c_cflag & CBAUD) == BOTHER) oclose = 0;
  if (((t->c_cflag >> IBSHIFT) & CBAUD) == BOTHER) iclose = 0;
  t->c_cflag &= ~CBAUD;
  t->c_cflag &= ~(CBAUD << IBSHIFT);
  for (int i = 0; i < n_baud_table; i++) {
    if (obaud - oclose <= baud_table[i] && obaud + oclose >= baud_table[i]) {
      t->c_cflag |= baud_bits[i];
      ofound = i;
    }
    if (ibaud - iclose <= baud_table[i] && ibaud + iclose >= baud_table[i]) {
      if (ofound == i && !ibinput) {
        ifound = i;
      } else {
        ifound = i;
        t->c_cflag |= baud_bits[i] << IBSHIFT;
      }
    }
  }
  if (ofound == -1) t->c_cflag |= BOTHER;
  if (ifound == -1 && (ibaud != obaud || ibinput)) t->c_cflag |= BOTHER << IBSHIFT;
}

void tty_termios_copy_hw(termios* t, const termios* old) {
  t->c_cflag &= HUPCL | CREAD | CLOCAL;
  t->c_cflag |= old->c_cflag & ~(HUPCL | CREAD | CLOCAL);
  t->c_ispeed = old->c_ispeed;
  t->c_ospeed = old->c_ospeed;
}

bool tty_termios_hw_change(const termios* a, const termios* b) {
  if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed) return true;
  return ((a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL)) != 0;
}

}  // namespace krevo
