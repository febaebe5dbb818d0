// A debugger's view of a stopped, traced task: the numbered user-area registers, the
// legacy blocks, the two register sets, the TLS pointer, the watch registers and the
// register names of probes, all through the request paths.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "host_errno_off.h"
#include "../signal/sig_task.h"
#include <krevo/ptrace.h>
#include <krevo/regset.h>
#include "asm/cpu-info.h"
#include "asm/fpu.h"
#include "asm/ptrace.h"
#include "../support/queued_signals.h"

namespace {

using krevo::pt_regs;
using krevo::task_struct;
using krevo_test::SigTask;

constexpr std::uint32_t kBuf = 0x01C00000u;  // the tracer's user buffer
constexpr std::uint64_t kOnes = ~0ull;

class Regsets : public ::testing::Test {
 protected:
  Regsets() : env_(krevo_test::UserTask::board()), task_(env_) {}

  // In kernel context with the child attached (stopped) and the tracer's accesses
  // checked as a user task's are.
  template <class Fn>
  void kernel(Fn&& fn) {
    env_.run([&] {
      task_.install(std::string(KREVO_PTRACE_PROGS) + "/u_trace.elf");
      child_ = task_.task();
      ASSERT_EQ(krevo::ptrace_attach_stopped(child_), 0);
      krevo::mm_segment_t fs = krevo::get_fs();
      krevo::set_fs(krevo::USER_DS);
      fn();
      krevo::set_fs(fs);
    });
  }
  long req(long request, unsigned long addr, unsigned long data) {
    return krevo::ptrace_stopped_request(child_, request, addr, data);
  }
  // PEEKUSR of register n into the buffer: the value, or the error as a failure.
  std::uint32_t peek(unsigned long n) {
    EXPECT_EQ(req(krevo::PTRACE_PEEKUSR, n, kBuf), 0) << "register " << n;
    return task_.word(kBuf);
  }
  std::uint64_t slot(std::uint32_t va) {
    return task_.word(va) | std::uint64_t{task_.word(va + 4)} << 32;
  }
  pt_regs* regs() { return task_.frame(); }
  void fill_frame() {
    for (unsigned i = 0; i < 32; i++) regs()->regs[i] = 0x100u + i;
    regs()->regs[0] = 4003;  // the restart word
    regs()->regs[5] = 0x80000005u;
    regs()->lo = 0x1010;
    regs()->hi = 0x2020;
    regs()->cp0_epc = 0x00400100;
    regs()->cp0_badvaddr = 0x00BADBAD;
    regs()->cp0_status = 0x0000FF13;
    regs()->cp0_cause = 0x00000024;
  }

