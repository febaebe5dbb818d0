// Debian's static busybox run as processes through exec: its applets create, move, link,
// remove, time-stamp and list files of the root, the shell redirects and runs scripts,
// and each result is read back from the file the program wrote or from the file system.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host_errno_off.h"
#include "kernel_memory.h"
#include "mem_fs.h"
#include "busybox_fixture.h"
#include <krevo/dcache.h>
#include <krevo/fs.h>
#include <krevo/namei.h>
#include <krevo/stat.h>
#include <krevo/syscalls.h>

using namespace krevo;
using namespace proc_test;

namespace {

// The applets the checks call by name.
const std::vector<std::string> kApplets = {"sh", "cat", "ls", "echo", "true", "false", "mkdir", "mv", "ln", "rm",
                                "touch", "chmod", "stat", "readlink", "sleep", "stty", "setsid"};

// The entry a path names (no reference kept; the last link not followed), or null.
dentry* entry(const std::string& name) {
  krevo_test::kstring k(name);
  return mem_test::lookup(k.data());
}

struct BusyboxExec : BusyboxTest {
  void with_busybox(const std::function<void()>& body) { BusyboxTest::with_busybox(kApplets, body); }
};

TEST_F(BusyboxExec, TrueFalseAndEcho) {
  with_busybox([] {
    Ran t = busybox({"true"});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(exit_code(busybox({"false"}).status), 1);
    Ran e = busybox({"echo", "one", "two  three"});
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, "one two  three\n");
  });
}

// The shell's redirections: truncating and appending output, input from a file, a
// duplicated descriptor, one opened and closed by exec, and the exit status.
TEST_F(BusyboxExec, ShellRedirections) {
  with_busybox([] {
    Ran r = busybox({"sh", "-c",
                     "echo one >/f; echo two >>/f; cat </f; echo to-err >&2; exec 3>/g; echo three >&3; "
                     "exec 3>&-; cat /g; echo gone >/g; cat /g; exit 7"});
    EXPECT_EQ(exit_code(r.status), 7);
    EXPECT_EQ(r.out, "one\ntwo\nto-err\nthree\ngone\n");
    EXPECT_EQ(get_file("/f"), "one\ntwo\n");
    EXPECT_EQ(get_file("/g"), "gone\n");
    // A command that is not there: the shell's own message and status.
    Ran missing = busybox({"sh", "-c", "/nowhere/cmd; echo status $?"});
    EXPECT_NE(missing.out.find("/nowhere/cmd: not found"), std::string::npos) << missing.out;
    EXPECT_NE(missing.out.find("status 127\n"), std::string::npos) << missing.out;
  });
}

// The file applets one after another, each checked in the file system it changed.
TEST_F(BusyboxExec, FileApplets) {
  with_busybox([] {
    struct Step {
      std::vector<std::string> argv;
      std::string out;
      int code;
    };
    const std::vector<Step> steps = {
        {{"mkdir", "-p", "/a/b/c"}, "", 0},
        {{"mkdir", "/a/b"}, "mkdir: can't create directory '/a/b': File exists\n", 1},
        {{"touch", "/a/b/c/f"}, "", 0},
        {{"touch", "-t", "202001020304.05", "/a/b/c/f"}, "", 0},
        {{"chmod", "4750", "/a/b/c/f"}, "", 0},
        {{"stat", "-c", "%a %s %F %h %u %Y", "/a/b/c/f"}, "4750 0 regular empty file 1 0 1577934245\n", 0},
        {{"mv", "/a/b/c/f", "/a/g"}, "", 0},
        {{"ln", "-s", "/a/g", "/a/lnk"}, "", 0},
        {{"readlink", "/a/lnk"}, "/a/g\n", 0},
        {{"stat", "-L", "-c", "%a %s %F", "/a/lnk"}, "4750 0 regular empty file\n", 0},
        {{"stat", "-c", "%A %s %N", "/a/lnk"}, "lrwxrwxrwx 4 '/a/lnk' -> '/a/g'\n", 0},
        {{"rm", "/a/b"}, "rm: '/a/b' is a directory\n", 1},
        {{"rm", "-r", "/a/b"}, "", 0},
        {{"ls", "/a"}, "g\nlnk\n", 0},
    };
    for (const Step& s : steps) {
      Ran r = busybox(s.argv);
      std::string cmd;
      for (const std::string& a : s.argv) cmd += a + " ";
      EXPECT_EQ(exit_code(r.status), s.code) << cmd;
      EXPECT_EQ(r.out, s.out) << cmd;
    }
    EXPECT_EQ(entry("/a/b/c/f"), nullptr);
    EXPECT_EQ(entry("/a/b"), nullptr);
    dentry* g = entry("/a/g");
    ASSERT_NE(g, nullptr);
    ASSERT_NE(g->d_inode, nullptr);
    EXPECT_EQ(g->d_inode->i_mode, S_IFREG | 04750);
    EXPECT_EQ(g->d_inode->i_mtime.tv_sec, 1577934245);
    dentry* lnk = entry("/a/lnk");
    ASSERT_NE(lnk, nullptr);
    EXPECT_TRUE(S_ISLNK(lnk->d_inode->i_mode));
    EXPECT_EQ(std::string(lnk->d_inode->i_link), "/a/g");
  });
}

