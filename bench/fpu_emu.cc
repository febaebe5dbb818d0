// The FP emulator on the board: an emulated ADD.D, MUL.D, DIV.D and SQRT.D alone (one
// trap each, the run ended by the loop's integer instruction) and inside a run of 100 FP
// instructions (one trap for the run), as time per emulated instruction, against an
// interpreted integer ADDU and the host's SSE2 operation.
//
// Build without the sanitizers for meaningful figures.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "fp_program.h"

namespace {

using fpuemu_test::FMT_D;
using fpuemu_test::fp_op;
using fpuemu_test::T0;
using fpuemu_test::u32;

constexpr u32 kCode = 0x00400000u;
constexpr u32 kLoops = 1000;

krevo_test::KernelEnv& env() {
  static krevo_test::KernelEnv* e = new krevo_test::KernelEnv(krevo_test::UserTask::board());
  return *e;
}
fpuemu_test::FpProgram& prog() {
  static fpuemu_test::FpProgram* p = new fpuemu_test::FpProgram(env());
  return *p;
}

// The loop: `per_loop` copies of insn, then the count-down of $t0 and the break.
void place_loop(u32 insn, unsigned per_loop) {
  std::vector<u32> code(per_loop, insn);
  std::int32_t back = -static_cast<std::int32_t>(per_loop + 2);
  code.push_back((9u << 26) | (T0 << 21) | (T0 << 16) | 0xFFFF);           // addiu t0, t0, -1
  code.push_back((5u << 26) | (T0 << 21) | (static_cast<u32>(back) & 0xFFFF));  // bnez t0, loop
  code.push_back(0);
  code.push_back(fpuemu_test::brk(1));
  std::memcpy(prog().user_ptr(kCode), code.data(), code.size() * 4);
  hw_icache_invalidate(kCode, static_cast<u32>(code.size() * 4));
}

void run_loops(benchmark::State& state, u32 insn, unsigned per_loop) {
  env().run([&] {
    prog().install();
    place_loop(insn, per_loop);
    krevo::task_struct* t = prog().task();
    krevo::init_fp_ctx(t);
    t->thread.fpu.fpr[2] = 0x3FF8000000000000ull;  // 1.5
    t->thread.fpu.fpr[4] = 0x3FF4000000000000ull;  // 1.25
    krevo::pt_regs r{};
    r.regs[T0] = kLoops;
    for (auto _ : state) {
      krevo_test::UserExit e = prog().run(kCode, r);
      if (!e.ended || e.code != 9) state.SkipWithError("the loop did not end at its break");
    }
    prog().uninstall();
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLoops * per_loop);
}

constexpr u32 add_d = fp_op(FMT_D, 4, 2, 0, 0x00), mul_d = fp_op(FMT_D, 4, 2, 0, 0x02),
              div_d = fp_op(FMT_D, 4, 2, 0, 0x03), sqrt_d = fp_op(FMT_D, 0, 2, 0, 0x04);

template <u32 Insn>
void BM_EmulatedAlone(benchmark::State& state) { run_loops(state, Insn, 1); }
template <u32 Insn>
void BM_EmulatedInRun(benchmark::State& state) { run_loops(state, Insn, 100); }
void BM_InterpretedAddu(benchmark::State& state) { run_loops(state, fpuemu_test::addu(8 + 2, 8 + 3, 8 + 4), 100); }

BENCHMARK(BM_EmulatedAlone<add_d>)->Name("emulated_add_d_alone");
BENCHMARK(BM_EmulatedAlone<mul_d>)->Name("emulated_mul_d_alone");
BENCHMARK(BM_EmulatedAlone<div_d>)->Name("emulated_div_d_alone");
BENCHMARK(BM_EmulatedAlone<sqrt_d>)->Name("emulated_sqrt_d_alone");
BENCHMARK(BM_EmulatedInRun<add_d>)->Name("emulated_add_d_in_run_of_100");
BENCHMARK(BM_EmulatedInRun<mul_d>)->Name("emulated_mul_d_in_run_of_100");
BENCHMARK(BM_EmulatedInRun<div_d>)->Name("emulated_div_d_in_run_of_100");
BENCHMARK(BM_EmulatedInRun<sqrt_d>)->Name("emulated_sqrt_d_in_run_of_100");
BENCHMARK(BM_InterpretedAddu)->Name("interpreted_addu");

// The host's SSE2 instruction for the same operation.
enum class HostOp { kAdd, kMul, kDiv, kSqrt };
template <HostOp Op>
void BM_Host(benchmark::State& state) {
  volatile double a = 1.5, b = 1.25;
  for (auto _ : state) {
    double x = a, y = b, r;
    if constexpr (Op == HostOp::kAdd) r = x + y;
    else if constexpr (Op == HostOp::kMul) r = x * y;
    else if constexpr (Op == HostOp::kDiv) r = x / y;
    else r = __builtin_sqrt(x);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Host<HostOp::kAdd>)->Name("host_sse2_add");
BENCHMARK(BM_Host<HostOp::kMul>)->Name("host_sse2_mul");
BENCHMARK(BM_Host<HostOp::kDiv>)->Name("host_sse2_div");
BENCHMARK(BM_Host<HostOp::kSqrt>)->Name("host_sse2_sqrt");

}  // namespace
