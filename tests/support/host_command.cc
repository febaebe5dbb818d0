#include "host_command.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace krevo_test {

namespace {

HostCommand run_from_host_stack(const std::string& cmd) {
  HostCommand r{"", -1};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe for \"" << cmd << "\": " << std::strerror(errno);
    return r;
  }
  // Everything the child needs is ready before the fork: it only redirects and execs.
  const char* argv[] = {"sh", "-c", cmd.c_str(), nullptr};
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork for \"" << cmd << "\": " << std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return r;
  }
  if (pid == 0) {
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
    execve("/bin/sh", const_cast<char* const*>(argv), environ);
    _exit(127);
  }
  close(fds[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid for \"" << cmd << "\": " << std::strerror(errno);
      return r;
    }
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace

HostCommand run_host_command(const std::string& cmd) {
  HostCommand r{"", -1};
  // The command's copy is the thread's own, so the child reads nothing of the caller's.
  std::thread t([&r, c = cmd] { r = run_from_host_stack(c); });
  t.join();
  return r;
}

std::string host_tool_output(const std::string& cmd) {
  HostCommand r = run_host_command(cmd);
  EXPECT_EQ(r.status, 0) << "\"" << cmd << "\" failed";
  return r.out;
}

}  // namespace krevo_test