  krevo_test::KernelEnv env_;
  SigTask task_;
  task_struct* child_ = nullptr;
};

TEST_F(Regsets, FirstFpUseFindsTheInitialContext) {
  kernel([&] {
    krevo::ptrace_detach_resume(child_);  // it runs, then stops at the break
    krevo::exception_handlers[11] = krevo_test::UserTask::addr(reinterpret_cast<const void*>(&krevo::handle_cpu));
    ASSERT_TRUE(krevo::bind_entry_gate(krevo::exception_handlers[11]));
    task_.set_action(krevo::SIGILL, "h_ill", 0);
    krevo::pt_regs r{};
    krevo_test::UserExit e = task_.run("u_fp", r);
    ASSERT_EQ(e.code, SigTask::kBreak) << "exception " << e.code << " at " << std::hex << e.epc;
    ASSERT_TRUE(child_->flags & krevo::PF_USED_MATH) << "the coprocessor trap made the context";
    ASSERT_EQ(krevo::ptrace_attach_stopped(child_), 0);
    for (unsigned n = 32; n < 64; n++) EXPECT_EQ(peek(n), 0x7FF80000u) << n;
    ASSERT_EQ(req(krevo::PTRACE_GETFPREGS, 0, kBuf), 0);
    for (unsigned i = 0; i < 32; i++) EXPECT_EQ(slot(kBuf + 8 * i), 0x7FF800007FF80000ull) << i;
    EXPECT_EQ(task_.word(kBuf + 256), krevo::boot_cpu_data().fpu_csr31);
    EXPECT_EQ(task_.word(kBuf + 260), krevo::boot_cpu_data().fpu_id);
  });
}

TEST_F(Regsets, ChildThatNeverUsedFpReadsAllOnes) {
  kernel([&] {
    for (bool regs32 : {false, true}) {
      SCOPED_TRACE(regs32 ? "32-bit FP registers" : "64-bit FP registers");
      child_->flags &= ~krevo::PF_USED_MATH;
      for (std::uint64_t& r : child_->thread.fpu.fpr) r = 0x1234;
      if (regs32)
        krevo::set_ti_thread_flag(task_.ti(), krevo::TIF_32BIT_FPREGS);
      else
        krevo::clear_ti_thread_flag(task_.ti(), krevo::TIF_32BIT_FPREGS);
      EXPECT_EQ(peek(37), 0xFFFFFFFFu);
      ASSERT_EQ(req(krevo::PTRACE_GETFPREGS, 0, kBuf), 0);
      for (unsigned i = 0; i < 32; i++) EXPECT_EQ(slot(kBuf + 8 * i), kOnes) << i;
      EXPECT_FALSE(child_->flags & krevo::PF_USED_MATH) << "reading creates nothing";
      // A write makes the context: ones everywhere but the register written.
      ASSERT_EQ(req(krevo::PTRACE_POKEUSR, 37, 0xCAFE0005u), 0);
      EXPECT_TRUE(child_->flags & krevo::PF_USED_MATH);
      for (unsigned n = 32; n < 64; n++) EXPECT_EQ(peek(n), n == 37 ? 0xCAFE0005u : 0xFFFFFFFFu) << n;
      const std::uint64_t* fpr = child_->thread.fpu.fpr;
      if (regs32) {
        EXPECT_EQ(fpr[4], 0xCAFE0005FFFFFFFFull) << "odd register 5: the upper half of slot 4";
        EXPECT_EQ(fpr[5], kOnes);
      } else {
        EXPECT_EQ(fpr[5], 0xCAFE0005ull) << "the whole register: upper half 0";
        EXPECT_EQ(fpr[4], kOnes);
      }
      ASSERT_EQ(req(krevo::PTRACE_POKEUSR, 36, 0x44u), 0);
      EXPECT_EQ(fpr[4], regs32 ? 0xCAFE000500000044ull : 0x44ull);
    }
    // The FP set's writer makes the context the same way; SETFPREGS too.
    child_->flags &= ~krevo::PF_USED_MATH;
    std::uint64_t one = 0x1111222233334444ull;
    const krevo::user_regset& fp = krevo::task_user_regset_view(child_)->regsets[1];
    ASSERT_EQ(fp.set(child_, &fp, 8, 8, &one, nullptr), 0);
    EXPECT_EQ(child_->thread.fpu.fpr[0], kOnes);
    EXPECT_EQ(child_->thread.fpu.fpr[1], one);
    EXPECT_EQ(child_->thread.fpu.fpr[2], kOnes);
    child_->flags &= ~krevo::PF_USED_MATH;
    for (unsigned i = 0; i < 32; i++) task_.word(kBuf + 8 * i) = task_.word(kBuf + 8 * i + 4) = i;
    ASSERT_EQ(req(krevo::PTRACE_SETFPREGS, 0, kBuf), 0);
    EXPECT_TRUE(child_->flags & krevo::PF_USED_MATH);
    EXPECT_EQ(child_->thread.fpu.fpr[7], 0x0000000700000007ull);
  });
}

TEST_F(Regsets, FcsrKeepsItsFixedBitsButTheFpSetStoresItAsGiven) {
  kernel([&] {
    krevo::cpu_data_entry& c = krevo::boot_cpu_data();
    std::uint32_t msk = c.fpu_msk31;
    c.fpu_msk31 = 0x003C0000u;
    ASSERT_TRUE(krevo::init_fp_ctx(child_));
    child_->thread.fpu.fcr31 = 0x00040000u;
    ASSERT_EQ(req(krevo::PTRACE_POKEUSR, krevo::FPC_CSR, 0xFFFFFFFFu), 0);
    EXPECT_EQ(child_->thread.fpu.fcr31, 0xFFC7FFFFu);
    EXPECT_EQ(peek(krevo::FPC_CSR), 0xFFC7FFFFu);
    child_->thread.fpu.fcr31 = 0x00040000u;
    std::memset(task_.user_ptr(kBuf), 0, 264);
    task_.word(kBuf + 256) = 0xFFFFFFFFu;
    ASSERT_EQ(req(krevo::PTRACE_SETFPREGS, 0, kBuf), 0);
    EXPECT_EQ(child_->thread.fpu.fcr31, 0xFFC7FFFFu);
    // The register set writes the context as stored: FCSR unmasked.
    std::uint32_t fcsr = 0xFFFFFFFFu;
    const krevo::user_regset& fp = krevo::task_user_regset_view(child_)->regsets[1];
    ASSERT_EQ(fp.set(child_, &fp, 256, 4, &fcsr, nullptr), 0);
    EXPECT_EQ(child_->thread.fpu.fcr31, 0xFFFFFFFFu);
    std::uint64_t got[33];
    ASSERT_EQ(fp.get(child_, &fp, 0, sizeof(got), got, nullptr), 0);
    EXPECT_EQ(got[32], 0xFFFFFFFFull) << "FCSR, then the control word that is never set";
    c.fpu_msk31 = msk;
  });
}

TEST_F(Regsets, GeneralRegisterSetAndTheLegacyBlock) {
  kernel([&] {
    fill_frame();
    const krevo::user_regset_view* view = krevo::task_user_regset_view(child_);
    EXPECT_STREQ(view->name, "mips");
    EXPECT_EQ(view->e_machine, 8);
    ASSERT_EQ(view->n, 2u);
    const krevo::user_regset& gp = view->regsets[0];
    EXPECT_EQ(gp.n * gp.size, 180u);
    EXPECT_EQ(view->regsets[1].n * view->regsets[1].size, 264u);
    std::uint32_t w[45];
    std::memset(w, 0xEE, sizeof(w));
    ASSERT_EQ(gp.get(child_, &gp, 0, sizeof(w), w, nullptr), 0);
    for (unsigned i = 0; i < 6; i++) EXPECT_EQ(w[i], 0u);
    for (unsigned r = 0; r < 32; r++) {
      std::uint32_t want = (r == 0 || r == 26 || r == 27) ? 0u : regs()->regs[r];
      EXPECT_EQ(w[6 + r], want) << "register " << r;
    }
    const std::uint32_t tail[] = {0x1010, 0x2020, 0x00400100, 0x00BADBAD, 0x0000FF13, 0x24, 0};
    for (unsigned i = 0; i < 7; i++) EXPECT_EQ(w[38 + i], tail[i]) << "word " << 38 + i;
    // A range out to a user buffer is clipped to the set.
    ASSERT_EQ(gp.get(child_, &gp, 160, 400, nullptr, reinterpret_cast<void*>(kBuf)), 0);
    EXPECT_EQ(task_.word(kBuf), 0x00400100u);
    // Writing: registers 26 and 27, Status, Cause and BadVAddr stay.
    for (unsigned i = 0; i < 45; i++) w[i] = 0xA000u + i;
    ASSERT_EQ(gp.set(child_, &gp, 0, sizeof(w), w, nullptr), 0);
    for (unsigned r = 1; r < 32; r++)
      EXPECT_EQ(regs()->regs[r], (r == 26 || r == 27) ? 0x100u + r : 0xA006u + r) << r;
    EXPECT_EQ(regs()->regs[0], 4003u);
    EXPECT_EQ(regs()->lo, 0xA000u + 38);
    EXPECT_EQ(regs()->hi, 0xA000u + 39);
    EXPECT_EQ(regs()->cp0_epc, 0xA000u + 40);
    EXPECT_EQ(regs()->cp0_status, 0x0000FF13u);
    EXPECT_EQ(regs()->cp0_cause, 0x24u);
    EXPECT_EQ(regs()->cp0_badvaddr, 0x00BADBADu);
    EXPECT_EQ(gp.set(child_, &gp, 176, 8, w, nullptr), -krevo::EIO) << "past word 45";

    // The legacy block: 38 sign-extended slots, register 0 the restart word.
    fill_frame();
    ASSERT_EQ(req(krevo::PTRACE_GETREGS, 0, kBuf), 0);
    EXPECT_EQ(slot(kBuf), 4003u);
    EXPECT_EQ(slot(kBuf + 8 * 5), 0xFFFFFFFF80000005ull);
    EXPECT_EQ(slot(kBuf + 8 * 26), 0x100u + 26);
    const std::uint64_t legacy[] = {0x1010, 0x2020, 0x00400100, 0x00BADBAD, 0x0000FF13, 0x24};
    for (unsigned i = 0; i < 6; i++) EXPECT_EQ(slot(kBuf + 8 * (32 + i)), legacy[i]) << 32 + i;
    for (unsigned i = 0; i < 38; i++) task_.word(kBuf + 8 * i) = 0xB000u + i;
    ASSERT_EQ(req(krevo::PTRACE_SETREGS, 0, kBuf), 0);
    EXPECT_EQ(regs()->regs[26], 0xB000u + 26) << "the legacy block writes registers 26 and 27";
    EXPECT_EQ(regs()->regs[27], 0xB000u + 27);
    EXPECT_EQ(regs()->lo, 0xB000u + 32);
    EXPECT_EQ(regs()->hi, 0xB000u + 33);
    EXPECT_EQ(regs()->cp0_epc, 0xB000u + 34);
    EXPECT_EQ(regs()->cp0_badvaddr, 0x00BADBADu);
    EXPECT_EQ(regs()->cp0_status, 0x0000FF13u);
    EXPECT_EQ(regs()->cp0_cause, 0x24u);
    // Blocks that do not fit below the kernel half.
    for (long r : {krevo::PTRACE_GETREGS, krevo::PTRACE_SETREGS, krevo::PTRACE_GETFPREGS, krevo::PTRACE_SETFPREGS})
      EXPECT_EQ(req(r, 0, 0x7FFFFF00u), -krevo::EIO) << r;
  });
}

TEST_F(Regsets, NumberedRegisters) {
  kernel([&] {
    fill_frame();
    ASSERT_TRUE(krevo::init_fp_ctx(child_));
    child_->thread.fpu.fcr31 = 0x00000F80u;
    task_.ti()->tp_value = 0x7FFF7000u;
    struct Case {
      unsigned long n;
      std::uint32_t value;
      bool writable;
    };
    const Case cases[] = {
        {0, 4003, true},   {5, 0x80000005u, true}, {31, 0x11F, true},
        {64, 0x00400100u, true}, {65, 0x24, false}, {66, 0x00BADBAD, false}, {67, 0x2020, true},
        {68, 0x1010, true}, {69, 0x00000F80u, true}, {70, krevo::boot_cpu_data().fpu_id, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.n);
      EXPECT_EQ(peek(c.n), c.value);
      EXPECT_EQ(req(krevo::PTRACE_POKEUSR, c.n, 0x12345678u), c.writable ? 0 : -krevo::EIO);
      if (c.writable) EXPECT_EQ(peek(c.n), c.n == 69 ? 0x12345678u & ~krevo::boot_cpu_data().fpu_msk31 : 0x12345678u);
    }
    // The DSP registers, with the extension only; nothing past 77.
    krevo::cpu_data_entry& cpu = krevo::current_cpu_data();
    auto ases = cpu.ases;
    cpu.ases |= krevo::MIPS_ASE_DSP;
    child_->thread.dsp = krevo::mips_dsp_state{{1, 2, 3, 4, 5, 6}, 7};
    for (unsigned long n = 71; n <= 77; n++) EXPECT_EQ(peek(n), n - 70) << n;
    ASSERT_EQ(req(krevo::PTRACE_POKEUSR, 73, 0x33), 0);
    ASSERT_EQ(req(krevo::PTRACE_POKEUSR, 77, 0x77), 0);
    EXPECT_EQ(child_->thread.dsp.dspr[2], 0x33u);
    EXPECT_EQ(child_->thread.dsp.dspcontrol, 0x77u);
    cpu.ases = ases;
    for (unsigned long n : {71ul, 76ul, 77ul, 78ul, 200ul}) {
      EXPECT_EQ(req(krevo::PTRACE_PEEKUSR, n, kBuf), -krevo::EIO) << n;
      EXPECT_EQ(req(krevo::PTRACE_POKEUSR, n, 0), -krevo::EIO) << n;
    }
    EXPECT_EQ(req(krevo::PTRACE_PEEKUSR, 64, 0x7FFFFFFEu), -krevo::EFAULT);
    ASSERT_EQ(req(krevo::PTRACE_GET_THREAD_AREA, 0, kBuf), 0);
    EXPECT_EQ(task_.word(kBuf), 0x7FFF7000u);
    EXPECT_EQ(req(krevo::PTRACE_GET_THREAD_AREA, 0, 0x80000000u), -krevo::EFAULT);
    // The generic word accesses of the child's memory, and a request nobody knows.
    task_.word(kBuf + 0x100) = 0xFEEDF00Du;
    ASSERT_EQ(req(krevo::PTRACE_PEEKDATA, kBuf + 0x100, kBuf), 0);
    EXPECT_EQ(task_.word(kBuf), 0xFEEDF00Du);
    ASSERT_EQ(req(krevo::PTRACE_POKETEXT, kBuf + 0x104, 0xABCDu), 0);
    EXPECT_EQ(task_.word(kBuf + 0x104), 0xABCDu);
    EXPECT_EQ(req(99, 0, 0), -krevo::EIO);
    // Only a traced, stopped child answers.
    krevo::ptrace_detach_resume(child_);
    EXPECT_EQ(req(krevo::PTRACE_PEEKUSR, 64, kBuf), -krevo::ESRCH);
  });
}

TEST_F(Regsets, WatchRegisters) {
  kernel([&] {
    krevo::cpu_data_entry& c = krevo::boot_cpu_data();
    c.options |= krevo::MIPS_CPU_WATCH;
    krevo::mips_probe_watch_registers(&c);
    ASSERT_EQ(c.watch_reg_use_cnt, 1u);
    child_->thread.watch.watchlo[0] = 0x00400001u;
    child_->thread.watch.watchhi[0] = 0xF008u;
    std::memset(task_.user_ptr(kBuf), 0xCC, 112);
    ASSERT_EQ(req(krevo::PTRACE_GET_WATCH_REGS, kBuf, 0), 0);
    EXPECT_EQ(task_.word(kBuf), 0u) << "MIPS32 style";
    EXPECT_EQ(task_.word(kBuf + 8), 0x00400001u);
    for (unsigned i = 1; i < 8; i++) EXPECT_EQ(task_.word(kBuf + 8 + 4 * i), 0u) << i;
    auto half = [&](std::uint32_t va) { return static_cast<std::uint16_t>(task_.word(va & ~3u) >> (8 * (va & 2))); };
    EXPECT_EQ(half(kBuf + 40), 0x008u) << "watchhi: its low 12 bits";
    EXPECT_EQ(half(kBuf + 42), 0u);
    EXPECT_EQ(half(kBuf + 56), c.watch_reg_masks[0]);
    EXPECT_EQ(task_.word(kBuf + 72), 1u);

    struct Case {
      std::uint32_t lo;
      std::uint16_t hi;
      long result;
      bool load;
    };
    const Case cases[] = {
        {0x00400004u, 0x0008, 0, true},                     // a store watch
        {0x00400000u, 0x0000, 0, false},                    // no I, R or W bit
        {0x80001001u, 0x0000, -krevo::EINVAL, false},       // a kernel address
        {0x00400001u, 0x1000, -krevo::EINVAL, false},       // reserved watchhi bits
        {0x00400001u, 0x0004, -krevo::EINVAL, false},       // a status bit
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << k.lo << " " << k.hi);
      child_->thread.watch.watchlo[0] = 0;
      krevo::clear_ti_thread_flag(task_.ti(), krevo::TIF_LOAD_WATCH);
      std::memset(task_.user_ptr(kBuf), 0, 112);
      task_.word(kBuf + 8) = k.lo;
      task_.word(kBuf + 40) = k.hi;
      ASSERT_EQ(req(krevo::PTRACE_SET_WATCH_REGS, kBuf, 0), k.result);
      EXPECT_EQ(child_->thread.watch.watchlo[0], k.result ? 0u : k.lo);
      EXPECT_EQ(krevo::test_ti_thread_flag(task_.ti(), krevo::TIF_LOAD_WATCH), k.load);
    }
    krevo::ptrace_detach_resume(child_);
    EXPECT_FALSE(krevo::test_ti_thread_flag(task_.ti(), krevo::TIF_LOAD_WATCH)) << "detaching unloads";
    ASSERT_EQ(krevo::ptrace_attach_stopped(child_), 0);
    EXPECT_EQ(req(krevo::PTRACE_GET_WATCH_REGS, 0x7FFFFFC0u, 0), -krevo::EIO);
    c.options &= ~krevo::MIPS_CPU_WATCH;
    EXPECT_EQ(req(krevo::PTRACE_GET_WATCH_REGS, kBuf, 0), -krevo::EIO);
    EXPECT_EQ(req(krevo::PTRACE_SET_WATCH_REGS, kBuf, 0), -krevo::EIO);
  });
}

