// Looking up areas of an address space and searching its free ranges, against a
// std::map of the same ranges. The space holds n one-page areas two pages apart from its
// mapping base: find_vma looks up pseudo-random addresses, and the free-range search asks
// for two pages, which only the space above the last area has, so a plain map must pass
// every area while the gap-augmented tree descends to it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <vector>

#include "krevo_test.h"
#include "host_errno_off.h"

#include <krevo/list.h>
#include <krevo/mm.h>
#include <krevo/rwsem.h>
#include <krevo/sched.h>

namespace {

using krevo_test::KernelEnv;

constexpr unsigned long kBase = 0x10000000ul, kPage = 4096;
volatile unsigned long sink;
constexpr int kBatch = 1000;  // operations per timed run of kernel code

struct Space {
  KernelEnv env;
  krevo::mm_struct* mm = nullptr;
  std::vector<krevo::vm_area_struct*> areas;
  std::map<unsigned long, unsigned long> by_end;  // end -> start, the baseline

  explicit Space(long n) {
    mm = new krevo::mm_struct{};
    krevo::atomic_set(&mm->mm_users, 1);
    krevo::atomic_set(&mm->mm_count, 1);
    krevo::init_rwsem(&mm->mmap_sem);
    krevo::INIT_LIST_HEAD(&mm->mmlist);
    mm->mmap_base = kBase;
    mm->get_unmapped_area = krevo::arch_get_unmapped_area;
    env.run([&] {
      mm->owner = current;
      for (long i = 0; i < n; i++) {
        auto* v = new krevo::vm_area_struct{};
        v->start = kBase + 2 * kPage * static_cast<unsigned long>(i);
        v->end = v->start + kPage;
        v->owner = mm;
        v->flags = krevo::VM_READ | krevo::VM_WRITE;
        INIT_LIST_HEAD(&v->anon_chains);
        if (krevo::insert_vm_struct(mm, v) == 0) areas.push_back(v);
        by_end[v->end] = v->start;
      }
    });
  }
  ~Space() {
    for (auto* v : areas) delete v;
    delete mm;
  }

  // Runs fn in the kernel with mm as the running task's address space.
  template <typename F>
  void in_space(F&& fn) {
    env.run([&] {
      // A task entering another space forgets its cached areas, as exec makes it.
      krevo::mm_struct* old = current->mm;
      krevo::vmacache_flush(current);
      current->mm = mm;
      fn();
      current->mm = old;
      krevo::vmacache_flush(current);
    });
  }
};

unsigned long next_addr(std::uint32_t& x, long n) {
  x = x * 1664525u + 1013904223u;
  return kBase + (x % static_cast<std::uint32_t>(2 * n)) * kPage + 12;
}

// The first two free pages from the mapping base, scanning the map.
unsigned long scan_free(const std::map<unsigned long, unsigned long>& by_end) {
  unsigned long at = kBase;
  for (auto it = by_end.upper_bound(at); it != by_end.end(); ++it) {
    if (it->second >= at + 2 * kPage) break;
    at = it->first;
  }
  return at;
}

// A batch of kBatch operations per iteration: in the kernel, or on the map.
template <bool Kernel, typename KernelOp, typename MapOp>
void run(benchmark::State& state, Space& s, KernelOp kernel_op, MapOp map_op) {
  for (auto _ : state) {
    if (Kernel)
      s.in_space([&] {
        for (int i = 0; i < kBatch; i++) kernel_op();
      });
    else
      for (int i = 0; i < kBatch; i++) map_op();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

template <bool Kernel>
void BM_FindVma(benchmark::State& state) {
  long n = state.range(0);
  Space s(n);
  std::uint32_t x = 1;
  run<Kernel>(
      state, s,
      [&] {
        krevo::vm_area_struct* v = krevo::find_vma(s.mm, next_addr(x, n));
        sink = v ? v->start : 0;
      },
      [&] {
        auto it = s.by_end.upper_bound(next_addr(x, n));
        sink = it != s.by_end.end() ? it->second : 0;
      });
}

template <bool Kernel>
void BM_FreeRange(benchmark::State& state) {
  long n = state.range(0);
  Space s(n);
  run<Kernel>(
      state, s, [&] { sink = s.mm->get_unmapped_area(nullptr, 0, 2 * kPage, 0, 0); },
      [&] { sink = scan_free(s.by_end); });
  if (sink != kBase + 2 * kPage * static_cast<unsigned long>(n) - kPage)
    state.SkipWithError("the search found another range");
}

}  // namespace

BENCHMARK(BM_FindVma<true>)->Name("BM_FindVma")->RangeMultiplier(8)->Range(10, 65530);
BENCHMARK(BM_FindVma<false>)->Name("BM_FindVmaStdMap")->RangeMultiplier(8)->Range(10, 65530);
BENCHMARK(BM_FreeRange<true>)->Name("BM_FreeRange")->RangeMultiplier(8)->Range(10, 65530);
BENCHMARK(BM_FreeRange<false>)->Name("BM_FreeRangeStdMap")->RangeMultiplier(8)->Range(10, 65530);
