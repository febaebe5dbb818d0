// splice, tee and vmsplice through the o32 entry, as a clang-built MIPS program makes them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include "user_task.h"
#include <krevo/fdtable.h>
#include <krevo/pipe_fs_i.h>
#include <krevo/sched.h>

namespace {

using namespace krevo;
using fs_test::FsBoard;
using krevo_test::UserTask;

TEST(SpliceCalls, ThroughTheEntry) {
  FsBoard board(UserTask::board());
  krevo_test::KernelEnv& env = board.env();
  env.run([&env] {
    ASSERT_EQ(init_pipe_fs(), 0);
    UserTask user(env);
    user.install();
    cputest::ElfImage img = user.load(std::string(KREVO_FS_PROGS) + "/u_splice.elf");
    task_struct* me = current;
    void* own_stack = me->stack;
    me->stack = user.ti();
    struct Mailbox {
      s32 a[2], b[2], c[2];
      s32 write_ret, splice_ret, tee_ret, vms_out_ret, read_ret;
      char out[32];
      char got[32];
    };
    static_assert(offsetof(Mailbox, out) == 44 && sizeof(Mailbox) == 108);
    auto* box = static_cast<Mailbox*>(user.user_ptr(img.sym("box")));
    pt_regs r{};
    krevo_test::UserExit e = user.run(img.sym("__start"), r);
    me->stack = own_stack;
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, 9u) << "ended at the break";
    EXPECT_EQ(box->write_ret, 11);
    EXPECT_EQ(box->splice_ret, 5) << "the length and flags from the argument area";
    EXPECT_EQ(box->tee_ret, 6);
    EXPECT_EQ(box->vms_out_ret, 5);
    EXPECT_EQ(std::memcmp(box->out, "hello", 5), 0);
    EXPECT_EQ(box->read_ret, 6);
    EXPECT_EQ(std::memcmp(box->got, " world", 6), 0);
    pipe_inode_info* a = get_pipe_info(fcheck_files(current->files, static_cast<unsigned>(box->a[0])));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->nrbufs, 1u) << "tee leaves the input its data";
    EXPECT_EQ(a->bufs[a->curbuf].len, 6u);
  });
}

}  // namespace
