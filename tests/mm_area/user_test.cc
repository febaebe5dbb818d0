// mmap (4090) and mmap2 (4210) from a MIPS user program through the system-call entry:
// the areas they build in the task's address space, the words the program wrote into
// them, and the errors of bad arguments.
#include <gtest/gtest.h>

#include <string>

#include "host_errno_off.h"
#include "area_board.h"
#include "user_task.h"
#include <krevo/errno.h>
#include <krevo/mm.h>
#include <krevo/sched.h>

using namespace krevo;
using krevo_test::UserTask;

namespace {

TEST(UserMmap, BothEntriesFromAProgram) {
  area_test::AreaBoard board(UserTask::board());
  krevo_test::KernelEnv& env = board.env();
  env.run([&env] {
    UserTask user(env);
    user.install();
    cputest::ElfImage img = user.load(std::string(KREVO_MM_AREA_PROGS) + "/u_mmap.elf");
    // The program's image and stack, and the searched mappings from 16 MB up: all in the
    // 32 MB the test's wired entry maps.
    mm_struct* m = area_test::mm();
    m->mmap_base = 0x01000000;
    sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
    filp* f = area_test::test_file(FM_READ);
    int fd = area_test::install(f);
    ASSERT_GE(fd, 0);
    user.user_word(img.sym("fd")) = static_cast<std::uint32_t>(fd);
    task_struct* me = current;
    void* own_stack = me->stack;
    me->stack = user.ti();
    krevo_test::UserExit e = user.run(img.sym("__start"), pt_regs{});
    me->stack = own_stack;
    ASSERT_TRUE(e.ended);
    auto r = [&](int i) { return static_cast<std::int32_t>(user.user_word(img.sym("r") + 4 * i)); };
    auto seen = [&](int i) { return static_cast<std::int32_t>(user.user_word(img.sym("seen") + 4 * i)); };
    EXPECT_EQ(r(0), 0x01000000);
    EXPECT_EQ(seen(0), 0x1234 + 0x5678) << "the program touched both pages";
    EXPECT_EQ(r(1), -EINVAL);
    EXPECT_EQ(r(2), -EINVAL);
    EXPECT_EQ(r(3), 0x01002000) << "the file mapping follows the first one";
    EXPECT_EQ(r(4), -EBADF);
    EXPECT_EQ(r(5), 0x01000000) << "a fixed mapping over the first page of an area replaces it";
    EXPECT_EQ(r(6), -EINVAL);
    EXPECT_EQ(r(7), 0x00100000);
    EXPECT_EQ(seen(1), 77);
    EXPECT_EQ(r(8), -EINVAL);
    EXPECT_EQ(r(9), 0x01003000);
    EXPECT_EQ(r(10), -ENOMEM);

    vm_area_struct* a = find_vma(m, 0x01000000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->start, 0x01000000u);
    EXPECT_EQ(a->end, 0x01001000u);
    EXPECT_EQ(a->flags & 0xFF, VM_READ | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC);
    vm_area_struct* rest = find_vma(m, 0x01001000);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->start, 0x01001000u);
    EXPECT_EQ(rest->end, 0x01002000u);
    EXPECT_EQ(rest->flags & 0xFF, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC);
    vm_area_struct* file = find_vma(m, 0x01002000);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->file, f);
    EXPECT_EQ(file->page_offset, 3u);
    EXPECT_EQ(m->map_count, 5);
    EXPECT_EQ(area_test::check(m), "");
    sysctl_overcommit_memory = OVERCOMMIT_GUESS;
  });
}

}  // namespace
