// Page faults of a user program on the board, per fault: a first read of anonymous
// memory (the zero page), a first write (a fresh page cleared by the generated
// clear_page) and a write to a page shared copy-on-write after a fork (a copy by the
// generated copy_page), each against the host's own first-touch fault on an anonymous
// host mapping. A fault's cost is the first sweep over the pages less a second sweep
// over the same pages (which still takes its TLB refills).
#include <sys/mman.h>

// The host's mapping request, taken before the kernel's names of the same constants.
namespace host {
constexpr int kProt = PROT_READ | PROT_WRITE, kFlags = MAP_PRIVATE | MAP_ANONYMOUS;
}  // namespace host
#undef PROT_NONE
#undef PROT_READ
#undef PROT_WRITE
#undef PROT_EXEC
#undef MAP_SHARED
#undef MAP_PRIVATE
#undef MAP_TYPE
#undef MAP_FIXED
#undef MAP_NORESERVE
#undef MAP_ANONYMOUS
#undef MAP_GROWSDOWN
#undef MAP_DENYWRITE
#undef MAP_EXECUTABLE
#undef MAP_LOCKED
#undef MAP_POPULATE
#undef MAP_NONBLOCK
#undef MAP_HUGETLB

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "fault_support.h"
#include "user_task.h"
#include "user_fault.h"

namespace {

using krevo_test::UserExit;
using krevo_test::UserTask;
using namespace fault_test;

constexpr unsigned kPages = 256;

double host_first_touch_ns(bool write) {
  void* m = mmap(nullptr, kPages * P, host::kProt, host::kFlags, -1, 0);
  if (m == MAP_FAILED) std::abort();
  volatile char* p = static_cast<volatile char*>(m);
  long sum = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < kPages; i++) {
    if (write) p[i * P] = 1;
    else sum += p[i * P];
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  benchmark::DoNotOptimize(sum);
  munmap(m, kPages * P);
  return ns / kPages;
}

enum class Kind { kRead, kWrite, kCow };

void BM_Fault(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  area_test::AreaBoard board(UserTask::board());
  krevo_test::KernelEnv& env = board.env();
  UserTask user(env);
  cputest::ElfImage img;
  k::mm_struct* m = nullptr;
  env.run([&] {
    user.install();
    img = user.load(std::string(KREVO_MM_FAULT_PROGS) + "/u_fault.elf");
    colour_zero_pages();
    m = space();
    use_fault_road(m);
  });
  auto sweep = [&](unsigned long at, bool write) {
    double ns = 0;
    env.run([&] {
      user.user_word(img.sym("mode")) = write ? 4 : 5;
      user.user_word(img.sym("at")) = static_cast<std::uint32_t>(at);
      user.user_word(img.sym("value")) = kPages;
      k::task_struct* me = current;
      void* own = me->stack;
      me->stack = user.ti();
      k::pt_regs r{};
      r.regs[29] = 0x01F00000u;
      auto t0 = std::chrono::steady_clock::now();
      UserExit e = user.run(img.sym("__start"), r);
      ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
      me->stack = own;
      if (!e.ended || e.code != k::EXCCODE_BP || user.user_word(img.sym("sig"))) std::abort();
    });
    return ns;
  };
  double fault = 0, host = 0;
  unsigned long at = area_test::kBase;
  for (auto _ : state) {
    env.run([&] {
      k::vm_area_struct* v = user_area(m, at, at + kPages * P, k::VM_READ | k::VM_WRITE | k::VM_MAYREAD | k::VM_MAYWRITE);
      if (kind != Kind::kCow) return;
      // The pages written, then shared with a second space as a fork leaves them:
      // read-only in both, mapped twice.
      for (unsigned i = 0; i < kPages; i++)
        if (k::handle_mm_fault(v, at + i * P, k::FLT_WRITE)) std::abort();
      if (!share_as_fork(v, at, kPages)) std::abort();
      k::local_flush_tlb_all();
    });
    const bool write = kind != Kind::kRead;
    double first = sweep(at, write);
    double again = sweep(at, write);
    fault += (first - again) / kPages;
    host += host_first_touch_ns(write);
    at += 2 * kPages * P;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fault_ns"] = fault / n;
  state.counters["host_fault_ns"] = host / n;
  state.counters["ratio"] = fault / host;
}
BENCHMARK(BM_Fault)->Arg(static_cast<int>(Kind::kRead))->ArgName("read_zero")->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fault)->Arg(static_cast<int>(Kind::kWrite))->ArgName("write_fresh")->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fault)->Arg(static_cast<int>(Kind::kCow))->ArgName("cow_copy")->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
