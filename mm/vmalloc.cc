// Large allocations (interim: page runs carved from a region of low RAM that start-up
// takes from the boot allocator (`vmalloc_reserve_region`, from `paging_init`), with a
// guard page after each run; the page allocator and the kernel's mapped window replace
// this). Under the sanitizers the guard page and
// the slack at the end of the last page are poisoned, and freed runs stay poisoned until
// they are handed out again.
#include <krevo/bootmem.h>
#include <krevo/compiler.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/memblock.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>
#include <krevo/vmalloc.h>
#include "asm/io.h"

#ifdef KREVO_SANITIZE
extern "C" void __asan_poison_memory_region(void const volatile* addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, size_t size);
#endif

namespace krevo {

namespace {

constexpr u32 PAGE = 4096;
// The region: a quarter of RAM, at most 64 MB.
constexpr u32 MAX_REGION = 64u << 20;
constexpr u32 RAM_SHARE = 4;
constexpr u32 MAX_PAGES = MAX_REGION / PAGE;

DEFINE_SPINLOCK(vm_lock);
uintptr_t region_base;
u32 region_size;
u32 npages;
u32 used[MAX_PAGES / 32];   // pages handed out or guarding
u32 run_pages[MAX_PAGES];   // at a run's first page: its page count (guard included)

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

void __init vmalloc_reserve_region() {
  SpinLockIrqSave g(vm_lock);
  // A region of an earlier start-up in this process is plain memory again.
  if (region_base) unpoison(reinterpret_cast<void*>(region_base), region_size);
  memset(used, 0, sizeof(used));
  memset(run_pages, 0, sizeof(run_pages));
  u32 size = static_cast<u32>(min<phys_addr_t>(memblock_phys_mem_size() / RAM_SHARE, MAX_REGION)) & ~(PAGE - 1);
  void* p = size ? __alloc_bootmem_low_nopanic(size, PAGE, 0) : nullptr;
  region_base = reinterpret_cast<uintptr_t>(p);
  region_size = p ? size : 0;
  npages = region_size / PAGE;
}

void* vmalloc(size_t size) {
  if (!size || size > region_size - min(region_size, PAGE)) return nullptr;
  u32 want = static_cast<u32>((size + PAGE - 1) / PAGE) + 1;  // and the guard page
  void* p = nullptr;
  {
    SpinLockIrqSave g(vm_lock);
    for (u32 i = 0, run = 0; i < npages; i++) {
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
  return region_base && a >= region_base && a < region_base + region_size;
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
  if (!region_base || a < region_base || (a - region_base) % PAGE || first >= npages || !run_pages[first]) {
    pr_err("vfree: bad address %p\n", addr);
    BUG();
  }
  u32 n = run_pages[first];
  run_pages[first] = 0;
  mark(first, n, false);
  poison(addr, n * PAGE);
}

}  // namespace krevo
