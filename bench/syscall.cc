// System-call entry cost: a null o32 system call's round trip from a user program
// through the syscall exception, handle_sys and the return path, and the RDHWR fast path
// for the thread pointer, each per call; the host's own getppid as the reference.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "user_task.h"

namespace {

using krevo_test::KernelEnv;
using krevo_test::UserTask;

constexpr std::uint32_t kCalls = 20000;

// Runs `entry` of the entry tests' program, which loops a0 times, once per iteration.
void run_user_loop(benchmark::State& state, const char* entry) {
  KernelEnv env(UserTask::board());
  UserTask task(env);
  cputest::ElfImage img;
  env.run([&] {
    task.install();
    img = task.load(std::string(KREVO_ENTRY_PROGS) + "/u_sys.elf");
  });
  bool ok = true;
  for (auto _ : state) {
    env.run([&] {
      krevo::pt_regs r{};
      r.regs[4] = kCalls;
      r.regs[29] = 0x01F00000u;
      krevo_test::UserExit e = task.run(img.sym(entry), r);
      ok = ok && e.ended && e.code == 9;
    });
  }
  if (!ok) state.SkipWithError("the user program did not run to its end");
  state.SetItemsProcessed(state.iterations() * kCalls);
  state.counters["ns_per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kCalls,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_NullSyscallRoundTrip(benchmark::State& state) { run_user_loop(state, "u_getpid_loop"); }
void BM_RdhwrFastPath(benchmark::State& state) { run_user_loop(state, "u_rdhwr_loop"); }

void BM_HostGetppid(benchmark::State& state) {
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < kCalls; i++) benchmark::DoNotOptimize(::syscall(SYS_getppid));
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  state.counters["ns_per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kCalls,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_NullSyscallRoundTrip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RdhwrFastPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostGetppid)->Unit(benchmark::kMillisecond);

}  // namespace
