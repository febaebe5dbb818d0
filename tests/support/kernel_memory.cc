// The test arena: first fit over the board's test-arena range, each block between
// poisoned guards.
#include "kernel_memory.h"

#include <sanitizer/asan_interface.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "sim/host_area.h"

namespace krevo_test {

namespace {

constexpr std::uintptr_t kGuard = 16;

struct Arena {
  std::mutex lock;
  std::map<std::uintptr_t, std::uintptr_t> free;  // start -> end
  std::map<std::uintptr_t, std::pair<std::uintptr_t, std::uintptr_t>> used;  // user -> run
  std::size_t in_use = 0;

  Arena() {
    // The board's host area is mapped before any constructor of a test runs.
    free[sim::kTestArenaBase] = sim::kTestArenaEnd;
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(sim::kTestArenaBase),
                              sim::kTestArenaEnd - sim::kTestArenaBase);
  }
};

Arena& arena() {
  static Arena* a = new Arena;
  return *a;
}

}  // namespace

void* arena_alloc(std::size_t bytes, std::size_t align) {
  if (align < 16) align = 16;
  Arena& a = arena();
  std::lock_guard<std::mutex> g(a.lock);
  std::uintptr_t need = (bytes + 15) & ~std::uintptr_t{15};
  if (need == 0) need = 16;
  for (auto it = a.free.begin(); it != a.free.end(); ++it) {
    std::uintptr_t start = it->first, end = it->second;
    std::uintptr_t user = (start + kGuard + align - 1) & ~(align - 1);
    if (user + need + kGuard > end || user + need + kGuard < user) continue;
    std::uintptr_t run_end = user + need + kGuard;
    a.free.erase(it);
    if (run_end < end) a.free[run_end] = end;
    a.used[user] = {start, run_end};
    a.in_use += run_end - start;
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(user), bytes);
    return reinterpret_cast<void*>(user);
  }
  std::fprintf(stderr,
               "test arena: no room for %zu bytes; take large buffers from the kernel's "
               "allocators inside KernelEnv::run\n",
               bytes);
  std::abort();
}

void arena_free(void* p) {
  if (!p) return;
  Arena& a = arena();
  std::lock_guard<std::mutex> g(a.lock);
  auto it = a.used.find(reinterpret_cast<std::uintptr_t>(p));
  if (it == a.used.end()) {
    std::fprintf(stderr, "test arena: freeing %p, which is no block of the arena\n", p);
    std::abort();
  }
  auto [start, end] = it->second;
  a.used.erase(it);
  a.in_use -= end - start;
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(start), end - start);
  // Join the neighbours.
  auto next = a.free.find(end);
  if (next != a.free.end()) {
    end = next->second;
    a.free.erase(next);
  }
  auto prev = a.free.lower_bound(start);
  if (prev != a.free.begin()) {
    --prev;
    if (prev->second == start) {
      prev->second = end;
      return;
    }
  }
  a.free[start] = end;
}

std::size_t arena_in_use() {
  Arena& a = arena();
  std::lock_guard<std::mutex> g(a.lock);
  return a.in_use;
}

}  // namespace krevo_test