KERNEL_TEST(RegisterNames, OffsetsInTheFrame) {
  EXPECT_EQ(krevo::regs_query_register_offset("c0_epc"), 180);
  EXPECT_EQ(krevo::regs_query_register_offset("r0"), 32);
  EXPECT_EQ(krevo::regs_query_register_offset("r31"), 32 + 31 * 4);
  EXPECT_EQ(krevo::regs_query_register_offset("c0_status"), 160);
  EXPECT_EQ(krevo::regs_query_register_offset("hi"), 164);
  EXPECT_EQ(krevo::regs_query_register_offset("lo"), 168);
  EXPECT_EQ(krevo::regs_query_register_offset("c0_badvaddr"), 172);
  EXPECT_EQ(krevo::regs_query_register_offset("c0_cause"), 176);
  EXPECT_EQ(krevo::regs_query_register_offset("r32"), -krevo::EINVAL);
  EXPECT_EQ(krevo::regs_query_register_offset("epc"), -krevo::EINVAL);
}

// What the tracer saw at the child's system-call stops, and what it does there.
struct Stops {
  int codes[4];
  std::uint32_t v0[4], a3[4];
  unsigned n;
  int signal_at_exit;
};

int tracer(task_struct* child, int code, void* data) {
  auto& s = *static_cast<Stops*>(data);
  unsigned i = s.n++;
  s.codes[i] = code;
  pt_regs* r = krevo::stack_pt_regs(child->stack);
  s.v0[i] = r->regs[2];
  s.a3[i] = r->regs[7];
  // Only a stopped child answers the requests; at the entry stop the call becomes
  // set_thread_area with another argument.
  if (i == 0) {
    EXPECT_EQ(krevo::ptrace_stopped_request(child, krevo::PTRACE_POKEUSR, 2, 4283), 0);
    EXPECT_EQ(krevo::ptrace_stopped_request(child, krevo::PTRACE_POKEUSR, 4, 0x5678), 0);
    return 0;
  }
  return s.signal_at_exit;
}

