// The exec tests' board: the file tests' board (with the processor probed, its caches and
// TLB handlers set up) with the script and ELF formats registered and, behind them, a
// recording format that accepts files starting "\x7fTST": it takes what
// the exec built (the strings on the new stack, the names, the depth) and refuses with
// kRecorded before the point of no return, so every exec it ends returns to the caller.
// Files with contents are made on the board's instance. Include after the host's
// headers and host_errno_off.h.
#pragma once
#include <string>
#include <vector>

#include "fs_board.h"
#include <krevo/binfmts.h>
#include <krevo/dcache.h>
#include <krevo/fs.h>

namespace exec_test {

constexpr int kRecorded = -3;  // the recording format's answer (-ESRCH)

// What the recording format saw of its exec.
struct Seen {
  int calls = 0;
  int argc = 0, envc = 0;
  std::vector<std::string> strings;  // from the string top up: argv, envp, then the file name
  std::string filename, interp;
  unsigned depth = 0, interp_flags = 0;
  bool writes_denied = false;  // the loaded file refused write access
  std::vector<std::string> module_requests;
  int request_answer = -2;  // what the module requests answer (-ENOENT: not found)
};
Seen& seen();

class ExecBoard : public fs_test::FsBoard {
 public:
  explicit ExecBoard(sim::Settings settings = krevo_test::KernelEnv::small_board());
  ~ExecBoard();
};

// A file of the given contents under dir (the instance's root by default), kept for the
// board's life; its reads come from the contents, and it maps through the page cache.
krevo::dentry* put_file(const std::string& name, const std::string& contents, krevo::umode_t mode = 0755,
                        krevo::dentry* dir = nullptr);
// A header the recording format takes, padded to a few bytes of body.
std::string recorded_program();

// Runs execve(path, argv, envp) with kernel vectors under the kernel segment (null
// vectors when the lists are flagged absent); kernel context.
int exec(const char* path, const std::vector<std::string>& argv, const std::vector<std::string>& envp = {},
         bool null_argv = false);
int execat(int fd, const char* path, const std::vector<std::string>& argv, int flags);

}  // namespace exec_test
