// TLB refill on the interpreter: a user loop over more pages than the TLB holds, so that
// every page pair it reaches takes a refill through the generated handler at the
// exception base, against the same loop over pages the TLB keeps (every load a hit).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "user_task.h"
#include "../tlbex/tlbex_support.h"

namespace {

using krevo_test::KernelEnv;
using krevo_test::UserTask;
namespace k = krevo;

constexpr std::uint32_t kBase = 0x10000000u;
constexpr std::uint32_t kMissPages = 256;  // 128 pairs over a TLB of 32 entries
constexpr std::uint32_t kHitPages = 8;
constexpr std::uint32_t kLoads = 1u << 16;

void no_fault(std::uint32_t) { std::abort(); }

void BM_TlbRefill(benchmark::State& state) {
  KernelEnv env(UserTask::board());
  UserTask task(env);
  cputest::ElfImage img;
  tlbextest::Space space{};
  env.run([&] {
    task.install();
    img = task.load(std::string(KREVO_TLBEX_PROGS) + "/u_touch.elf");
    tlbextest::use_generated_handlers(no_fault, no_fault);
    space = tlbextest::make_space();
    // Every page valid and dirty (aliases of the eight frames): only refills happen.
    for (std::uint32_t i = 0; i < kMissPages; i++)
      space.pte(kBase + i * 4096).pte = space.phys(i % 8) | tlbextest::kCached | 0x18Fu;
    space.use(kBase);
  });
  auto sweep = [&](std::uint32_t pages) {
    double ns = 0;
    env.run([&] {
      k::pt_regs r{};
      r.regs[4] = kBase;
      r.regs[5] = pages;
      r.regs[6] = kLoads / pages;
      r.regs[29] = 0x01F00000u;
      auto t0 = std::chrono::steady_clock::now();
      krevo_test::UserExit e = task.run(img.sym("u_sweep"), r);
      ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
      if (!e.ended || e.code != 9) std::abort();
    });
    return ns / kLoads;
  };
  double miss = 0, hit = 0;
  for (auto _ : state) {
    miss += sweep(kMissPages);
    hit += sweep(kHitPages);
  }
  env.run([&] { tlbextest::free_space(space); });
  const double n = static_cast<double>(state.iterations());
  // Each pair's first load refills: one refill every two loads of the long sweep.
  const double refill_ns = 2 * (miss - hit) / n;
  state.counters["hit_load_ns"] = hit / n;
  state.counters["refill_ns"] = refill_ns;
  state.counters["refill_per_hit"] = refill_ns / (hit / n);
}
BENCHMARK(BM_TlbRefill)->Unit(benchmark::kMillisecond);

}  // namespace
