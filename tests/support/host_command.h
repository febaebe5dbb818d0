// Running host programs from a test (the machine's tools, the box itself): a command line
// for /bin/sh and what it wrote on its standard output.
//
// Callable from kernel context too. A kernel stack lies in the board's RAM, a shared
// mapping of its memory file, which a child keeps sharing with the parent after a fork:
// popen's spawn, which the i386 emulator carries out as a fork, left such a child reading
// its set-up from frames the returning parent was already overwriting, and it died before
// the exec. So the child is forked from a host thread of its own, on a private stack, and
// only redirects its output and execs.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace krevo_test {

struct HostCommand {
  std::string out;  // its standard output
  int status;       // its exit status; -1 when it could not be started or did not exit
};

// Runs cmd with /bin/sh -c and waits for it. With input, that is its standard input (an
// unnamed file of this run's own); without, it reads the test's.
HostCommand run_host_command(const std::string& cmd, std::optional<std::string_view> input = std::nullopt);

// The standard output of a tool that must succeed: a test failure names the command
// when it cannot be started or exits with a status other than 0.
std::string host_tool_output(const std::string& cmd, std::optional<std::string_view> input = std::nullopt);

}  // namespace krevo_test
