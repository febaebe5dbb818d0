// Large allocations (interim: page runs carved from a region of low RAM
// (mm/interim_pools.h), with an unmapped guard page after each run; the page allocator
// and the kernel's mapped window replace this). Under the sanitizers the guard page and
// the slack at the end of the last page are poisoned, and freed runs stay poisoned until
// they are handed out again.
#include <krevo/compiler.h>
#include <krevo/kernel.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>
#include <krevo/vmalloc.h>
#include "asm/io.h"
#include "interim_pools.h"

#ifdef KREVO_SANITIZE
extern "C" void __asan_poison_memory_region(void const volatile* addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, size_t size);
#endif

namespace krevo {

namespace {

constexpr u32 PAGE = 4096;
constexpr u32 REGION = interim::LARGE_REGION_SIZE;
constexpr u32 NPAGES = REGION / PAGE;

DEFINE_SPINLOCK(vm_lock);
uintptr_t region_base;
u32 used[NPAGES / 32];   // pages handed out or guarding
u32 run_pages[NPAGES];   // at a run's first page: its page count (guard included)

void region_init() {
  region_base = phys_to_kseg0(interim::pools_base() + interim::LARGE_REGION_OFFSET);
}

bool page_used(u32 i) { return used[i / 32] & (1u << (i % 32)); }
void mark(u32 first, u32 n, bool on) {
  for (u32 i = first; i < first + n; i++) {
    if (on) used[i / 32] |= 1u << (i % 32);
    else used[i / 32] &= ~(1u << (i % 32));
  }
}

inline void poison(const void* p, size_t n) {
#ifdef KREVO_SANITIZE
  __asan_poison_memory_region(p, n);
#else
  (void)p, (void)n;
#endif
}
inline void unpoison(const void* p, size_t n) {
#ifdef KREVO_SANITIZE
  __asan_unpoison_memory_region(p, n);
#else
  (void)p, (void)n;
#endif
}

}  // namespace

void* vmalloc(size_t size) {
  if (!size || size > REGION - PAGE) return nullptr;
  u32 want = static_cast<u32>((size + PAGE - 1) / PAGE) + 1;  // and the guard page
  void* p = nullptr;
  {
    SpinLockIrqSave g(vm_lock);
    if (!region_base) region_init();
    for (u32 i = 0, run = 0; i < NPAGES; i++) {
      run = page_used(i) ? 0 : run + 1;
      if (run == want) {
        u32 first = i + 1 - want;
        mark(first, want, true);
        run_pages[first] = want;
        p = reinterpret_cast<void*>(region_base + first * PAGE);
        break;
      }
    }
  }
  if (!p) {
    pr_warn("vmalloc: allocation failure: %u bytes\n", static_cast<unsigned>(size));
    return nullptr;
  }
  u32 bytes = (want - 1) * PAGE;
  unpoison(p, size);
  poison(static_cast<char*>(p) + size, bytes + PAGE - size);
  return p;
}

void* vzalloc(size_t size) {
  void* p = vmalloc(size);
  if (p) memset(p, 0, size);
  return p;
}

bool is_vmalloc_addr(const void* addr) {
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  return region_base && a >= region_base && a < region_base + REGION;
}

void kvfree(const void* addr) {
  if (is_vmalloc_addr(addr)) vfree(addr);
  else kfree(addr);
}

void vfree(const void* addr) {
  if (!addr) return;
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  u32 first = static_cast<u32>((a - region_base) / PAGE);
  SpinLockIrqSave g(vm_lock);
  if (!region_base || a < region_base || (a - region_base) % PAGE || first >= NPAGES || !run_pages[first]) {
    pr_err("vfree: bad address %p\n", addr);
    BUG();
  }
  u32 n = run_pages[first];
  run_pages[first] = 0;
  mark(first, n, false);
  poison(addr, n * PAGE);
}

}  // namespace krevo
