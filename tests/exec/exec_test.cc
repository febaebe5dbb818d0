// Program execution up to the loaders' point of no return: the strings on the new stack
// and their limits, the names of descriptor-relative execs, the refusals of opening for
// exec, the format search (nesting limit, the module request for unknown binary
// headers) and the script format's first-line rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "exec_board.h"
#include "walk_fs.h"
#include <krevo/binfmts.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/mount.h>
#include <krevo/namei.h>
#include <krevo/sched.h>
#include <krevo/slab.h>

namespace {

using namespace krevo;
using exec_test::ExecBoard;
using exec_test::exec;
using exec_test::kRecorded;
using exec_test::put_file;
using exec_test::recorded_program;
using exec_test::seen;
using Strings = std::vector<std::string>;

TEST(Exec, StringsLandOnTheNewStackInOrder) {
  ExecBoard b;
  b.env().run([] {
    put_file("prog", recorded_program());
    EXPECT_EQ(exec("/prog", {"prog", "-x", ""}, {"A=1", "B=2"}), kRecorded);
    EXPECT_EQ(seen().argc, 3);
    EXPECT_EQ(seen().envc, 2);
    // From the string top up: the arguments, the environment, then the file name.
    EXPECT_EQ(seen().strings, (Strings{"prog", "-x", "", "A=1", "B=2", "/prog"}));
    EXPECT_EQ(seen().filename, "/prog");
    EXPECT_EQ(seen().interp, "/prog");
    EXPECT_EQ(seen().depth, 1u);
    EXPECT_TRUE(seen().writes_denied);
    // A null vector counts as empty.
    EXPECT_EQ(exec("/prog", {}, {}, true), kRecorded);
    EXPECT_EQ(seen().argc, 0);
    EXPECT_EQ(seen().strings, (Strings{"/prog"}));
  });
}

TEST(Exec, StringAndStackLimits) {
  ExecBoard b;
  b.env().run([] {
    put_file("prog", recorded_program());
    std::string longest(MAX_ARG_STRLEN - 1, 'a');
    EXPECT_EQ(exec("/prog", {longest}), kRecorded);
    EXPECT_EQ(seen().strings.at(0).size(), MAX_ARG_STRLEN - 1);
    EXPECT_EQ(exec("/prog", {longest + "a"}), -E2BIG);
    // With an 8 MB stack limit the strings' area may reach 2 MB: 15 strings of 128 KB
    // (with the file name) fit, a 16th passes the quarter.
    Strings big(15, longest);
    EXPECT_EQ(exec("/prog", big), kRecorded);
    big.push_back(longest);
    EXPECT_EQ(exec("/prog", big), -E2BIG);
    // Below 512 KB of stack limit 32 pages of strings still pass, 33 do not.
    current->signal->rlim[RLIMIT_STACK].rlim_cur = 256 * 1024;
    std::string page_less(4096 * 31, 'b');
    EXPECT_EQ(exec("/prog", {page_less.substr(0, 65536), page_less.substr(0, 4096 * 31 - 65536 - 64)}),
              kRecorded);
    EXPECT_EQ(exec("/prog", {longest, std::string(8192, 'c')}), -E2BIG);
  });
}

TEST(Exec, OpenRefusals) {
  ExecBoard b;
  b.env().run([] {
    const krevo_test::TestFs& fs = fs_test::fs();
    walk_test::mkdir(fs, fs.root(), "dir");
    put_file("plain", recorded_program(), 0644);
    dentry* busy = put_file("busy", recorded_program());
    EXPECT_EQ(exec("/dir", {"x"}), -EACCES);
    EXPECT_EQ(exec("/plain", {"x"}), -EACCES);
    EXPECT_EQ(exec("/missing", {"x"}), -ENOENT);
    ASSERT_EQ(get_write_access(busy->d_inode), 0);
    EXPECT_EQ(exec("/busy", {"x"}), -ETXTBSY);
    put_write_access(busy->d_inode);
    EXPECT_EQ(exec("/busy", {"x"}), kRecorded);
    // A mount without exec refuses every program on it.
    fs.vfsmnt()->mnt_flags |= MNT_NOEXEC;
    EXPECT_EQ(exec("/busy", {"x"}), -EACCES);
    fs.vfsmnt()->mnt_flags &= ~MNT_NOEXEC;
    EXPECT_EQ(exec_test::execat(AT_FDCWD, "/busy", {"x"}, 0x2), -EINVAL);
  });
}

TEST(Exec, DescriptorNames) {
  ExecBoard b;
  b.env().run([] {
    put_file("prog", recorded_program());
    put_file("script", "#!/prog\n");
    filp* dir = filp_open("/", O_RDONLY, 0);
    ASSERT_FALSE(IS_ERR(dir));
    int dfd = fs_test::install(dir);
    ASSERT_GE(dfd, 0);
    EXPECT_EQ(exec_test::execat(dfd, "prog", {"p"}, 0), kRecorded);
    EXPECT_EQ(seen().filename, "/dev/fd/" + std::to_string(dfd) + "/prog");
    filp* f = filp_open("/prog", O_RDONLY, 0);
    int fd = fs_test::install(f);
    EXPECT_EQ(exec_test::execat(fd, "", {"p"}, AT_EMPTY_PATH), kRecorded);
    EXPECT_EQ(seen().filename, "/dev/fd/" + std::to_string(fd));
    EXPECT_EQ(seen().interp_flags & BINPRM_FLAGS_PATH_INACCESSIBLE, 0u);
    // A script on a close-on-exec descriptor could not be reopened by its interpreter.
    int sfd = fs_test::install(filp_open("/script", O_RDONLY, 0), O_CLOEXEC);
    EXPECT_EQ(exec_test::execat(sfd, "", {"s"}, AT_EMPTY_PATH), -ENOENT);
    // An absolute name ignores the descriptor.
    EXPECT_EQ(exec_test::execat(fd, "/prog", {"p"}, 0), kRecorded);
    EXPECT_EQ(seen().filename, "/prog");
  });
}

TEST(Exec, UnknownHeaders) {
  ExecBoard b;
  b.env().run([] {
    put_file("text", "hello world\n");
    put_file("binary", std::string("\x01\x02\xab\xcd", 4) + std::string(32, '\0'));
    EXPECT_EQ(exec("/text", {"t"}), -ENOEXEC);
    EXPECT_TRUE(seen().module_requests.empty());
    EXPECT_EQ(exec("/binary", {"b"}), -ENOEXEC);
    EXPECT_EQ(seen().module_requests, (Strings{"binfmt-cdab"}));
    // A request that loads something makes one more pass, and no second request.
    seen().request_answer = 0;
    seen().module_requests.clear();
    EXPECT_EQ(exec("/binary", {"b"}), -ENOEXEC);
    EXPECT_EQ(seen().module_requests, (Strings{"binfmt-cdab"}));
  });
}

struct ScriptCase {
  std::string first_line;
  int result;
  Strings argv;  // the recording program's vector when it runs
};

TEST(Script, FirstLine) {
  const std::string long_name = "/" + std::string(140, 'p');
  const ScriptCase cases[] = {
      {"#!/prog\n", kRecorded, {"/prog", "/s", "a", "b"}},
      {"#!/prog  \t \nignored\n", kRecorded, {"/prog", "/s", "a", "b"}},
      {"#! \t/prog  one  two \n", kRecorded, {"/prog", "one  two", "/s", "a", "b"}},
      {"#!/prog one", kRecorded, {"/prog", "one", "/s", "a", "b"}},
      {"#!", -ENOEXEC, {}},
      {"#!   \t\n/prog\n", -ENOEXEC, {}},
      // A name past the 127th byte is cut there: the file does not exist.
      {"#!" + long_name + "\n", -ENOENT, {}},
  };
  for (const ScriptCase& c : cases) {
    ExecBoard b;
    b.env().run([&] {
      put_file("prog", recorded_program());
      put_file("s", c.first_line);
      seen().calls = 0;
      EXPECT_EQ(exec("/s", {"s0", "a", "b"}), c.result) << c.first_line;
      if (c.result == kRecorded) {
        EXPECT_EQ(seen().argc, static_cast<int>(c.argv.size()));
        Strings args(seen().strings.begin(), seen().strings.begin() + seen().argc);
        EXPECT_EQ(args, c.argv) << c.first_line;
        EXPECT_EQ(seen().filename, "/s");
        EXPECT_EQ(seen().interp, "/prog");
        EXPECT_EQ(seen().depth, 2u);
      } else {
        EXPECT_EQ(seen().calls, 0);
      }
    });
  }
}

TEST(Script, LongLineCutAt127) {
  ExecBoard b;
  b.env().run([] {
    put_file("prog", recorded_program());
    // The argument runs to byte 126; the rest of the line is lost.
    std::string line = "#!/prog " + std::string(200, 'z') + "\n";
    put_file("s", line);
    EXPECT_EQ(exec("/s", {"s"}), kRecorded);
    EXPECT_EQ(seen().strings.at(1), std::string(127 - 8, 'z'));
  });
}

TEST(Script, NestingLimit) {
  ExecBoard b;
  b.env().run([] {
    put_file("prog", recorded_program());
    // s1 -> s2 -> ... -> s6 -> prog: run from s2 there are five scripts before the
    // program, from s1 six.
    for (int i = 1; i <= 6; i++) {
      std::string next = i == 6 ? "/prog" : "/s" + std::to_string(i + 1);
      put_file("s" + std::to_string(i), "#!" + next + "\n");
    }
    EXPECT_EQ(exec("/s2", {"x"}), kRecorded);
    EXPECT_EQ(seen().depth, 6u);
    EXPECT_EQ(seen().strings.at(0), "/prog");
    EXPECT_EQ(seen().strings.at(5), "/s2");
    seen().calls = 0;
    EXPECT_EQ(exec("/s1", {"x"}), -ELOOP);
    EXPECT_EQ(seen().calls, 0);
  });
}

}  // namespace
