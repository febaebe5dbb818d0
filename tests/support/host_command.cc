#include "host_command.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace krevo_test {

namespace {

// An unnamed file holding data, read from its start; -1 (and a test failure) when it
// cannot be made.
int input_file(const std::string& cmd, std::string_view data) {
  int fd = memfd_create("host-command-input", MFD_CLOEXEC);
  for (size_t done = 0; fd >= 0 && done < data.size();) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      fd = -1;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (fd >= 0 && lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) ADD_FAILURE() << "input for \"" << cmd << "\": " << std::strerror(errno);
  return fd;
}

HostCommand run_from_host_stack(const std::string& cmd, std::optional<std::string_view> input) {
  HostCommand r{"", -1};
  int in = input ? input_file(cmd, *input) : -1;
  if (input && in < 0) return r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe for \"" << cmd << "\": " << std::strerror(errno);
    if (in >= 0) close(in);
    return r;
  }
  // Everything the child needs is ready before the fork: it only redirects and execs.
  const char* argv[] = {"sh", "-c", cmd.c_str(), nullptr};
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork for \"" << cmd << "\": " << std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    if (in >= 0) close(in);
    return r;
  }
  if (pid == 0) {
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
    if (in >= 0 && dup2(in, STDIN_FILENO) < 0) _exit(127);
    execve("/bin/sh", const_cast<char* const*>(argv), environ);
    _exit(127);
  }
  close(fds[1]);
  if (in >= 0) close(in);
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

HostCommand run_host_command(const std::string& cmd, std::optional<std::string_view> input) {
  HostCommand r{"", -1};
  // The command's copy is the thread's own, so the child reads nothing of the caller's.
  std::thread t([&r, &input, c = cmd] { r = run_from_host_stack(c, input); });
  t.join();
  return r;
}

std::string host_tool_output(const std::string& cmd, std::optional<std::string_view> input) {
  HostCommand r = run_host_command(cmd, input);
  EXPECT_EQ(r.status, 0) << "\"" << cmd << "\" failed";
  return r.out;
}

}  // namespace krevo_test
