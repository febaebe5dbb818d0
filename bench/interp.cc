// The interpreter's speed on compute-bound MIPS code (integer loops, memory copies,
// branchy code, byte traffic), built from the same C source as the native reference:
// interpreted instructions per second and the slowdown against the host build.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "../tests/cpu/mips_elf.h"
#include "asm/hosted.h"
#include "sim/board.h"
#include "sim/cpu.h"

extern "C" unsigned native_bench_main(unsigned which, unsigned n);

namespace {

using Clock = std::chrono::steady_clock;

std::uint32_t g_exit_status;

void exit_gate(std::uint32_t) {
  g_exit_status = hw_get_regs()->gpr[4];
  hw_mtc0(sim::C0_STATUS, 0, sim::st::CU0);
  hw_get_regs()->pc = HW_RETURN_ADDR;
}

// One board for all runs, CPU 0 on the benchmark's thread, the kernels loaded 1:1 in
// user space.
struct Box {
  std::unique_ptr<sim::Board> board;
  std::uint32_t entry = 0;
  bool ok = false;
  Box() {
    sim::Settings s = sim::Settings::defaults();
    s.env["DRAM0_SIZE"] = "128";
    board = std::make_unique<sim::Board>(s);
    board->bus().set_quiet(true);
    sim::set_current_cpu(&board->cpu(0));
    cputest::ElfImage img = cputest::read_elf(KREVO_INTERP_PROG);
    if (!img.ok) return;
    for (auto& seg : img.segs) std::memcpy(board->ram_ptr(seg.vaddr), seg.bytes.data(), seg.bytes.size());
    entry = img.entry;
    hw_mtc0(sim::C0_STATUS, 0, sim::st::CU0);
    hw_mtc0(sim::C0_PRID, 1, 0x80000000u);
    hw_bind_gate(0x80000180u, exit_gate);
    hw_bind_gate(0x80000000u, exit_gate);
    hw_mtc0(sim::C0_PAGEMASK, 0, 0x01FFE000u);
    hw_mtc0(sim::C0_ENTRYHI, 0, 0);
    hw_mtc0(sim::C0_ENTRYLO0, 0, (3u << 3) | 7u);
    hw_mtc0(sim::C0_ENTRYLO1, 0, ((0x01000000u >> 12) << 6) | (3u << 3) | 7u);
    hw_mtc0(sim::C0_INDEX, 0, 0);
    hw_tlbwi();
    hw_mtc0(sim::C0_PAGEMASK, 0, 0);
    ok = true;
  }
  std::uint32_t run(unsigned which, unsigned n) {
    hw_get_regs()->gpr[4] = which;
    hw_get_regs()->gpr[5] = n;
    hw_mtc0(sim::C0_EPC, 0, entry);
    hw_mtc0(sim::C0_STATUS, 0, sim::st::UM | sim::st::EXL);
    hw_eret_run();
    return g_exit_status;
  }
};

Box& box() {
  static Box b;
  return b;
}

void BM_Interp(benchmark::State& state) {
  static const unsigned kRounds[] = {2000000, 100, 20, 8};
  unsigned which = static_cast<unsigned>(state.range(0));
  unsigned n = kRounds[which];
  Box& b = box();
  if (!b.ok) {
    state.SkipWithError("the MIPS kernels were not built");
    return;
  }
  std::uint32_t expect = native_bench_main(which, n);
  std::uint64_t insns = 0;
  double interp_s = 0;
  for (auto _ : state) {
    std::uint64_t before = b.board->cpu(0).instructions();
    auto t0 = Clock::now();
    std::uint32_t got = b.run(which, n);
    interp_s += std::chrono::duration<double>(Clock::now() - t0).count();
    insns += b.board->cpu(0).instructions() - before;
    if (got != expect) {
      state.SkipWithError("interpreted result differs from the native one");
      return;
    }
  }
  // The native reference, timed over at least 50 ms.
  unsigned reps = 0;
  volatile std::uint32_t sink = 0;
  auto t0 = Clock::now();
  double native_s = 0;
  do {
    sink = sink + native_bench_main(which, n);
    reps++;
    native_s = std::chrono::duration<double>(Clock::now() - t0).count();
  } while (native_s < 0.05);
  double per_native = native_s / reps;
  double per_interp = interp_s / static_cast<double>(state.iterations());
  state.counters["insn/s"] = benchmark::Counter(static_cast<double>(insns) / interp_s);
  state.counters["insn/run"] = static_cast<double>(insns) / static_cast<double>(state.iterations());
  state.counters["slowdown"] = per_interp / per_native;
}

BENCHMARK(BM_Interp)->ArgName("kernel")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
