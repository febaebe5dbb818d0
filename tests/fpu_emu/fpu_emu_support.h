// Support of the FP emulator tests: instruction encoders, the emulator's counters, and a
// fixture of user pages (code, data, a hole, the delay-slot frame page) whose task has an
// address space for its frames.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "host_errno_off.h"
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/slab.h>
#include <krevo/wait.h>
#include <krevo/kernel.h>
#include "kernel_memory.h"
#include "krevo_test.h"
#include "user_pages.h"
#include "asm/cpu-info.h"
#include "asm/dsemul.h"
#include "asm/fpu.h"
#include "asm/fpu_emulator.h"
#include "asm/mmu_context.h"
#include "asm/mipsregs.h"
#include "asm/ptrace.h"
#include "../support/queued_signals.h"

namespace fpuemu_test {

using krevo::s32;
using krevo::u32;
using krevo::u64;

// General registers.
constexpr u32 ZERO = 0, AT = 1, V0 = 2, T0 = 8, T1 = 9, T2 = 10, T3 = 11, S0 = 16, RA = 31;

constexpr u32 i_type(u32 op, u32 rs, u32 rt, s32 off) {
  return (op << 26) | (rs << 21) | (rt << 16) | (static_cast<u32>(off) & 0xFFFF);
}
constexpr u32 r_type(u32 rs, u32 rt, u32 rd, u32 func) { return (rs << 21) | (rt << 16) | (rd << 11) | func; }
constexpr u32 lwc1(u32 ft, u32 base, s32 off) { return i_type(0x31, base, ft, off); }
constexpr u32 ldc1(u32 ft, u32 base, s32 off) { return i_type(0x35, base, ft, off); }
constexpr u32 swc1(u32 ft, u32 base, s32 off) { return i_type(0x39, base, ft, off); }
constexpr u32 sdc1(u32 ft, u32 base, s32 off) { return i_type(0x3D, base, ft, off); }
constexpr u32 cop1(u32 rs, u32 rt, u32 fs) { return (0x11u << 26) | (rs << 21) | (rt << 16) | (fs << 11); }
constexpr u32 mfc1(u32 rt, u32 fs) { return cop1(0, rt, fs); }
constexpr u32 cfc1(u32 rt, u32 fs) { return cop1(2, rt, fs); }
constexpr u32 mtc1(u32 rt, u32 fs) { return cop1(4, rt, fs); }
constexpr u32 ctc1(u32 rt, u32 fs) { return cop1(6, rt, fs); }
constexpr u32 bc1(unsigned cc, bool likely, bool tf, s32 off) {
  return (0x11u << 26) | (8u << 21) | (cc << 18) | (likely ? 2u << 16 : 0) | (tf ? 1u << 16 : 0) |
         (static_cast<u32>(off) & 0xFFFF);
}
// COP1 arithmetic: format 16 S, 17 D, 20 W, 21 L.
constexpr u32 FMT_S = 16, FMT_D = 17, FMT_W = 20, FMT_L = 21;
constexpr u32 fp_op(u32 fmt, u32 ft, u32 fs, u32 fd, u32 func) {
  return (0x11u << 26) | (fmt << 21) | (ft << 16) | (fs << 11) | (fd << 6) | func;
}
constexpr u32 addu(u32 rd, u32 rs, u32 rt) { return r_type(rs, rt, rd, 0x21); }
constexpr u32 subu(u32 rd, u32 rs, u32 rt) { return r_type(rs, rt, rd, 0x23); }
constexpr u32 movci(u32 rd, u32 rs, unsigned cc, bool tf) {
  return (rs << 21) | (cc << 18) | (tf ? 1u << 16 : 0) | (rd << 11) | 0x01;
}
constexpr u32 brk(u32 code) { return (code << 16) | 0x0D; }
constexpr u32 kNop = 0;

// The emulator's counters summed over the processors, by position.
enum Stat : unsigned {
  kEmulated, kLoads, kStores, kCp1ops, kCp1xops, kErrors, kInexact, kUnderflow, kOverflow,
  kZerodiv, kInvalidop, kDsEmul, kNumStats
};
inline u64 stat(Stat s) {
  u64 v = 0;
  EXPECT_EQ(krevo::fpuemu_stat_get(reinterpret_cast<void*>(static_cast<std::uintptr_t>(s)), &v), 0);
  return v;
}
struct Stats {
  u64 v[kNumStats];
  Stats() {
    for (unsigned i = 0; i < kNumStats; i++) v[i] = stat(static_cast<Stat>(i));
  }
  // How far counter s moved since the snapshot.
  u64 delta(Stat s) const { return stat(s) - v[s]; }
};

// An address space for the frames of the running task (a kernel-memory record).
inline krevo::mm_struct* new_mm() {
  void* mem = krevo::kzalloc(sizeof(krevo::mm_struct), krevo::GFP_KERNEL);
  auto* mm = new (mem) krevo::mm_struct{};
  BUG_ON(krevo::init_new_context(nullptr, mm) != 0);
  return mm;
}
inline void free_mm(krevo::mm_struct* mm) {
  krevo::dsemul_mm_cleanup(mm);
  mm->~mm_struct();
  krevo::kfree(mm);
}

// User pages: code at kCode, data at kData, a hole at kHole; the frame page at
// 0x7FFFF000 (the odd page of an extra pair) unless the test leaves it out.
class EmuPages : public ::testing::Test {
 protected:
  static constexpr u32 kCode = krevo_test::UserPages::kBase;
  static constexpr u32 kData = kCode + 0x1000;
  static constexpr u32 kHole = kCode + 0x2000;

