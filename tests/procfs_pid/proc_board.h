// The per-process /proc tests' board: the task board of tests/task with the file caches,
// a test instance as root with /proc on it, the proc tree built as start-up builds it and
// "proc" mounted there (the pid name space's internal mount is the same instance), and
// helpers that walk it through the path walk, listing, stat and open calls. Kernel
// context; include after the host's headers.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "krevo_test.h"
#include "../task/task_support.h"
#include "host_errno_off.h"
#include "test_fs.h"
#include <krevo/cred.h>
#include <krevo/fs.h>
#include <krevo/stat.h>

namespace procfs_pid_test {

// Runs body as process 1's stand-in on a board whose /proc is mounted.
void run_with_proc(krevo_test::KernelEnv& env, const std::function<void()>& body);

// One emitted directory entry.
struct Dirent {
  std::string name;
  unsigned type;
  unsigned long long ino;
};

// The whole listing of the directory at path (from a fresh open), taken `chunk` entries
// per call (0: as many as the listing gives); between calls `between` runs with the number
// of calls made so far. An empty listing with *err set when the open or a call fails.
std::vector<Dirent> list_dir(const char* path, int* err = nullptr, unsigned chunk = 0,
                             const std::function<void(int)>& between = {});
std::vector<std::string> names(const std::vector<Dirent>& entries);

// stat of the path (following a final link when follow): 0 or the error.
int stat_path(const char* path, krevo::inode_stat* st, bool follow = true);
// Opening the path for reading: 0 (the file is closed again) or the error.
int open_path(const char* path, int flags = 0);
// The text read from the file at path, or "" with *err set.
std::string read_file(const char* path, int* err = nullptr);
// The target text of the link at path, or "" with *err set.
std::string link_text(const char* path, int* err = nullptr);

// The path walk's dentry for the path (referenced), or null.
krevo::dentry* dentry_of(const char* path);

// A child process made with kernel_thread whose threads (the leader and `threads` more)
// sleep until they are told to exit. Its credentials are set from the ids given (all of
// real, effective, saved and file-system ids), with no capabilities when uid is not 0. It
// has no address space (a kernel thread's): it is not dumpable.
class Child {
 public:
  explicit Child(unsigned threads = 0, krevo::kuid_t uid = 0, krevo::kgid_t gid = 0);
  ~Child();  // tells every thread to exit and reaps the process
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  // The thread ids, leader first.
  const std::vector<int>& tids() const { return tids_; }
  // Ends thread i (not the leader) and waits until it is reaped.
  void end_thread(unsigned i);
  // Ends the whole process without reaping it (a zombie until the destructor waits).
  void end_unreaped();
  // Ends and reaps the whole process.
  void reap();
  // Runs fn while the sleeping leader holds an address space that its user may dump (it
  // is not woken meanwhile, so nothing switches to that address space).
  void with_dumpable_mm(const std::function<void()>& fn);

  struct Shared;

 private:
  void end(unsigned i);
  Shared* shared_;
  int pid_ = 0;
  std::vector<int> tids_;
  bool reaped_ = false;
};

// "/proc/<n>" and such.
std::string proc_path(int n, const char* rest = nullptr);

// Runs fn with the calling task acting as user and group id (no capabilities).
void as_user(krevo::kuid_t uid, krevo::kgid_t gid, const std::function<void()>& fn);

}  // namespace procfs_pid_test
