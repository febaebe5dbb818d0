// Terminal settings: the kernel's settings record, the user-visible forms, the flag
// values and control-character indices of the MIPS port, and the speed encoding.
#pragma once
#include <krevo/types.h>

namespace krevo {

using tcflag_t = unsigned int;
using cc_t = unsigned char;
using speed_t = unsigned int;

constexpr int NCCS = 23;

// The settings a terminal holds. Its layout is also the 48-byte user record of the
// "settings with speeds" ioctls.
struct termios {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_line;
  cc_t c_cc[NCCS];
  speed_t c_ispeed;
  speed_t c_ospeed;
};
static_assert(sizeof(termios) == 48);
static_assert(__builtin_offsetof(termios, c_line) == 16 && __builtin_offsetof(termios, c_cc) == 17);
static_assert(__builtin_offsetof(termios, c_ispeed) == 40 && __builtin_offsetof(termios, c_ospeed) == 44);

// The 40-byte user record: the settings without the speeds.
struct termios_record {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_line;
  cc_t c_cc[NCCS];
};
static_assert(sizeof(termios_record) == 40);

// The short settings: 16-bit flag words, the line and the first 8 control characters.
constexpr int NCC = 8;
struct termio {
  unsigned short c_iflag;
  unsigned short c_oflag;
  unsigned short c_cflag;
  unsigned short c_lflag;
  unsigned char c_line;
  unsigned char c_cc[NCC];
};
static_assert(sizeof(termio) == 18 && __builtin_offsetof(termio, c_cc) == 9);

// The old terminal parameters.
struct sgttyb {
  char sg_ispeed;
  char sg_ospeed;
  char sg_erase;
  char sg_kill;
  int sg_flags;
};
static_assert(sizeof(sgttyb) == 8 && __builtin_offsetof(sgttyb, sg_flags) == 4);

// The old local characters.
struct ltchars {
  char t_suspc;
  char t_dsuspc;
  char t_rprntc;
  char t_flushc;
  char t_werasc;
  char t_lnextc;
};
static_assert(sizeof(ltchars) == 6);

// Input flags.
constexpr tcflag_t IGNBRK = 0x1, BRKINT = 0x2, IGNPAR = 0x4, PARMRK = 0x8, INPCK = 0x10, ISTRIP = 0x20,
                   INLCR = 0x40, IGNCR = 0x80, ICRNL = 0x100, IUCLC = 0x200, IXON = 0x400, IXANY = 0x800,
                   IUTF8 = 0x4000;
// Output flags.
constexpr tcflag_t OPOST = 0x1, OLCUC = 0x2, ONLCR = 0x4, OCRNL = 0x8, ONOCR = 0x10, ONLRET = 0x20,
                   TABDLY = 0x1800, XTABS = 0x1800;
// Control flags.
constexpr tcflag_t CBAUD = 0x100F, CBAUDEX = 0x1000, BOTHER = 0x1000, B0 = 0, B38400 = 0xF, CS8 = 0x30,
                   CREAD = 0x80, HUPCL = 0x400, CLOCAL = 0x800, CIBAUD = 0x100F0000;
constexpr int IBSHIFT = 16;
// Local flags.
constexpr tcflag_t ISIG = 0x1, ICANON = 0x2, ECHO = 0x8, ECHOE = 0x10, ECHOK = 0x20, ECHONL = 0x40,
                   NOFLSH = 0x80, IEXTEN = 0x100, ECHOCTL = 0x200, ECHOPRT = 0x400, ECHOKE = 0x800,
                   TOSTOP = 0x8000, EXTPROC = 0x10000;

// Control-character indices.
enum : int {
  VINTR = 0, VQUIT = 1, VERASE = 2, VKILL = 3, VMIN = 4, VTIME = 5, VEOL2 = 6, VSWTC = 7, VSTART = 8,
  VSTOP = 9, VSUSP = 10, VDSUSP = 11, VREPRINT = 12, VDISCARD = 13, VWERASE = 14, VLNEXT = 15, VEOF = 16,
  VEOL = 17,
};

// Terminal ioctl numbers (the MIPS port's).
enum : unsigned {
  TCGETA = 0x5401, TCSETA = 0x5402, TCSETAW = 0x5403, TCSETAF = 0x5404, TCSBRK = 0x5405, TCXONC = 0x5406,
  TCFLSH = 0x5407, TCGETS = 0x540D, TCSETS = 0x540E, TCSETSW = 0x540F, TCSETSF = 0x5410,
  TCGETS2 = 0x4030542A, TCSETS2 = 0x8030542B, TCSETSW2 = 0x8030542C, TCSETSF2 = 0x8030542D,
  TIOCSBRK = 0x5427, TIOCCBRK = 0x5428, TIOCGDEV = 0x40045432, TIOCVHANGUP = 0x5437, TIOCGEXCL = 0x40045440,
  TIOCNOTTY = 0x5471, TIOCSTI = 0x5472, TIOCSCTTY = 0x5480, TIOCGSOFTCAR = 0x5481, TIOCSSOFTCAR = 0x5482,
  TIOCSSERIAL = 0x5485, TCSBRKP = 0x5486, TIOCGLCKTRMIOS = 0x548B, TIOCSLCKTRMIOS = 0x548C,
  TIOCGICOUNT = 0x5492, FIONREAD = 0x467F, TIOCINQ = FIONREAD, FIONBIO = 0x667E, TIOCGETD = 0x7400,
  TIOCSETD = 0x7401, TIOCEXCL = 0x740D, TIOCNXCL = 0x740E, TIOCGETP = 0x7408, TIOCSETP = 0x7409,
  TIOCSETN = 0x740A, TIOCGSID = 0x7416, TIOCMSET = 0x741A, TIOCMBIS = 0x741B, TIOCMBIC = 0x741C,
  TIOCMGET = 0x741D, TIOCOUTQ = 0x7472, TIOCGLTC = 0x7474, TIOCSLTC = 0x7475, TIOCSPGRP = 0x80047476,
  TIOCGPGRP = 0x40047477, TIOCCONS = 0x80047478, TIOCSWINSZ = 0x80087467, TIOCGWINSZ = 0x40087468,
};
// TCFLSH and TCXONC arguments.
enum : int { TCIFLUSH = 0, TCOFLUSH = 1, TCIOFLUSH = 2, TCOOFF = 0, TCOON = 1, TCIOFF = 2, TCION = 3 };
// Modem lines that the modem ioctls may change.
constexpr unsigned TIOCM_DTR = 0x002, TIOCM_RTS = 0x004, TIOCM_OUT1 = 0x2000, TIOCM_OUT2 = 0x4000,
                   TIOCM_LOOP = 0x8000;

// The standard settings of drivers that set none of their own.
extern const termios tty_std_termios;

// Line speeds from the speed codes, and the codes from speeds (2 % tolerance; speeds
// outside the table are kept exactly with the code 0x1000).
speed_t tty_termios_baud_rate(const termios* t);
speed_t tty_termios_input_baud_rate(const termios* t);
void tty_termios_encode_baud_rate(termios* t, speed_t ibaud, speed_t obaud);
// Keeps HUPCL, CREAD and CLOCAL of t and the rest of the control word and the speeds of old.
void tty_termios_copy_hw(termios* t, const termios* old);
bool tty_termios_hw_change(const termios* a, const termios* b);

}  // namespace krevo