TEST_F(Regsets, SystemCallStopsOfATracedTask) {
  kernel([&] {
    krevo::ptrace_detach_resume(child_);
    for (bool sysgood : {false, true}) {
      SCOPED_TRACE(sysgood);
      Stops stops{};
      stops.signal_at_exit = krevo::SIGALRM;
      krevo::flush_signals(child_);
      ASSERT_EQ(krevo::ptrace_attach_tracer(child_, sysgood ? krevo::PT_TRACESYSGOOD : 0, tracer, &stops), 0);
      krevo::set_ti_thread_flag(task_.ti(), krevo::TIF_SYSCALL_TRACE);
      pt_regs r{};
      r.regs[2] = 4999;  // not a call: the tracer makes it one
      r.regs[4] = 0x1234;
      krevo_test::UserExit e = task_.run("u_syscall", r);
      ASSERT_EQ(e.code, SigTask::kBreak);
      ASSERT_EQ(stops.n, 2u) << "an entry and an exit stop";
      const int code = sysgood ? 0x85 : krevo::SIGTRAP;
      EXPECT_EQ(stops.codes[0], code);
      EXPECT_EQ(stops.codes[1], code);
      EXPECT_EQ(stops.v0[0], 4999u);
      EXPECT_EQ(stops.v0[1], 0u) << "the exit stop sees the result";
      EXPECT_EQ(stops.a3[1], 0u);
      EXPECT_EQ(task_.ti()->tp_value, 0x5678u) << "the changed call ran with the changed a0";
      EXPECT_EQ(child_->state, krevo::TASK_RUNNING);
      EXPECT_EQ(child_->exit_code, 0);
      EXPECT_TRUE(krevo::sigismember_pending(child_, krevo::SIGALRM)) << "the signal the tracer left";
      krevo::ptrace_detach_resume(child_);
      krevo::clear_ti_thread_flag(task_.ti(), krevo::TIF_SYSCALL_TRACE);
    }
    // Without a tracer the flag reports nothing.
    krevo::set_ti_thread_flag(task_.ti(), krevo::TIF_SYSCALL_TRACE);
    pt_regs r{};
    r.regs[2] = 4283;
    r.regs[4] = 0x9999;
    krevo_test::UserExit e = task_.run("u_syscall", r);
    ASSERT_EQ(e.code, SigTask::kBreak);
    EXPECT_EQ(task_.ti()->tp_value, 0x9999u);
  });
}

}  // namespace