  EmuPages()
      : pages_(env_, {krevo_test::Page::Mapped, krevo_test::Page::Mapped, krevo_test::Page::Hole,
                      krevo_test::Page::Mapped}) {}

  void place(u32 va, std::initializer_list<u32> words) {
    for (u32 w : words) {
      std::memcpy(pages_.host(va - kCode), &w, 4);
      va += 4;
    }
  }
  u32 data_word(u32 off) {
    u32 w;
    std::memcpy(&w, pages_.host(kData - kCode + off), 4);
    return w;
  }
  // A frame word as the board holds it.
  u32 frame_word(unsigned idx, unsigned word) {
    u32 w;
    std::memcpy(&w, pages_.extra_host(0, 4096 + idx * 8 + word * 4), 4);
    return w;
  }

  // Runs fn in kernel context with the pages mapped, the user limit on, the current task
  // given an address space and a fresh FP context.
  template <typename F>
  void run(F fn, bool frame_page = true) {
    pages_.run_with_user_limit([&] {
      krevo::cpu_probe();
      if (frame_page) pages_.map_extra(0x7FFFE000u, 0);
      krevo::task_struct* t = current;
      krevo::mm_struct* saved = t->mm;
      t->mm = new_mm();
      t->thread.bd_emu_frame = krevo::BD_EMUFRAME_NONE;
      krevo::flush_signals(t);
      for (u64& r : t->thread.fpu.fpr) r = 0;
      t->thread.fpu.fcr31 = 0;
      fn();
      free_mm(t->mm);
      t->mm = saved;
    });
  }

  // A user frame at EPC pc.
  static krevo::pt_regs frame_at(u32 pc) {
    krevo::pt_regs r{};
    r.cp0_epc = pc;
    r.cp0_status = krevo::ST0_UM | krevo::ST0_EXL;
    r.cp0_cause = 11u << krevo::CAUSEB_EXCCODE;
    return r;
  }

  // Runs the emulator on the current task's context.
  static int emulate(krevo::pt_regs& r, void __user** fault = nullptr) {
    void __user* f = nullptr;
    int sig = krevo::fpu_emulator_cop1Handler(&r, &current->thread.fpu, 0, &f);
    if (fault) *fault = f;
    return sig;
  }
  static krevo::mips_fpu_struct& ctx() { return current->thread.fpu; }

  krevo_test::KernelEnv env_;
  krevo_test::UserPages pages_;
};

}  // namespace fpuemu_test
