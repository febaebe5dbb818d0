// The kernfs tests' board: the file caches up, the test tasks of both processors with
// descriptor tables of their own and a test instance as root, kernel strings accepted
// as user ones; and a test owner: a hierarchy with system-call hooks that a
// "kernfstest" mount shows. Include after the host's headers and host_errno_off.h.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "krevo_test.h"
#include "test_fs.h"
#include <krevo/fs.h>
#include <krevo/kernfs.h>

namespace kernfs_test {

class KernfsBoard {
 public:
  KernfsBoard();
  ~KernfsBoard();
  KernfsBoard(const KernfsBoard&) = delete;
  KernfsBoard& operator=(const KernfsBoard&) = delete;
  krevo_test::KernelEnv& env() { return env_; }

 private:
  krevo_test::KernelEnv env_;
};

// What the owner's hooks saw.
struct HookLog {
  int mkdirs = 0, rmdirs = 0, renames = 0;
  std::string last_name;
};
HookLog& hook_log();

// The owner's hooks: mkdir makes the directory, rmdir removes it, rename renames it.
extern const krevo::kernfs_syscall_ops test_syscall_ops;

// A new hierarchy (flags ROOT_*; scops may be null) mounted on a new directory `dir` of
// the board's instance ("/k" say) with the tag ns; the hierarchy.
krevo::kernfs_root* mount_hierarchy(const char* dir, unsigned flags = 0,
                                    const krevo::kernfs_syscall_ops* scops = &test_syscall_ops,
                                    const void* ns = nullptr);
// Mounts root again, with the tag ns, on a new directory dir; 0 or the mount's error.
long mount_root(const char* dir, krevo::kernfs_root* root, const void* ns = nullptr);
// The super block of the mount on dir.
krevo::super_block* sb_of(const char* dir);

// System calls on kernel strings and buffers.
int open_path(const char* path, unsigned flags);
void close_fd(int fd);
// One read call into a kernel buffer of `size` bytes; the text read (or the error in *err).
std::string read_once(int fd, std::size_t size, long* err = nullptr);
long write_text(int fd, const char* text, std::size_t len);
long write_text(int fd, const char* text);
// poll with timeout 0: the events reported.
unsigned poll_now(int fd, unsigned events = 0x47);
// The names getdents64 hands out with a buffer of buf_size bytes per call (. and .. too),
// calling until the end or `calls` calls.
std::vector<std::string> list_dir(int fd, unsigned buf_size = 4096, int calls = 1000);
// stat64 of the path: 0 or the error; the mode, link count, owner and inode number.
struct StatResult {
  long err;
  unsigned mode, nlink, uid;
  unsigned long long ino;
};
StatResult stat_path(const char* path);
// readlink of the path: the text, or "error <n>".
std::string read_link(const char* path);

}  // namespace kernfs_test
