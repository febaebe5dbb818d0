// Tests of busybox on the processes board: a board of their own, and bodies run as
// process 1's stand-in with busybox and the applets a test calls by name in /bin.
// Include after the host's headers and host_errno_off.h.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "process_board.h"
#include "user_task.h"

namespace proc_test {

class BusyboxTest : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env{krevo_test::UserTask::board()};

  void with_busybox(const std::vector<std::string>& applets, const std::function<void()>& body) {
    with_processes(env, [&] {
      install_busybox(applets);
      if (!HasFatalFailure()) body();
    });
  }
};

}  // namespace proc_test
