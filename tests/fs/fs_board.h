// The file tests' board: the caches up as start-up brings them, one test instance, and
// the test tasks of both processors each with a descriptor table of its own, a limit of
// kNoFile descriptors and the instance as root and working directory. Include after the
// host's headers and host_errno_off.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "krevo_test.h"
#include "test_fs.h"
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/sched.h>

namespace fs_test {

constexpr unsigned long kNoFile = 1u << 20;

class FsBoard {
 public:
  explicit FsBoard(sim::Settings settings = krevo_test::KernelEnv::small_board());
  ~FsBoard();
  FsBoard(const FsBoard&) = delete;
  FsBoard& operator=(const FsBoard&) = delete;

  krevo_test::KernelEnv& env() { return env_; }

  // run_both with CPU 1 counted online meanwhile: a grace-period wait on either
  // processor then waits for the other's read-side sections (with one processor online
  // the wait returns at once, which holds only while no other processor runs).
  void run_both_online(const std::function<void()>& fn0, const std::function<void()>& fn1);

 private:
  krevo_test::KernelEnv env_;
};

// The board's instance.
krevo_test::TestFs& fs();

// Lets the calling processor's test task share CPU 0's task's descriptor table (both
// processors then count as its users).
void share_files_with_cpu0();

// What a test file's operations saw: calls of each kind, and the last release's
// processor and user-frame v0.
struct OpLog {
  int reads = 0, writes = 0, flushes = 0, releases = 0;
  std::size_t last_count = 0;  // the last read's or write's count
  std::uint32_t release_v0 = 0;
};
OpLog& op_log();

// A regular file of `size` bytes on a new entry (whose inode the file pins) whose byte at
// offset n is n % 251; reads and writes are counted, writes accepted and dropped. mode is
// FM_* (FM_READ | FM_WRITE | FM_SEEK | FM_PREAD | FM_PWRITE by default).
krevo::filp* pattern_file(krevo::loff_t size, unsigned mode = 0);
// The byte pattern_file holds at offset n.
inline unsigned char pattern_byte(krevo::loff_t n) { return static_cast<unsigned char>(n % 251); }
// A new descriptor for the file (handing over the caller's reference), or a negative error.
int install(krevo::filp* f, unsigned flags = 0);

}  // namespace fs_test
