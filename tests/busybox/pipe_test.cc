// Debian's busybox through pipes, FIFOs and timers: long pipelines checked against the
// host's own tools, a FIFO between two shells, and reads and commands that time out on
// the board's virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_command.h"
#include "host_errno_off.h"
#include "kernel_memory.h"
#include "busybox_fixture.h"
#include <krevo/jiffies.h>

using namespace proc_test;

namespace {

const std::vector<std::string> kApplets = {"sh",  "cat",   "yes", "head",   "wc",      "md5sum",
                                           "tr",  "tee", "mkfifo", "echo", "usleep", "timeout"};

struct BusyboxPipes : BusyboxTest {
  void with_busybox(const std::function<void()>& body) { BusyboxTest::with_busybox(kApplets, body); }
};

// What the shell prints for `sh -c script`, and the board time it took in jiffies.
struct Timed {
  Ran ran;
  unsigned long jiffies;
};
Timed timed_shell(const std::string& script) {
  unsigned long j0 = krevo::jiffies;
  Ran r = busybox({"sh", "-c", script});
  return {r, krevo::jiffies - j0};
}

// Six processes in a row, lines numbered and counted through five pipes: the numbers
// are what the host's seq writes. (busybox's own seq formats through double-precision
// register moves that this processor refuses, so cat -n does the counting here.)
TEST_F(BusyboxPipes, NumberedLinesThroughAPipeline) {
  with_busybox([] {
    Ran count = busybox({"sh", "-c", "yes '' | head -n 100000 | cat -n | tr -d ' \\t' | tee /numbers | wc -l"});
    EXPECT_EQ(count.status, 0);
    EXPECT_EQ(count.out, "100000\n");
    EXPECT_TRUE(get_file("/numbers") == krevo_test::host_tool_output("seq 1 100000")) << "the lines differ from seq's";
  });
}

// A million bytes of yes cut by head: the digest is the host's md5sum of the same bytes.
TEST_F(BusyboxPipes, YesHeadMd5sum) {
  with_busybox([] {
    Ran r = busybox({"sh", "-c", "yes | head -c 1000000 | md5sum"});
    EXPECT_EQ(r.status, 0);
    std::string bytes;
    while (bytes.size() < 1000000) bytes += "y\n";
    EXPECT_EQ(r.out, krevo_test::host_tool_output("md5sum", bytes));
  });
}

// Two shells meet at a FIFO: the reader's open waits for the writer and it reads what the
// writer wrote, then end-of-file when the writer has gone; the writer's open waits for
// the reader when it comes first.
TEST_F(BusyboxPipes, FifoBetweenTwoShells) {
  with_busybox([] {
    ASSERT_EQ(busybox({"mkfifo", "/fifo"}).status, 0);
    int reader = start("/bin/busybox", {"sh", "-c", "while read line; do echo got $line; done </fifo; echo eof"},
                       Stdio{.out = "/read-out", .err = "/read-out"});
    int writer = start("/bin/busybox", {"sh", "-c", "echo one >/fifo; echo two; echo three"},
                       Stdio{.out = "/fifo", .err = "/write-err"});
    EXPECT_EQ(wait_for(writer), 0);
    EXPECT_EQ(wait_for(reader), 0);
    EXPECT_EQ(get_file("/read-out"), "got one\ngot two\ngot three\neof\n");
    EXPECT_EQ(get_file("/write-err"), "");

    // The writer first: its open waits until a reader opens.
    writer = start("/bin/busybox", {"sh", "-c", "echo late >/fifo"}, Stdio{.out = "/w2", .err = "/w2"});
    Ran r = busybox({"cat", "/fifo"});
    EXPECT_EQ(wait_for(writer), 0);
    EXPECT_EQ(r.out, "late\n");
  });
}

// read -t gives up after its second with nothing read: on a FIFO that the shell holds open
// at both ends (no writer will come), and on a pipe whose first line comes in time and
// whose second never does.
TEST_F(BusyboxPipes, ReadTimesOut) {
  with_busybox([] {
    Timed t = timed_shell("mkfifo /q; read -t 1 v <>/q; echo status $? \"[$v]\"");
    EXPECT_EQ(t.ran.out, "status 1 []\n");
    EXPECT_GE(t.jiffies, 1000u);
    EXPECT_LT(t.jiffies, 2000u);
    t = timed_shell("(usleep 500000; echo early; usleep 2000000) | { read -t 1 a; s=$?; read -t 1 b; "
                    "echo \"$s [$a] $? [$b]\"; }");
    EXPECT_EQ(t.ran.out, "0 [early] 1 []\n");
    EXPECT_GE(t.jiffies, 2500u) << "the pipeline ends with its writer";
  });
}

// timeout ends a command that would read for ever after its second, with SIGTERM.
TEST_F(BusyboxPipes, TimeoutEndsCat) {
  with_busybox([] {
    Timed t = timed_shell("mkfifo /q; timeout 1 cat <>/q; echo status $?");
    EXPECT_EQ(t.ran.out, "Terminated\nstatus 143\n");
    EXPECT_GE(t.jiffies, 1000u);
    EXPECT_LT(t.jiffies, 3000u);
    // A command that ends in time keeps its own status.
    EXPECT_EQ(timed_shell("timeout 5 sh -c 'exit 4'; echo status $?").ran.out, "status 4\n");
  });
}

}  // namespace
