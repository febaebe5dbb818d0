// Debian's busybox on a line of the loopback terminal driver, as its node in the root:
// stty's report and changes checked against the line's settings, cat's canonical input
// with erase and kill typed in, the shell's line editing, and job control in a session
// that takes the terminal (setsid -c sh): a background job, fg, Ctrl-Z and Ctrl-C.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "host_errno_off.h"
#include "kernel_memory.h"
#include "mem_fs.h"
#include "process_board.h"
#include "user_task.h"
#include "../tty/loopback.h"
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/stat.h>
#include <krevo/syscalls.h>
#include <krevo/timer.h>

using namespace krevo;
using namespace proc_test;
using tty_test::Loopback;

namespace {

const std::vector<std::string> kApplets = {"sh", "cat", "stty", "setsid", "usleep", "echo"};

// Busybox with its applets' names in /bin, and line 0 of a new loopback driver as /ttyL0.
struct Terminal {
  Loopback* lb = nullptr;
  Stdio io;

  void set_up() {
    ASSERT_NO_FATAL_FAILURE(install_busybox(kApplets));
    lb = tty_test::make_loopback();
    ASSERT_NE(lb, nullptr);
    ASSERT_EQ(sys_mknod(mem_test::u("/ttyL0"), S_IFCHR | 0620, new_encode_dev(MKDEV(lb->driver->major, 0))), 0);
    io.tty = "/ttyL0";
  }
  void tear_down() {
    krevo_test::run_pending_work();
    tty_test::destroy_loopback(lb);
  }

  // What went out on the wire, carriage returns before line feeds dropped.
  std::string wire() const {
    std::string w = lb->output(0), out;
    for (size_t i = 0; i < w.size(); i++)
      if (!(w[i] == '\r' && i + 1 < w.size() && w[i + 1] == '\n')) out += w[i];
    return out;
  }
  // Lets the programs run until the wire holds `text` after `from` (bounded).
  bool wait_for(const std::string& text, size_t from = 0) const {
    for (int i = 0; i < 20000; i++) {
      if (wire().find(text, from) != std::string::npos) return true;
      krevo_test::run_pending_work();
      schedule_timeout_uninterruptible(1);
    }
    return false;
  }
  // Lets the programs run until the line is open.
  bool wait_open() const {
    for (int i = 0; i < 20000 && !lb->line[0].opens; i++) schedule_timeout_uninterruptible(1);
    return lb->line[0].opens != 0;
  }
  void type(const std::string& keys) { tty_test::feed(lb, 0, keys); }
  int run(const std::vector<std::string>& argv) {
    int status = wait_for_exit(start("/bin/busybox", argv, io));
    krevo_test::run_pending_work();
    return status;
  }
  static constexpr int kWaitNoHang = 1;
  // The program's wait status once it has ended, or -1 when it has not within the
  // bound (it is killed then).
  static int wait_for_exit(int pid) {
    for (int i = 0; i < 20000; i++) {
      int status = proc_test::wait_for(pid, kWaitNoHang);
      if (status != kStillRunning) return status;
      krevo_test::run_pending_work();
      schedule_timeout_uninterruptible(1);
    }
    (void)sys_kill(pid, SIGKILL);
    (void)proc_test::wait_for(pid);
    return -1;
  }
  // The settings the line keeps for its next open.
  const termios& saved() const { return *lb->driver->termios_saved[0]; }
};

class BusyboxTty : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env{krevo_test::UserTask::board()};

  void on_terminal(const std::function<void(Terminal&)>& body) {
    with_processes(env, [&] {
      Terminal t;
      t.set_up();
      if (!HasFatalFailure()) body(t);
      t.tear_down();
    });
  }
};

// The words of stty's report, one per flag: the name, or the name after "-" when clear.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool reports(const std::vector<std::string>& ws, const std::string& name, bool set) {
  const std::string want = set ? name : "-" + name;
  for (const std::string& w : ws)
    if (w == want) return true;
  return false;
}

