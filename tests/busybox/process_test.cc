// Processes made by fork from a user program: both sides keep private copies of what they
// change afterwards (each runs in its own address space, its registers its own across the
// switches between them), and the parent's wait reports the child's exit code.
#include <gtest/gtest.h>

#include <string>

#include "host_errno_off.h"
#include "log_capture.h"
#include "process_board.h"
#include "user_task.h"

using namespace proc_test;

namespace {

TEST(Processes, ForkCopiesOnWrite) {
  krevo_test::KernelEnv env{krevo_test::UserTask::board()};
  with_processes(env, [] {
    LogCapture log;
    ASSERT_EQ(put_host_file("/u_fork", std::string(KREVO_PROCESS_PROGS) + "/u_fork.elf"), 0);
    for (int round = 0; round < 3; round++) EXPECT_EQ(wait_for(start("/u_fork", {"u_fork"})), 0) << round;
    // The child's area cache starts empty: no slot names the parent's areas.
    EXPECT_EQ(log.text().find("WARNING"), std::string::npos) << log.text();
  });
}

}  // namespace
