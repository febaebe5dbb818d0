// N_TTY input: canonical editing with its echo, word erase, UTF-8 erase, end-of-file,
// parity marking, the full buffer in canonical mode, flow control, breaks and throttling.
#include <gtest/gtest.h>

#include <string>

#include "host_errno_off.h"

#include "krevo_test.h"
#include "loopback.h"

namespace {

using namespace krevo;
using namespace tty_test;

// One open line of a fresh loopback driver.
struct Term {
  Loopback* lb = make_loopback();
  OpenFile f = open_line(lb, 0, O_RDWR | O_NONBLOCK);
  Term() { EXPECT_EQ(f.err, 0); }
  ~Term() {
    close_file(f);
    destroy_loopback(lb);
  }
  int type(const std::string& s, char flag = TTY_NORMAL) { return feed(lb, 0, s, flag); }
  std::string echo() {
    std::string o = lb->output(0);
    lb->clear_output(0);
    return o;
  }
  std::string read(size_t n = 8192, long* res = nullptr) { return read_str(f, n, res); }
  Line& line() { return lb->line[0]; }
  tty_struct* tty() { return f.tty(); }
};

KERNEL_TEST(NttyInput, CanonicalEditingAndItsEcho) {
  Term t;
  struct Case {
    const char* typed;
    tcflag_t lclear, lset, iset;
    const char* read;
    const char* echoed;
  } cases[] = {
      {"ab\x7f" "c\n", 0, 0, 0, "ac\n", "ab\b \bc\r\n"},
      // Without ECHOE the erase character itself is echoed (in caret form).
      {"ab\x7f" "c\n", ECHOE, 0, 0, "ac\n", "ab^?c\r\n"},
      // Word erase takes the word and the blanks after it.
      {"foo bar  \x17\n", 0, 0, 0, "foo \n", "foo bar  \b \b\b \b\b \b\b \b\b \b\r\n"},
      // Kill with ECHOKE erases the line character by character; without it the kill
      // character is echoed and, with ECHOK, a newline.
      {"abc\x15x\n", 0, 0, 0, "x\n", "abc\b \b\b \b\b \bx\r\n"},
      {"abc\x15x\n", ECHOKE, 0, 0, "x\n", "abc^U\r\nx\r\n"},
      // Erase-print style: the erased characters between a backslash and a slash.
      {"ab\x7f\x7f" "c\n", 0, ECHOPRT, 0, "c\n", "ab\\ba/c\r\n"},
      // Control characters echo in caret form and erase as two columns.
      {"a\x01\x7f\n", 0, 0, 0, "a\n", "a^A\b \b\b \b\r\n"},
      // Literal next takes the next byte as it is, even the erase character.
      {"a\x16\x7f\n", 0, 0, 0, "a\x7f\n", "a^\b^?\r\n"},
      // Reprint: the character, a newline, the line so far.
      {"ab\x12" "c\n", 0, 0, 0, "abc\n", "ab^R\r\nabc\r\n"},
      // UTF-8: erase takes the whole character only with the UTF-8 flag.
      {"a\xc3\xa9\x7f\n", 0, 0, IUTF8, "a\n", nullptr},
      {"a\xc3\xa9\x7f\n", 0, 0, 0, "a\xc3\n", nullptr},
      // Carriage return becomes a newline with ICRNL (the standard settings).
      {"x\r", 0, 0, 0, "x\n", "x\r\n"},
  };
  termios base = get_termios(t.f);
  for (const Case& c : cases) {
    termios m = base;
    m.c_lflag = (m.c_lflag & ~c.lclear) | c.lset;
    m.c_iflag |= c.iset;
    set_termios(t.f, m);
    t.echo();
    t.type(c.typed);
    EXPECT_EQ(t.read(), c.read) << c.typed;
    if (c.echoed) {
      EXPECT_EQ(t.echo(), c.echoed) << c.typed;
    }
  }
}

KERNEL_TEST(NttyInput, EndOfFileAndLineReads) {
  Term t;
  long r;
  t.type("\x04");
  EXPECT_EQ(t.read(10, &r), "");
  EXPECT_EQ(r, 0);  // end-of-file at the start of a line
  t.type("ab\x04");
  EXPECT_EQ(t.read(10), "ab");  // the marker is not read
  // One line per read, a long line in pieces.
  t.type("hello\nworld\n");
  EXPECT_EQ(t.read(2), "he");
  EXPECT_EQ(t.read(100), "llo\n");
  EXPECT_EQ(t.read(100), "world\n");
  // An unfinished line is not readable yet.
  t.type("part");
  t.read(10, &r);
  EXPECT_EQ(r, -EAGAIN);
  // Queue sizes: bytes of complete lines, end-of-file markers not counted.
  t.type("\n\x04");
  int n = -1;
  EXPECT_EQ(ioctl_arg(t.f, TIOCINQ, &n), 0);
  EXPECT_EQ(n, 5);
  t.line().queued = 7;
  EXPECT_EQ(ioctl_arg(t.f, TIOCOUTQ, &n), 0);
  EXPECT_EQ(n, 7);
  t.line().queued = 0;  // else the close waits for it to drain
}

KERNEL_TEST(NttyInput, ParityMarking) {
  Term t;
  change_termios(t.f, ICANON | ECHO, 0, 0, PARMRK | INPCK);
  t.type("x", TTY_PARITY);
  t.type("\xff");
  t.type("y", TTY_FRAME);
  EXPECT_EQ(t.read(), std::string("\xff\x00x\xff\xff\xff\x00y", 8));
  // Ignored with IGNPAR; stored as 0 without PARMRK; as it is without INPCK.
  change_termios(t.f, 0, 0, PARMRK, IGNPAR);
  t.type("x", TTY_PARITY);
  change_termios(t.f, 0, 0, IGNPAR, 0);
  t.type("x", TTY_PARITY);
  change_termios(t.f, 0, 0, INPCK, 0);
  t.type("x", TTY_PARITY);
  EXPECT_EQ(t.read(), std::string("\x00x", 2));
}

KERNEL_TEST(NttyInput, FullCanonicalBufferKeepsOneByteForEditing) {
  Term t;
  change_termios(t.f, ECHO, 0);
  t.type(std::string(4095, 'a'));
  t.type("bc");  // the last place is overwritten: "b" by "c"
  // Erase still works: with the buffer full it first takes the place of "c", then
  // erases the "a" before it.
  t.type("\x7f");
  t.type("\n");  // and the line can still end
  EXPECT_EQ(t.read(), std::string(4094, 'a') + "\n");
}

KERNEL_TEST(NttyInput, FlowControlCharacters) {
  Term t;
  t.type("\x13");  // stop
  EXPECT_TRUE(t.tty()->stopped);
  EXPECT_EQ(t.line().stops, 1);
  t.type("\x11");  // start
  EXPECT_FALSE(t.tty()->stopped);
  EXPECT_EQ(t.line().starts, 1);
  // With IXANY any character restarts output.
  change_termios(t.f, 0, 0, 0, IXANY);
  t.type("\x13" "z");
  EXPECT_FALSE(t.tty()->stopped);
  // Clearing IXON while stopped restarts output.
  t.type("\x13");
  EXPECT_TRUE(t.tty()->stopped);
  change_termios(t.f, 0, 0, IXON, 0);
  EXPECT_FALSE(t.tty()->stopped);
  EXPECT_EQ(t.line().starts, 3);
}

KERNEL_TEST(NttyInput, BreakAndSignalCharactersFlush) {
  Term t;
  change_termios(t.f, 0, 0, 0, BRKINT);
  t.type("abc\n");
  t.line().queued = 5;
  int flushes = t.line().flushes;
  t.type(std::string(1, '\0'), TTY_BREAK);
  EXPECT_EQ(t.line().flushes, flushes + 1);
  long r;
  t.read(10, &r);
  EXPECT_EQ(r, -EAGAIN);  // the pending line went with the flush
  // With NOFLSH nothing is flushed.
  change_termios(t.f, 0, NOFLSH);
  t.type("abc\n\x03");
  EXPECT_EQ(t.read(10), "abc\n");
  t.echo();
  t.type("\x03");
  EXPECT_EQ(t.echo(), "^C");
  // A break without BRKINT reads as a 0 byte (0xFF 0 0 with PARMRK).
  change_termios(t.f, ICANON, 0, BRKINT, 0);
  t.type(std::string(1, '\0'), TTY_BREAK);
  EXPECT_EQ(t.read(10), std::string(1, '\0'));
}

KERNEL_TEST(NttyInput, ThrottlesBelow128FreeBytesAndUnthrottlesAsTheReaderDrains) {
  Term t;
  change_termios(t.f, ICANON | ECHO, 0);
  t.type(std::string(4096 - 128, 'x'));
  EXPECT_EQ(t.line().throttles, 0);
  t.type("y");
  EXPECT_EQ(t.line().throttles, 1);
  EXPECT_TRUE(tty_test_flag(t.tty(), TTY_THROTTLED));
  // What does not fit stays in the flip buffers; the driver is let go again only once
  // 128 or fewer bytes are left to read.
  t.type(std::string(300, 'z'));
  EXPECT_EQ(t.read(3900).size(), 3900u);
  EXPECT_EQ(t.line().unthrottles, 0);
  EXPECT_EQ(t.read(100).size(), 100u);
  EXPECT_EQ(t.line().unthrottles, 1);
  krevo_test::run_pending_work();  // the receive work restarted by the reader
  std::string rest = t.read();
  EXPECT_EQ(rest.size(), 4096 - 128 + 1 + 300 - 4000u);
  EXPECT_EQ(rest.back(), 'z');
}

KERNEL_TEST(NttyInput, RealRawCopiesInBulkAndRawKeepsFlags) {
  Term t;
  termios m = get_termios(t.f);
  m.c_iflag = 0;
  m.c_lflag = 0;
  m.c_oflag = 0;
  set_termios(t.f, m);
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  t.type(all);
  t.type("q", TTY_PARITY);  // real raw: the driver's flags are ignored
  EXPECT_EQ(t.read(), all + "q");
  // A driver without the raw flag: a parity error without INPCK is kept as it is, a
  // break reads as a 0 byte.
  Loopback* lb = make_loopback(0, 0);
  OpenFile g = open_line(lb, 1, O_RDWR | O_NONBLOCK);
  set_termios(g, m);
  feed(lb, 1, "q", TTY_PARITY);
  feed(lb, 1, "b", TTY_BREAK);
  EXPECT_EQ(read_str(g, 10), std::string("q\0", 2));
  close_file(g);
  destroy_loopback(lb);
}

}  // namespace
