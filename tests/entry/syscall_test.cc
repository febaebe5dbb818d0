// o32 system calls made by a user program through the syscall exception: the numbering,
// the argument block on the user stack, the result encoding, the indirect call and the
// MIPS-specific calls; the RDHWR fast path; the return paths.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "host_errno_off.h"
#include "user_task.h"
#include "asm/syscall.h"
#include <krevo/fdtable.h>
#include <krevo/sched.h>

namespace {

using krevo::pt_regs;
using krevo_test::UserExit;
using krevo_test::UserTask;

constexpr std::uint32_t kStack = 0x01F00000u;  // a user stack word-block, mapped
constexpr unsigned kBreak = 9;

class Syscall : public ::testing::Test {
 protected:
  Syscall() : env_(UserTask::board()), task_(env_) {}

  // Runs `entry` of u_sys with v0 and a0-a3 (and sp) as given; returns how it ended.
  // The test task has no descriptor table of its own; a call that looks a descriptor up
  // uses the initial one, where none is open.
  template <class Fn>
  void with_files(Fn&& fn) {
    krevo::files_struct* old = current->files;
    current->files = &krevo::init_files;
    fn();
    current->files = old;
  }
  template <class Fn>
  void kernel(Fn&& fn) {
    env_.run([&] {
      task_.install();
      img_ = task_.load(std::string(KREVO_ENTRY_PROGS) + "/u_sys.elf");
      fn();
    });
  }
  UserExit call(std::uint32_t v0, std::uint32_t a0 = 0, std::uint32_t a1 = 0, std::uint32_t a2 = 0,
                std::uint32_t a3 = 0, std::uint32_t sp = kStack) {
    pt_regs r{};
    r.regs[2] = v0;
    r.regs[4] = a0;
    r.regs[5] = a1;
    r.regs[6] = a2;
    r.regs[7] = a3;
    r.regs[29] = sp;
    UserExit e = task_.run(img_.sym("u_syscall"), r);
    EXPECT_TRUE(e.ended);
    EXPECT_EQ(e.code, kBreak) << "exception " << e.code << " at " << std::hex << e.epc;
    EXPECT_EQ(e.epc, img_.sym("u_syscall") + 4) << "the call returns behind the syscall";
    return e;
  }
  std::uint32_t v0(const UserExit& e) { return e.regs.gpr[2]; }
  std::uint32_t a3(const UserExit& e) { return e.regs.gpr[7]; }

