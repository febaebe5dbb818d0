// pipe, pipe2, poll, select, read, write and eventfd2 through the o32 entry, as a
// clang-built MIPS program makes them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "host_clocks_off.h"
#include "fs_board.h"
#include "user_task.h"
#include <krevo/anon_inodes.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/hrtimer.h>
#include <krevo/pipe_fs_i.h>
#include <krevo/sched.h>

namespace {

using namespace krevo;
using fs_test::FsBoard;
using krevo_test::UserTask;

TEST(PipeCalls, ThroughTheEntry) {
  FsBoard board(UserTask::board());
  krevo_test::KernelEnv& env = board.env();
  env.run([&env] {
    ASSERT_EQ(init_pipe_fs(), 0);
    ASSERT_EQ(anon_inode_init(), 0);
    hrtimers_init();
    UserTask user(env);
    user.install();
    cputest::ElfImage img = user.load(std::string(KREVO_FS_PROGS) + "/u_pipes.elf");
    task_struct* me = current;
    void* own_stack = me->stack;
    me->stack = user.ti();
    // The program's mailbox, as the C compiler laid it out.
    struct Mailbox {
      s32 pipe_r, pipe_w, pipe2_ret;
      s32 fds[2];
      s32 write_ret, poll_ret, select_ret, read_ret, efd, efd_write_ret, efd_read_ret;
      struct {
        s32 fd;
        s16 events, revents;
      } recs[2];
      u32 rset;
      s32 tv_sec, tv_usec;
      char buf[8];
      alignas(8) u64 value;  // o32 aligns 64-bit members to 8
    };
    static_assert(offsetof(Mailbox, recs) == 48 && offsetof(Mailbox, rset) == 64 && offsetof(Mailbox, value) == 88);
    auto* box = static_cast<Mailbox*>(user.user_ptr(img.sym("box")));
    pt_regs r{};
    krevo_test::UserExit e = user.run(img.sym("__start"), r);
    me->stack = own_stack;
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, 9u) << "ended at the break";
    EXPECT_EQ(box->pipe_r, 0);
    EXPECT_EQ(box->pipe_w, 1) << "the write end in v1";
    ASSERT_NE(fcheck_files(current->files, 1), nullptr);
    EXPECT_NE(get_pipe_info(fcheck_files(current->files, 1)), nullptr);
    EXPECT_EQ(box->pipe2_ret, 0);
    EXPECT_EQ(box->fds[0], 2);
    EXPECT_EQ(box->fds[1], 3);
    EXPECT_EQ(fcheck_files(current->files, 2)->open_flags, O_RDONLY | O_NONBLOCK);
    EXPECT_EQ(box->write_ret, 4);
    EXPECT_EQ(box->poll_ret, 2);
    EXPECT_EQ(box->recs[0].revents, 1);
    EXPECT_EQ(box->recs[1].revents, 4);
    EXPECT_EQ(box->select_ret, 1);
    EXPECT_EQ(box->rset, 1u << 2);
    EXPECT_EQ(box->tv_sec, 5) << "no wait: the whole time is left";
    EXPECT_EQ(box->read_ret, 4);
    EXPECT_EQ(std::memcmp(box->buf, "pipe", 4), 0);
    EXPECT_EQ(box->efd, 4);
    EXPECT_EQ(box->efd_write_ret, 8);
    EXPECT_EQ(box->efd_read_ret, 8);
    EXPECT_EQ(box->value, 12u) << "7 at creation, 5 written";
  });
}

}  // namespace