struct Flag {
  const char* name;
  int word;  // 0 input, 1 output, 2 control, 3 local
  tcflag_t bit;
};
const Flag kFlags[] = {
    {"ignbrk", 0, IGNBRK}, {"brkint", 0, BRKINT}, {"ignpar", 0, IGNPAR}, {"parmrk", 0, PARMRK},
    {"inpck", 0, INPCK},   {"istrip", 0, ISTRIP}, {"inlcr", 0, INLCR},   {"igncr", 0, IGNCR},
    {"icrnl", 0, ICRNL},   {"ixon", 0, IXON},     {"ixany", 0, IXANY},   {"iuclc", 0, IUCLC},
    {"iutf8", 0, IUTF8},   {"opost", 1, OPOST},   {"olcuc", 1, OLCUC},   {"ocrnl", 1, OCRNL},
    {"onlcr", 1, ONLCR},   {"onocr", 1, ONOCR},   {"onlret", 1, ONLRET}, {"cread", 2, CREAD},
    {"hupcl", 2, HUPCL},   {"clocal", 2, CLOCAL}, {"isig", 3, ISIG},     {"icanon", 3, ICANON},
    {"iexten", 3, IEXTEN}, {"echo", 3, ECHO},     {"echoe", 3, ECHOE},   {"echok", 3, ECHOK},
    {"echonl", 3, ECHONL}, {"noflsh", 3, NOFLSH}, {"tostop", 3, TOSTOP}, {"echoprt", 3, ECHOPRT},
    {"echoctl", 3, ECHOCTL}, {"echoke", 3, ECHOKE},
};

tcflag_t flag_word(const termios& t, int word) {
  const tcflag_t words[] = {t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag};
  return words[word];
}

// stty -g's fields: the four flag words, then the control characters, in hexadecimal.
std::vector<unsigned long> fields(const std::string& g) {
  std::vector<unsigned long> out;
  std::string f;
  std::istringstream in(g);
  while (std::getline(in, f, ':')) out.push_back(std::stoul(f, nullptr, 16));
  return out;
}

TEST_F(BusyboxTty, SttyReportsAndChangesTheLinesSettings) {
  on_terminal([](Terminal& t) {
    // The report of the standard settings, word by word as the line holds them.
    ASSERT_EQ(t.run({"stty", "-a"}), 0) << t.wire();
    const std::string report = t.wire();
    EXPECT_NE(report.find("speed 38400 baud;"), std::string::npos) << report;
    EXPECT_NE(report.find("intr = ^C; quit = ^\\; erase = ^?; kill = ^U; eof = ^D;"), std::string::npos) << report;
    EXPECT_NE(report.find("susp = ^Z;"), std::string::npos) << report;
    EXPECT_NE(report.find("min = 1; time = 0;"), std::string::npos) << report;
    EXPECT_TRUE(reports(words(report), "cs8", true)) << report;
    const termios std_settings = t.saved();
    for (const Flag& f : kFlags)
      EXPECT_TRUE(reports(words(report), f.name, flag_word(std_settings, f.word) & f.bit)) << f.name << "\n" << report;

    // Raw without echo: the line keeps the new settings for its next open.
    t.lb->clear_output(0);
    ASSERT_EQ(t.run({"stty", "raw", "-echo"}), 0) << t.wire();
    const termios raw = t.saved();
    EXPECT_EQ(raw.c_lflag & (ICANON | ISIG | ECHO), 0u);
    EXPECT_EQ(raw.c_oflag & OPOST, 0u);
    EXPECT_EQ(raw.c_iflag & (ICRNL | IXON | BRKINT | ISTRIP), 0u);
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);

    // A speed, then the settings in stty's own form: what the line holds.
    ASSERT_EQ(t.run({"stty", "9600"}), 0) << t.wire();
    EXPECT_EQ(t.saved().c_cflag & CBAUD, 0xDu) << "B9600";
    EXPECT_EQ(t.saved().c_ospeed, 9600u);
    t.lb->clear_output(0);
    ASSERT_EQ(t.run({"stty", "-g"}), 0) << t.wire();
    std::string g = t.lb->output(0);  // raw: no carriage return added
    ASSERT_FALSE(g.empty());
    ASSERT_EQ(g.back(), '\n') << g;
    g.pop_back();
    const std::vector<unsigned long> got = fields(g);
    const termios& now = t.saved();
    ASSERT_GE(got.size(), 4u + NCCS) << g;
    EXPECT_EQ(got[0], now.c_iflag) << g;
    EXPECT_EQ(got[1], now.c_oflag) << g;
    EXPECT_EQ(got[2], now.c_cflag) << g;
    EXPECT_EQ(got[3], now.c_lflag) << g;
    for (int i = 0; i < NCCS; i++) EXPECT_EQ(got[4 + i], now.c_cc[i]) << "control character " << i << ": " << g;
    // And back: stty takes its own form.
    ASSERT_EQ(t.run({"stty", "sane"}), 0);
    ASSERT_EQ(t.run({"stty", g}), 0);
    EXPECT_EQ(t.saved().c_lflag, now.c_lflag);
    EXPECT_EQ(t.saved().c_cflag, now.c_cflag);
  });
}

