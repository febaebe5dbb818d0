// The /proc tests' board: the caches up as start-up brings them, a test instance as the
// root with a directory "proc", the proc tree built as start-up builds it and "proc"
// mounted there; the test tasks of both processors have descriptor tables of their own
// and pass kernel strings as user ones. Include after the host's headers and
// host_errno_off.h.
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "krevo_test.h"
#include "test_fs.h"
#include <krevo/fs.h>
#include <krevo/proc_fs.h>
#include "../../fs/proc/internal.h"

namespace proc_test {

class ProcBoard {
 public:
  // mount_options: the data of the /proc mount (null: none); mount false: no mount.
  explicit ProcBoard(const char* mount_options = nullptr, bool mount = true);
  ~ProcBoard();
  ProcBoard(const ProcBoard&) = delete;
  ProcBoard& operator=(const ProcBoard&) = delete;

  krevo_test::KernelEnv& env() { return env_; }

 private:
  krevo_test::KernelEnv env_;
};

// The board's root instance.
krevo_test::TestFs& test_fs();

// One entry a listing emitted.
struct Listed {
  std::string name;
  unsigned long long ino;
  unsigned type;
};
// Lists the directory through the VFS from position pos on (kernel context).
std::vector<Listed> list_dir(const char* path, krevo::loff_t pos = 0);
// Only the names.
std::vector<std::string> names_of(const std::vector<Listed>& l);
// The file's bytes read through the VFS, or "error <n>".
std::string read_file(const char* path);
// The link's text, or "error <n>".
std::string read_link(const char* path);
// Mounts "proc" on dir with the options (null: none): 0 or the error.
long mount_proc(const char* dir, const char* options);
// An open file of the path (flags O_*), or null.
krevo::filp* open_file(const char* path, int flags = krevo::O_RDONLY);
// Drops the reference and runs the delayed release now.
void close_file(krevo::filp* f);

// A file owner whose calls are counted; its read can be held inside the owner.
struct Owner {
  std::atomic<int> opens{0}, releases{0}, reads{0}, writes{0}, polls{0}, ioctls{0};
  std::atomic<int> in_read{0};        // reads inside the owner now
  std::atomic<bool> hold_read{false}; // reads wait inside while set
  std::vector<std::string> released;  // the released entries' names, in order
};
Owner& owner();
// Reads give "data\n"; writes are accepted; poll answers 0x1; ioctl answers 7.
extern const krevo::file_operations owner_fops;
// The same without a release.
extern const krevo::file_operations owner_fops_no_release;
// Only a read.
extern const krevo::file_operations owner_fops_read_only;

}  // namespace proc_test