  krevo_test::KernelEnv env_;
  UserTask task_;
  cputest::ElfImage img_;
};

TEST_F(Syscall, NumbersOutsideTheTableAreNotImplemented) {
  kernel([&] {
    for (std::uint32_t nr : {3999u, 4366u, 0u, 0xFFFFFFFFu, 4017u /* a slot without a call */}) {
      UserExit e = call(nr);
      EXPECT_EQ(v0(e), 89u) << nr;
      EXPECT_EQ(a3(e), 1u) << nr;
      if (nr == 4017u) {
        EXPECT_EQ(task_.frame()->regs[0], 4017u) << "a failed call leaves its number for a restart";
      } else {
        EXPECT_EQ(task_.frame()->regs[0], 0u) << "no call ran: no restart";
      }
    }
  });
}

TEST_F(Syscall, IndirectCallShiftsTheArguments) {
  kernel([&] {
    UserExit e = call(4000, 4283, 0x12345678u);  // syscall(set_thread_area, tls)
    EXPECT_EQ(v0(e), 0u);
    EXPECT_EQ(a3(e), 0u);
    EXPECT_EQ(task_.ti()->tp_value, 0x12345678u);
    e = call(4000, 4000);  // the indirect call of itself
    EXPECT_EQ(v0(e), 89u);
    EXPECT_EQ(a3(e), 1u);
    e = call(4000, 4366);
    EXPECT_EQ(v0(e), 89u);
    // syscall(mmap, addr, len, prot, flags = word 4, fd = word 5, offset = word 6): the
    // stack words move down by one, so mmap's offset is the caller's word 6.
    task_.user_word(kStack + 20) = 4097;  // word 5: mmap's fd
    with_files([&] {
      e = call(4000, 4090, 0, 4096, 3, kStack);
      EXPECT_EQ(v0(e), 9u) << "offset 0 from word 6 reaches the mapping: no descriptor 4097";
      task_.user_word(kStack + 24) = 4097;
      e = call(4000, 4090, 0, 4096, 3, kStack);
      EXPECT_EQ(v0(e), 22u) << "the shifted offset 4097 is refused";
    });
    EXPECT_EQ(task_.frame()->regs[0], 4090u) << "the restart word names the real call";
  });
}

TEST_F(Syscall, StackArgumentsAreCheckedAndAFaultingWordIsZero) {
  kernel([&] {
    task_.user_word(kStack + 20) = 4097;  // mmap's sixth argument: misaligned offset
    UserExit e = call(4090, 0, 4096, 3, 0x22, kStack);
    EXPECT_EQ(v0(e), 22u);
    EXPECT_EQ(a3(e), 1u);
    // The block [sp + 16, sp + 32) lies past the mapped 32 MB: every word is 0, so the
    // offset passes and the call goes on to look up descriptor 0 (flags 0x22 name a file
    // mapping: the anonymous bit is 0x800).
    with_files([&] { e = call(4090, 0, 4096, 3, 0x22, UserTask::kUserSize - 16); });
    EXPECT_EQ(v0(e), 9u);
    // A block reaching the kernel half, also through a wrap-around past 4 GB.
    for (std::uint32_t sp : {0x7FFFFFF0u, 0xFFFFFFE0u, 0x80000000u}) {
      e = call(4090, 0, 4096, 3, 0x22, sp);
      EXPECT_EQ(v0(e), 14u) << std::hex << sp;
      EXPECT_EQ(a3(e), 1u);
      EXPECT_EQ(e.regs.gpr[29], sp) << "sp is returned unchanged";
    }
  });
}

TEST_F(Syscall, PipeReturnsBothDescriptors) {
  kernel([&] {
    UserExit e = call(4042);
    EXPECT_EQ(a3(e), 0u);
    EXPECT_EQ(e.regs.gpr[3], v0(e) + 1) << "the write end in v1";
  });
}

TEST_F(Syscall, Sysmips) {
  kernel([&] {
    struct {
      std::uint32_t cmd, a1, a2, v0, a3;
    } cases[] = {
        {7, 4, 0, 22, 1},    {7, 3, 0, 0, 0},      {2001, 0x00500002u, 1, 22, 1},
        {5, 0, 0, 22, 1},    {2001, 0x80000000u, 1, 22, 1}, {3, 0, 0, 0, 0},
    };
    for (auto& c : cases) {
      UserExit e = call(4149, c.cmd, c.a1, c.a2);
      EXPECT_EQ(v0(e), c.v0) << c.cmd << " " << c.a1;
      EXPECT_EQ(a3(e), c.a3) << c.cmd << " " << c.a1;
    }
    EXPECT_TRUE(task_.ti()->flags & (1u << krevo::TIF_FIXADE));
    EXPECT_TRUE(task_.ti()->flags & (1u << krevo::TIF_LOGADE));
    call(4149, 7, 0);
    EXPECT_FALSE(task_.ti()->flags & ((1u << krevo::TIF_FIXADE) | (1u << krevo::TIF_LOGADE)));
    // The atomic set returns the old word as it is, even one that looks like an error.
    task_.user_word(0x00500000u) = 0xFFFFFFFFu;
    UserExit e = call(4149, 2001, 0x00500000u, 7);
    EXPECT_EQ(v0(e), 0xFFFFFFFFu);
    EXPECT_EQ(a3(e), 0u);
    EXPECT_EQ(task_.user_word(0x00500000u), 7u);
    // Unmapped: the fault is reported.
    e = call(4149, 2001, UserTask::kUserSize + 0x1000, 7);
    EXPECT_EQ(v0(e), 14u);
    EXPECT_EQ(a3(e), 1u);
  });
}

TEST_F(Syscall, MmapOffsetsAndOtherMipsCalls) {
  kernel([&] {
    // Both reach the mapping, which finds no descriptor 0.
    with_files([&] {
      task_.user_word(kStack + 20) = 0x80000000u;  // page-aligned: passes to the mapping
      EXPECT_EQ(v0(call(4090, 0, 4096, 3, 0x22, kStack)), 9u);
      task_.user_word(kStack + 20) = 1;  // mmap2 takes pages: no alignment rule
      EXPECT_EQ(v0(call(4210, 0, 4096, 3, 0x22, kStack)), 9u);
    });
    EXPECT_EQ(v0(call(4148, 0x00400000u, 16, 3)), 89u);  // cachectl
  });
}

TEST_F(Syscall, RegistersAcrossACall) {
  kernel([&] {
    pt_regs r{};
    for (unsigned i = 1; i < 32; i++) r.regs[i] = 0x1000u + i;
    r.regs[2] = 4283;  // set_thread_area
    r.regs[29] = kStack;
    UserExit e = task_.run(img_.sym("u_syscall"), r);
    ASSERT_EQ(e.code, kBreak);
    EXPECT_EQ(e.regs.gpr[29], kStack);
    for (unsigned i : {16u, 17u, 18u, 19u, 20u, 21u, 22u, 23u, 25u, 28u, 30u, 31u})
      EXPECT_EQ(e.regs.gpr[i], 0x1000u + i) << "register " << i;
    for (unsigned i : {4u, 5u, 6u}) EXPECT_EQ(e.regs.gpr[i], 0x1000u + i) << "register " << i;
    EXPECT_EQ(e.regs.gpr[2], 0u);
    EXPECT_EQ(e.regs.gpr[7], 0u);
    EXPECT_EQ(task_.frame()->regs[26], 0x1007u) << "the caller's a3, kept for a restart";
  });
}

TEST_F(Syscall, TracedCallsRecordTheRealNumberAndKeepTheRegisters) {
  kernel([&] {
    task_.ti()->flags |= 1u << krevo::TIF_SYSCALL_TRACE | 1u << krevo::TIF_SECCOMP;
    pt_regs r{};
    for (unsigned i = 1; i < 32; i++) r.regs[i] = 0x3000u + i;
    r.regs[2] = 4000;  // syscall(set_thread_area, 0x77)
    r.regs[4] = 4283;
    r.regs[5] = 0x77;
    r.regs[29] = kStack;
    UserExit e = task_.run(img_.sym("u_syscall"), r);
    ASSERT_EQ(e.code, kBreak);
    EXPECT_EQ(task_.ti()->syscall, 4283) << "the indirect call records the call it makes";
    EXPECT_EQ(task_.ti()->tp_value, 0x77u);
    EXPECT_EQ(e.regs.gpr[2], 0u);
    EXPECT_EQ(e.regs.gpr[7], 0u);
    for (unsigned i : {1u, 8u, 15u, 16u, 23u, 24u, 25u, 30u, 31u})
      EXPECT_EQ(e.regs.gpr[i], 0x3000u + i) << "register " << i;
    EXPECT_EQ(v0(call(4366)), 89u) << "traced, a number outside the table still fails";
    EXPECT_EQ(task_.ti()->syscall, 4366);
  });
}

TEST_F(Syscall, ForkAndCloneSaveTheWholeRegisterSet) {
  kernel([&] {
    for (std::uint32_t nr : {4002u, 4120u}) {
      pt_regs r{};
      for (unsigned i = 1; i < 32; i++) r.regs[i] = nr * 0x100u + i;
      r.regs[2] = nr;
      r.regs[29] = kStack;
      UserExit e = task_.run(img_.sym("u_sregs_syscall"), r);
      ASSERT_EQ(e.code, kBreak);
      for (unsigned i : {16u, 17u, 18u, 19u, 20u, 21u, 22u, 23u, 30u})
        EXPECT_EQ(task_.frame()->regs[i], nr * 0x100u + i + 1) << nr << " register " << i;
    }
    // An ordinary call leaves them out of the frame.
    pt_regs r{};
    r.regs[2] = 4283;
    r.regs[16] = 5;
    r.regs[29] = kStack;
    task_.run(img_.sym("u_sregs_syscall"), r);
    EXPECT_EQ(task_.frame()->regs[16], 5u);
  });
}

TEST_F(Syscall, RdhwrFastPathGivesTheThreadPointer) {
  kernel([&] {
    call(4283, 0xCAFE0000u);
    pt_regs r{};
    UserExit e = task_.run(img_.sym("u_rdhwr"), r);
    EXPECT_EQ(e.code, kBreak);
    EXPECT_EQ(e.epc, img_.sym("u_rdhwr") + 4);
    EXPECT_EQ(e.regs.gpr[3], 0xCAFE0000u);
  });
}

// The o32 encoding of handler results.
KERNEL_TEST(SyscallResult, ErrorRangeEndsAt1133) {
  struct {
    long r;
    std::uint32_t v0, a3, restart;
  } cases[] = {
      {-1, 1, 1, 4004},        {-1133, 1133, 1, 4004}, {-1134, 0xFFFFFB92u, 0, 0},
      {0, 0, 0, 0},            {static_cast<long>(0x80000000u), 0x80000000u, 0, 0},
  };
  for (auto& c : cases) {
    pt_regs regs{};
    regs.regs[2] = 4004;
    krevo::syscall_set_return_value(&regs, c.r);
    EXPECT_EQ(regs.regs[2], c.v0) << c.r;
    EXPECT_EQ(regs.regs[7], c.a3) << c.r;
    EXPECT_EQ(regs.regs[0], c.restart) << c.r;
  }
}

}  // namespace