// cat reads canonical lines: the erase character takes back one character and echoes
// "\b \b", the kill character the whole line, erased on the screen character by
// character; end-of-file ends cat.
TEST_F(BusyboxTty, CatWithEraseAndKill) {
  on_terminal([](Terminal& t) {
    int pid = start("/bin/busybox", {"cat"}, t.io);
    ASSERT_TRUE(t.wait_open());
    t.type("abx\x7f" "c\n");
    ASSERT_TRUE(t.wait_for("c\nabc\n")) << t.wire();
    t.type("junk\x15ok\n");
    ASSERT_TRUE(t.wait_for("ok\nok\n")) << t.wire();
    t.type("\x04");
    EXPECT_EQ(Terminal::wait_for_exit(pid), 0);
    EXPECT_EQ(t.wire(), "abx\b \bc\nabc\njunk\b \b\b \b\b \b\b \bok\nok\n");
  });
}

// The interactive shell's own line editing: a character rubbed out, the cursor moved back
// to insert, the last line recalled from the history.
TEST_F(BusyboxTty, InteractiveShellLineEditing) {
  on_terminal([](Terminal& t) {
    int pid = start("/bin/busybox", {"sh", "-i"}, t.io, {kPath, "PS1=$ "});
    ASSERT_TRUE(t.wait_for("$ ")) << t.wire();
    size_t at = t.wire().size();
    t.type("echo hellp\x7fo\r");
    ASSERT_TRUE(t.wait_for("\nhello\n$ ", at)) << t.wire();
    at = t.wire().size();
    t.type("echo wrld\x1b[D\x1b[D\x1b[Do\r");
    ASSERT_TRUE(t.wait_for("\nworld\n$ ", at)) << t.wire();
    at = t.wire().size();
    t.type("\x1b[A\x7f\x7f\x7f\x7f\x7f" "again\r");
    ASSERT_TRUE(t.wait_for("\nagain\n$ ", at)) << t.wire();
    t.type("exit 3\r");
    EXPECT_EQ(exit_code(Terminal::wait_for_exit(pid)), 3);
  });
}

// Job control in a session of its own whose controlling terminal the line becomes: a
// background job, brought to the foreground, stopped from the keyboard, brought back and
// interrupted. The job sleeps 100 s with usleep: busybox's sleep reads its argument as a
// floating-point duration, whose code reaches an FP register move this processor refuses.
TEST_F(BusyboxTty, JobControlUnderSetsid) {
  on_terminal([](Terminal& t) {
    int pid = start("/bin/busybox", {"setsid", "-c", "sh", "-i"}, t.io, {kPath, "PS1=$ "});
    ASSERT_TRUE(t.wait_for("$ ")) << t.wire();
    EXPECT_EQ(t.wire().find("job control turned off"), std::string::npos) << t.wire();
    size_t at = t.wire().size();
    t.type("usleep 100000000 &\r");
    ASSERT_TRUE(t.wait_for("$ ", at)) << t.wire();
    at = t.wire().size();
    t.type("jobs\r");
    ASSERT_TRUE(t.wait_for("[1]+  Running", at)) << t.wire();
    ASSERT_TRUE(t.wait_for("usleep 100000000\n$ ", at)) << t.wire();
    at = t.wire().size();
    t.type("fg\r");
    ASSERT_TRUE(t.wait_for("usleep 100000000\n", at)) << t.wire();
    at = t.wire().size();
    t.type("\x1a");  // Ctrl-Z: the foreground job stops
    ASSERT_TRUE(t.wait_for("Stopped", at)) << t.wire();
    ASSERT_TRUE(t.wait_for("$ ", at)) << t.wire();
    at = t.wire().size();
    t.type("jobs\r");
    ASSERT_TRUE(t.wait_for("[1]+  Stopped", at)) << t.wire();
    ASSERT_TRUE(t.wait_for("$ ", at + 1)) << t.wire();
    at = t.wire().size();
    t.type("fg\r");
    ASSERT_TRUE(t.wait_for("usleep 100000000\n", at)) << t.wire();
    at = t.wire().size();
    t.type("\x03");  // Ctrl-C: the job ends
    ASSERT_TRUE(t.wait_for("$ ", at)) << t.wire();
    at = t.wire().size();
    t.type("jobs; echo done\r");
    ASSERT_TRUE(t.wait_for("done\n", at)) << t.wire();
    EXPECT_EQ(t.wire().find("[1]", at), std::string::npos) << "no job is left: " << t.wire();
    t.type("exit\r");
    EXPECT_EQ(Terminal::wait_for_exit(pid), 0);
  });
}

}  // namespace
