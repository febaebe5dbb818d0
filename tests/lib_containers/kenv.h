// A board per test, set up as the containers need: the kernel log captured, the radix
// tree's node cache and the ID trees' layer cache made. Kernel statics outlive a board,
// so setting a board up also empties the per-processor preload pools (they held memory
// of the previous board's RAM), and taking it down runs the RCU callbacks still queued
// (they name objects in this board's RAM).
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "krevo_test.h"

namespace containers_test {

class ContainersBoard {
 public:
  ContainersBoard();
  ~ContainersBoard();
  ContainersBoard(const ContainersBoard&) = delete;
  ContainersBoard& operator=(const ContainersBoard&) = delete;

  krevo_test::KernelEnv& env() { return env_; }
  // Everything the kernel logged since this board was set up.
  std::string log();
  void append_log(const char* s, unsigned n);

 private:
  krevo_test::KernelEnv env_;
  std::mutex log_lock_;
  std::string log_;
};

// The board of the running test; fails the program when there is none.
ContainersBoard& board();

// Starts fn on a host thread acting as simulated CPU 1 of the running test's board, in
// kernel context (its own kernel stack and thread information with cpu 1), so that
// kernel code can run on both processors at once.
std::thread start_on_cpu1(std::function<void()> fn);
// Everything the kernel logged since the running test's board was set up.
std::string klog();
// The number of kernel warnings logged on the running test's board that name the given
// source file.
int warnings_in(const std::string& file);

}  // namespace containers_test

// A test whose whole body runs in kernel context on CPU 0 of a containers board of its
// own (see ContainersBoard); the body sees the board's KernelEnv as `env`.
#define CONTAINERS_TEST(suite, name) KERNEL_TEST_ON(containers_test::ContainersBoard, suite, name)
