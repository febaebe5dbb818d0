// Delay-slot frames on built frames: the roll-back at each word of a frame, release and
// reuse, a frame that cannot be written, a fatal signal while waiting, and 513 threads of
// one process competing for the 512 frames (the last waits until a thread that exits
// inside its frame releases it).
#include <vector>

#include "fpu_emu_support.h"

using namespace krevo;
using namespace fpuemu_test;

namespace {

constexpr u32 kBranch = 0x00400100u, kCont = 0x00400200u;

class Frames : public EmuPages {
 protected:
  static bool frame_taken(int idx) { return test_bit(idx, current->mm->context.bd_emupage_allocmap); }
};

TEST_F(Frames, RollBackAtEachWord) {
  run([&] {
    struct Case {
      const char* what;
      u32 epc;      // offset into frame 0's page, or an address when outside it
      bool inside;  // in the frame page
      u32 epc_after;
    } cases[] = {
        {"at the instruction: the branch again", EMUFRAME_PAGE, true, kBranch},
        {"at the break: the continuation", EMUFRAME_PAGE + 4, true, kCont},
        {"elsewhere in the page: EPC stays", EMUFRAME_PAGE + 0x800, true, EMUFRAME_PAGE + 0x800},
        {"outside the page: no roll-back", kCont + 8, false, kCont + 8},
    };
    for (const Case& c : cases) {
      pt_regs r = frame_at(kBranch);
      ASSERT_EQ(mips_dsemul(&r, addu(T0, T1, T2), kBranch, kCont), 0) << c.what;
      EXPECT_EQ(r.cp0_epc, EMUFRAME_PAGE) << c.what;
      EXPECT_TRUE(frame_taken(0));
      r.cp0_epc = c.epc;
      EXPECT_EQ(dsemul_thread_rollback(&r), c.inside) << c.what;
      EXPECT_EQ(r.cp0_epc, c.epc_after) << c.what;
      EXPECT_EQ(frame_taken(0), !c.inside) << c.what;
      EXPECT_EQ(current->thread.bd_emu_frame == BD_EMUFRAME_NONE, c.inside) << c.what;
      if (!c.inside) EXPECT_TRUE(dsemul_thread_cleanup(current));
    }
    // No frame: nothing to roll back, nothing to release, no return.
    pt_regs r = frame_at(EMUFRAME_PAGE);
    Stats before;
    EXPECT_FALSE(dsemul_thread_rollback(&r));
    EXPECT_FALSE(dsemul_thread_cleanup(current));
    EXPECT_FALSE(do_dsemulret(&r));
    EXPECT_EQ(before.delta(kErrors), 1u);
    // A NOP needs no frame.
    EXPECT_EQ(mips_dsemul(&r, kNop, kBranch, kCont), -1);
    EXPECT_EQ(current->thread.bd_emu_frame, BD_EMUFRAME_NONE);
    // The bitmap goes with the address space.
    dsemul_mm_cleanup(current->mm);
    EXPECT_EQ(current->mm->context.bd_emupage_allocmap, nullptr);
  });
}

// A thread that holds a frame uses it again: the new instruction replaces the old.
TEST_F(Frames, HeldFrameIsReused) {
  run([&] {
    pt_regs r = frame_at(kBranch);
    current->mm->context.bd_emupage_allocmap =
        static_cast<unsigned long*>(kcalloc(BITS_TO_LONGS(EMUFRAME_COUNT), sizeof(unsigned long), GFP_KERNEL));
    bitmap_set(current->mm->context.bd_emupage_allocmap, 0, 5);
    __set_bit(5, current->mm->context.bd_emupage_allocmap);
    current->thread.bd_emu_frame = 5;
    ASSERT_EQ(mips_dsemul(&r, subu(T0, T1, T2), kBranch, kCont), 0);
    EXPECT_EQ(r.cp0_epc, EMUFRAME_PAGE + 5 * 8);
    EXPECT_EQ(frame_word(5, 0), subu(T0, T1, T2));
    EXPECT_EQ(bitmap_weight(current->mm->context.bd_emupage_allocmap, EMUFRAME_COUNT), 6);
    EXPECT_TRUE(dsemul_thread_cleanup(current));
    EXPECT_FALSE(frame_taken(5));
  });
}

// The frame page is not mapped: the write faults, an error is counted, SIGBUS, and the
// frame is released, whether it was new or the thread's own.
TEST_F(Frames, UnwritableFrame) {
  run(
      [&] {
        pt_regs r = frame_at(kBranch);
        Stats before;
        EXPECT_EQ(mips_dsemul(&r, addu(T0, T1, T2), kBranch, kCont), SIGBUS);
        EXPECT_EQ(r.cp0_epc, kBranch);
        EXPECT_FALSE(frame_taken(0));
        EXPECT_EQ(current->thread.bd_emu_frame, BD_EMUFRAME_NONE);
        __set_bit(3, current->mm->context.bd_emupage_allocmap);
        current->thread.bd_emu_frame = 3;
        EXPECT_EQ(mips_dsemul(&r, addu(T0, T1, T2), kBranch, kCont), SIGBUS);
        EXPECT_FALSE(frame_taken(3));
        EXPECT_EQ(current->thread.bd_emu_frame, BD_EMUFRAME_NONE) << "no later release frees it again";
        EXPECT_EQ(before.delta(kErrors), 2u);

        // Through the emulator: a taken branch with an integer slot gets SIGBUS with EPC
        // back at the branch.
        place(kCode, {bc1(0, false, true, 8), addu(T0, T1, T2)});
        r = frame_at(kCode);
        ctx().fcr31 = fpu_cc_bit(0);
        EXPECT_EQ(emulate(r), SIGBUS);
        EXPECT_EQ(r.cp0_epc, kCode);
      },
      false);
}

// Task records for the threads of one process, each holding frames the way a thread
// inside a delay slot would.
struct Holders {
  std::vector<task_struct*> tasks;
  explicit Holders(unsigned n) {
    for (unsigned i = 0; i < n; i++) {
      auto* t = new (krevo_test::arena_alloc(sizeof(task_struct))) task_struct{};
      t->thread.bd_emu_frame = BD_EMUFRAME_NONE;
      tasks.push_back(t);
    }
  }
  // Runs fn as task t (the running thread information names it meanwhile).
  template <class F>
  static void as(task_struct* t, F fn) {
    task_struct* self = current_thread_info()->task;
    t->stack = current_thread_info();
    current_thread_info()->task = t;
    fn();
    current_thread_info()->task = self;
  }
};

TEST_F(Frames, FatalSignalEndsTheWait) {
  run([&] {
    Holders h(EMUFRAME_COUNT);
    unsigned i = 0;
    for (task_struct* t : h.tasks) {
      t->mm = current->mm;
      Holders::as(t, [&] {
        pt_regs r = frame_at(kBranch);
        ASSERT_EQ(mips_dsemul(&r, addu(T0, T1, T2), kBranch, kCont), 0) << "frame " << i;
      });
      i++;
    }
    EXPECT_TRUE(bitmap_full(current->mm->context.bd_emupage_allocmap, EMUFRAME_COUNT));
    current->pending.signal.sig[0] |= 1u << (krevo::SIGKILL - 1);
    set_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
    pt_regs r = frame_at(kBranch);
    EXPECT_EQ(mips_dsemul(&r, addu(T0, T1, T2), kBranch, kCont), SIGBUS);
    EXPECT_EQ(r.cp0_epc, kBranch);
    current->pending.signal.sig[0] = 0;
    clear_ti_thread_flag(current_thread_info(), TIF_SIGPENDING);
  });
}

TEST_F(Frames, ThreadsCompeteForFrames) {
  std::vector<task_struct*> holders;
  mm_struct* mm = nullptr;
  env_.run([&] {
    sort_main_extable();
    pages_.install();
    pages_.map_extra(0x7FFFE000u, 0);
    set_fs(USER_DS);
    mm = new_mm();
    holders = Holders(EMUFRAME_COUNT).tasks;
    for (unsigned i = 0; i < holders.size(); i++) {
      holders[i]->mm = mm;
      Holders::as(holders[i], [&] {
        pt_regs r = frame_at(kBranch);
        ASSERT_EQ(mips_dsemul(&r, addu(T0, T1, T2), kBranch, kCont), 0);
        EXPECT_EQ(r.cp0_epc, EMUFRAME_PAGE + 8 * i) << "the lowest free frame";
      });
    }
    EXPECT_TRUE(bitmap_full(mm->context.bd_emupage_allocmap, EMUFRAME_COUNT));
    set_fs(KERNEL_DS);
  });

  // The 513th thread (on the other processor) waits; a holder exits inside its frame.
  volatile int got = -2;
  env_.run_both(
      [&] {
        while (!waitqueue_active(&mm->context.bd_emupage_queue)) cpu_relax();
        EXPECT_EQ(got, -2) << "the last thread waits while every frame is in use";
        EXPECT_TRUE(dsemul_thread_cleanup(holders[137]));
      },
      [&] {
        set_fs(USER_DS);
        current->mm = mm;
        current->thread.bd_emu_frame = BD_EMUFRAME_NONE;
        pt_regs r = frame_at(kBranch);
        EXPECT_EQ(mips_dsemul(&r, subu(T0, T1, T2), kBranch, kCont), 0);
        EXPECT_EQ(r.cp0_epc, EMUFRAME_PAGE + 8 * 137);
        got = static_cast<int>(current->thread.bd_emu_frame);
        EXPECT_TRUE(dsemul_thread_cleanup(current));
        current->mm = nullptr;
        set_fs(KERNEL_DS);
      });
  EXPECT_EQ(got, 137);

  env_.run([&] {
    EXPECT_EQ(frame_word(137, 0), subu(T0, T1, T2));
    for (unsigned i = 0; i < holders.size(); i++)
      if (i != 137) EXPECT_TRUE(dsemul_thread_cleanup(holders[i]));
    EXPECT_TRUE(bitmap_empty(mm->context.bd_emupage_allocmap, EMUFRAME_COUNT));
    free_mm(mm);
  });
}

}  // namespace
