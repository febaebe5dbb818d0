// The test environment: a board, and kernel code run on simulated CPU 0.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "sim/board.h"

namespace krevo_test {

// A powered board whose CPU 0 is the calling host thread, running on a kernel stack in
// simulated RAM with gp at that stack's thread information, in kernel mode with
// interrupts off. One per test.
class KernelEnv {
 public:
  explicit KernelEnv(sim::Settings settings = small_board());
  ~KernelEnv();

  sim::Board& board() { return *board_; }
  // Runs fn on simulated CPU 0 in kernel context; returns when fn returns.
  void run(const std::function<void()>& fn);
  // Everything UART 0 transmitted so far.
  std::string uart0_output() const;

  static sim::Settings small_board();

 private:
  std::unique_ptr<sim::Board> board_;
  std::shared_ptr<std::string> uart0_;
};

}  // namespace krevo_test
