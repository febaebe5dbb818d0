// Unpacking the built-in archive: the kernel's unpacker into the in-memory first root
// (XZ decoding, the newc machine and process 1's file calls) against the host's
// `xz -dc | cpio -idm` onto its disk (two processes and real files).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host_command.h"
#include "kernel_memory.h"
#include "irf_board.h"
#include "host_errno_off.h"
#include <krevo/fs.h>
#include <krevo/rcupdate.h>
#include <krevo/syscalls.h>

namespace {

void BM_KernelUnpackBuiltIn(benchmark::State& state) {
  irf::Bytes archive = irf::read_file(KREVO_IRF_BUILT);
  static irf::RootfsBoard* board = new irf::RootfsBoard(krevo_test::KernelEnv::board_with_ram(96));
  for (auto _ : state) {
    std::string msg;
    board->env().run([&] { msg = irf::unpack(archive); });
    if (!msg.empty()) {
      msg += " (iteration " + std::to_string(state.iterations()) + ")";
      state.SkipWithError(msg.c_str());
      break;
    }
    state.PauseTiming();
    // Back to an empty root: deepest names first.
    board->env().run([] {
      irf::Tree t = irf::kernel_tree();
      std::vector<std::string> names;
      for (const auto& [name, node] : t)
        if (name != ".") names.push_back(name);
      std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return a > b; });
      for (const auto& n : names) {
        krevo_test::kstring k(n);
        if ((t.at(n).mode & 0170000) == 0040000)
          (void)krevo::sys_rmdir(k.c_str());
        else
          (void)krevo::sys_unlink(k.c_str());
      }
      // The files' releases and the inodes' frees (after a grace period) run now.
      krevo::flush_delayed_fput();
      krevo::rcu_barrier();
    });
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(archive.size()));
}
BENCHMARK(BM_KernelUnpackBuiltIn)->Unit(benchmark::kMillisecond);

void BM_HostXzCpio(benchmark::State& state) {
  std::string archive = KREVO_IRF_BUILT;
  for (auto _ : state) {
    state.PauseTiming();
    char tmpl[] = "/tmp/irf-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    state.ResumeTiming();
    krevo_test::HostCommand r =
        krevo_test::run_host_command("cd '" + std::string(tmpl) + "' && xz -dc '" + archive + "' | cpio -idm --quiet");
    if (r.status != 0) {
      state.SkipWithError("xz | cpio failed");
      break;
    }
    state.PauseTiming();
    std::filesystem::remove_all(tmpl);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(archive)));
}
BENCHMARK(BM_HostXzCpio)->Unit(benchmark::kMillisecond);

}  // namespace