// A long listing of a directory whose entries take several directory reads: every entry
// once, sorted, each line with the mode, links, owner, size and name the file system
// holds.
TEST_F(BusyboxExec, LongListingOfAManyEntryDirectory) {
  with_busybox([] {
    constexpr int kEntries = 700;
    ASSERT_EQ(sys_mkdir(mem_test::u("/many"), 0755), 0);
    std::vector<std::string> names;
    for (int i = 0; i < kEntries; i++) {
      char name[64];
      std::snprintf(name, sizeof name, "an-entry-with-a-longer-name-%04d", i);
      names.push_back(name);
      ASSERT_EQ(put_file("/many/" + names.back(), std::string(static_cast<size_t>(i % 37), 'x'), i % 2 ? 0600 : 0644), 0);
    }
    ASSERT_EQ(sys_mkdir(mem_test::u("/many/sub"), 0700), 0);
    Ran r = busybox({"ls", "-la", "/many"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::istringstream lines(r.out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line.rfind("total ", 0), 0u) << line;
    const std::regex row(R"(^([-dlrwxsStT]{10}) +(\d+) +(\d+) +(\d+) +(\d+) +\w{3} +\d+ +[\d:]+ (.+)$)");
    std::vector<std::string> seen;
    while (std::getline(lines, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, row)) << line;
      const std::string name = m[6];
      seen.push_back(name);
      if (name.rfind("an-entry", 0) != 0) continue;
      int i = std::stoi(name.substr(name.size() - 4));
      EXPECT_EQ(m[1].str(), i % 2 ? "-rw-------" : "-rw-r--r--") << line;
      EXPECT_EQ(m[2].str(), "1") << line;
      EXPECT_EQ(m[3].str(), "0") << line;
      EXPECT_EQ(std::stoi(m[5].str()), i % 37) << line;
    }
    std::vector<std::string> want = {".", ".."};
    want.insert(want.end(), names.begin(), names.end());
    want.push_back("sub");
    EXPECT_EQ(seen, want);
    EXPECT_NE(r.out.find("\ndrwx------    2 0        0"), std::string::npos) << "the subdirectory's row";
  });
}

// Scripts: "#!/bin/sh" run by its path with the arguments after the script's name, and an
// interpreter line with an argument.
TEST_F(BusyboxExec, Scripts) {
  with_busybox([] {
    ASSERT_EQ(put_file("/s.sh", "#!/bin/sh\necho script $0 \"$1\" $#\nexit 5\n", 0755), 0);
    int pid = start("/s.sh", {"/s.sh", "arg one", "two"});
    int status = wait_for(pid);
    EXPECT_EQ(exit_code(status), 5);
    EXPECT_EQ(get_file("/out"), "script /s.sh arg one 2\n");

    ASSERT_EQ(put_file("/t", "#!/bin/busybox  sh  \nset -- \"$0\" \"$@\"; for a; do echo \"[$a]\"; done\n", 0755), 0);
    status = wait_for(start("/t", {"t", "x"}));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(get_file("/out"), "[/t]\n[x]\n");

    // A script the shell runs as a command: its output, and the status of one that fails.
    Ran r = busybox({"sh", "-c", "/s.sh in-shell; echo after $?"});
    EXPECT_EQ(r.out, "script /s.sh in-shell 1\nafter 5\n");
  });
}

}  // namespace
