// Program execution: Debian's static busybox started with `true` (fork, execve, the
// program's start-up and exit, wait) against fork, exit and wait of the same child
// without the exec, on the processes board; the ratio, and the interpreted instructions
// the program runs per exec, and the decoded pages the processor keeps at the end. Build
// without the sanitizers for meaningful figures.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "kernel_memory.h"
#include "process_board.h"
#include "user_task.h"
#include <krevo/jiffies.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace proc_test;

double elapsed_ns(Clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// Both rounds in one run: `rounds` fork-exit-wait rounds, then as many rounds that exec
// busybox true, timed on the host's clock; the ratio of their means.
void BM_ExecTrueAgainstForkExitWait(benchmark::State& state) {
  krevo_test::KernelEnv env{krevo_test::UserTask::board()};
  sim::Cpu& cpu = env.board().cpu(0);
  double fork_ns = 0, exec_ns = 0, insns = 0, ticks = 0;
  long rounds = 0;
  bool ok = true;
  with_processes(env, [&] {
    if (put_host_file("/bin/busybox", busybox_host_path()) != 0) {
      ok = false;
      return;
    }
    if (exit_code(wait_for(start("/bin/busybox", {"true"}))) != 0) ok = false;  // file pages cached
    for (auto _ : state) {
      auto t0 = Clock::now();
      if (wait_for(start("", {})) != 0) ok = false;
      fork_ns += elapsed_ns(t0);
      std::uint64_t i0 = cpu.instructions();
      unsigned long j0 = krevo::jiffies;
      t0 = Clock::now();
      if (wait_for(start("/bin/busybox", {"true"})) != 0) ok = false;
      exec_ns += elapsed_ns(t0);
      insns += static_cast<double>(cpu.instructions() - i0);
      ticks += static_cast<double>(krevo::jiffies - j0);
      rounds++;
    }
  });
  if (!ok || !rounds) {
    // Without the program there is nothing to measure: that is a failure, not a skip.
    std::fprintf(stderr, "bench_exec: busybox true did not run from %s (is busybox-static:mipsel fetched?)\n",
                 busybox_host_path().c_str());
    std::exit(EXIT_FAILURE);
  }
  state.counters["fork_exit_wait_us"] = fork_ns / rounds / 1000;
  state.counters["exec_true_us"] = exec_ns / rounds / 1000;
  state.counters["ratio"] = exec_ns / fork_ns;
  state.counters["insns_per_exec"] = insns / rounds;
  state.counters["board_ms_per_exec"] = ticks / rounds;  // jiffies of the board's clock
  state.counters["decoded_pages"] = static_cast<double>(cpu.decoded_pages());  // kept at the end
}
BENCHMARK(BM_ExecTrueAgainstForkExitWait)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
