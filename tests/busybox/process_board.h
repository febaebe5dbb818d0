// Real programs as processes: a one-processor board on the virtual clock with the
// scheduler, the tick, kthreadd and the workqueues' workers running, where the test body is process 1's stand-in
// (a kernel thread that may sleep, fork and wait). Its root is a memory file system whose
// files keep their contents in the page cache; programs are started as its children
// (fork, then exec from kernel mode, then user mode through the kernel's own entry and
// return paths, with the generated TLB handlers, the page-fault path, the FP emulator and
// the signal and trap handlers), and their standard descriptors are files or nodes of
// that root. Include after the host's headers and host_errno_off.h.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "krevo_test.h"
#include <krevo/types.h>

namespace proc_test {

// Debian's static busybox for mipsel, as the build fetched it.
std::string busybox_host_path();

// Runs body as process 1's stand-in on the board; every process it started and did not
// reap is killed and reaped afterwards.
void with_processes(krevo_test::KernelEnv& env, const std::function<void()>& body);

// --- In the body --------------------------------------------------------------------------

// Writes a file of the root through vfs_write (made or truncated first); 0 or the error.
long put_file(const std::string& path, const std::string& contents, krevo::umode_t mode = 0644);
// Copies a host file into the root; 0, -ENOENT when the host file cannot be read, or
// the error of the write.
long put_host_file(const std::string& path, const std::string& host_path, krevo::umode_t mode = 0755);
// Puts busybox at /bin/busybox with the applets' names beside it as links to it (the
// test fails, naming what could not be done); call through ASSERT_NO_FATAL_FAILURE.
void install_busybox(const std::vector<std::string>& applets);
// A file's contents read through vfs_read ("<error N>" when it cannot be opened).
std::string get_file(const std::string& path);

// How a program is started: its descriptors 0, 1 and 2 are opened on these paths (stdin, by
// default an empty file,
// read-only, the others for writing, made and truncated; the same path for 1 and 2 gives
// one shared open file), or all three on one terminal node (read-write) when `tty` is set;
// with `new_session`, the program leads a session of its own first.
struct Stdio {
  std::string in = "/empty", out = "/out", err = "/out";
  std::string tty;
  bool new_session = false;
};

constexpr const char* kPath = "PATH=/bin";

// Starts the program at `path` with argv and envp as a child of the body; its pid. A child
// whose exec fails says so on stderr and exits with 126; with an empty path the child
// exits with 0 after opening its descriptors, without an exec.
int start(const std::string& path, const std::vector<std::string>& argv, const Stdio& stdio = {},
          const std::vector<std::string>& envp = {kPath});
// Waits for the child (options as wait4's); its wait status, kStillRunning when WNOHANG
// finds it running, or the negative error.
constexpr int kStillRunning = 0x10000;
int wait_for(int pid, int options = 0);

struct Ran {
  int status = -1;  // the wait status
  std::string out;  // what it wrote to /out
};
// Starts /bin/busybox with argv (argv[0] included: "sh", "ls", ...), waits for it and reads
// back what it wrote to /out.
Ran busybox(const std::vector<std::string>& argv, const Stdio& stdio = {});

// The exit code of a wait status that is a normal exit, else -1 - the status.
inline int exit_code(int status) { return (status & 0x7F) ? -1 - status : (status >> 8) & 0xFF; }

}  // namespace proc_test
