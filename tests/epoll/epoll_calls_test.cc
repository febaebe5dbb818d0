// epoll_create1, epoll_ctl, epoll_wait, epoll_pwait and epoll_create through the o32
// entry, as a clang-built MIPS program makes them.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "host_clocks_off.h"
#include "fs_board.h"
#include "user_task.h"
#include <krevo/anon_inodes.h>
#include <krevo/errno.h>
#include <krevo/eventpoll.h>
#include <krevo/fdtable.h>
#include <krevo/hrtimer.h>
#include <krevo/pipe_fs_i.h>
#include <krevo/sched.h>

namespace {

using namespace krevo;
using fs_test::FsBoard;
using krevo_test::UserTask;

TEST(EpollCalls, ThroughTheEntry) {
  FsBoard board(UserTask::board());
  krevo_test::KernelEnv& env = board.env();
  env.run([&env] {
    ASSERT_EQ(init_pipe_fs(), 0);
    ASSERT_EQ(anon_inode_init(), 0);
    ASSERT_EQ(eventpoll_init(), 0);
    hrtimers_init();
    UserTask user(env);
    user.install();
    cputest::ElfImage img = user.load(std::string(KREVO_EPOLL_PROGS) + "/u_epoll.elf");
    task_struct* me = current;
    void* own_stack = me->stack;
    me->stack = user.ti();
    // The program's mailbox, as the C compiler laid it out.
    struct Mailbox {
      s32 ep, pipe_ret, write_ret, ctl_ret, wait_ret, pwait_ret, bad_size_ret, create0_ret;
      s32 fds[2];
      u32 mask[4];
      epoll_event in;
      epoll_event out[2];
    };
    static_assert(offsetof(Mailbox, in) == 56 && offsetof(Mailbox, out) == 72 && sizeof(Mailbox) == 104);
    auto* box = static_cast<Mailbox*>(user.user_ptr(img.sym("box")));
    pt_regs r{};
    krevo_test::UserExit e = user.run(img.sym("__start"), r);
    me->stack = own_stack;
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, 9u) << "ended at the break";
    EXPECT_EQ(box->ep, 0);
    EXPECT_TRUE(get_close_on_exec(0));
    EXPECT_EQ(box->pipe_ret, 0);
    EXPECT_EQ(box->write_ret, 1);
    EXPECT_EQ(box->ctl_ret, 0);
    EXPECT_EQ(box->wait_ret, 1);
    EXPECT_EQ(box->out[0].events, EPOLLIN);
    EXPECT_EQ(box->out[0].__pad, 0xAAAAAAAAu) << "the padding is the program's";
    EXPECT_EQ(box->out[0].data, 0x1122334455667788ull);
    EXPECT_EQ(box->pwait_ret, 1) << "level-triggered: still ready";
    EXPECT_EQ(box->out[1].data, 0x1122334455667788ull);
    EXPECT_EQ(box->bad_size_ret, -EINVAL);
    EXPECT_EQ(box->create0_ret, -EINVAL);
  });
}

}  // namespace
