// The user address-space layout: placement of new mappings with cache colouring (file
// and shared mappings keep their offset's colour), the bottom-up and top-down layouts
// with a randomised base, the randomised break, and the kernel-address validity test.
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/random.h>
#include <krevo/sched.h>
#include "asm/cacheflush.h"
#include "asm/page.h"

namespace krevo {

int sysctl_legacy_va_layout;

namespace {

constexpr unsigned long MIN_GAP = 128ul << 20;      // smallest stack gap
constexpr unsigned long MAX_GAP = TASK_SIZE / 6 * 5;  // largest stack gap
static_assert(MAX_GAP == 0x6AAAAAA9);

unsigned long colour_align(unsigned long addr, unsigned long pgoff) {
  return ((addr + shm_align_mask) & ~shm_align_mask) + ((pgoff << PAGE_SHIFT) & shm_align_mask);
}

bool mmap_is_legacy() {
  if (current->personality & ADDR_COMPAT_LAYOUT) return true;
  if (task_rlimit(current, RLIMIT_STACK) == RLIM_INFINITY) return true;
  return sysctl_legacy_va_layout != 0;
}

unsigned long mmap_base(unsigned long rnd) {
  unsigned long gap = task_rlimit(current, RLIMIT_STACK);
  if (gap < MIN_GAP)
    gap = MIN_GAP;
  else if (gap > MAX_GAP)
    gap = MAX_GAP;
  return PAGE_ALIGN(TASK_SIZE - gap - rnd);
}

enum class Direction { up, down };

unsigned long place(filp* filp, unsigned long addr0, unsigned long len, unsigned long pgoff, unsigned long flags,
                    Direction dir) {
  mm_struct* mm = current->mm;
  unsigned long addr = addr0;
  bool do_colour_align = filp || (flags & MAP_SHARED);
  if (len > TASK_SIZE) return static_cast<unsigned long>(-ENOMEM);
  if (flags & MAP_FIXED) {
    // A shared mapping may not alias in the cache.
    if (addr > TASK_SIZE - len) return static_cast<unsigned long>(-EINVAL);
    if ((flags & MAP_SHARED) && ((addr - (pgoff << PAGE_SHIFT)) & shm_align_mask))
      return static_cast<unsigned long>(-EINVAL);
    return addr;
  }
  if (addr) {
    addr = do_colour_align ? colour_align(addr, pgoff) : PAGE_ALIGN(addr);
    vm_area_struct* vma = find_vma(mm, addr);
    if (TASK_SIZE - len >= addr && (!vma || addr + len <= vma->start)) return addr;
  }
  vm_unmapped_area_info info{};
  info.length = len;
  info.align_mask = do_colour_align ? (PAGE_MASK & shm_align_mask) : 0;
  info.align_offset = pgoff << PAGE_SHIFT;
  if (dir == Direction::down) {
    info.flags = VM_UNMAPPED_AREA_TOPDOWN;
    info.low_limit = PAGE_SIZE;
    info.high_limit = mm->mmap_base;
    addr = vm_unmapped_area(&info);
    if (!(addr & ~PAGE_MASK)) return addr;
    // No room below the base: search above it.
  }
  info.flags = 0;
  info.low_limit = mm->mmap_base;
  info.high_limit = TASK_SIZE;
  return vm_unmapped_area(&info);
}

}  // namespace

unsigned long arch_get_unmapped_area(filp* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags) {
  return place(f, addr, len, pgoff, flags, Direction::up);
}

unsigned long arch_get_unmapped_area_topdown(filp* f, unsigned long addr, unsigned long len,
                                             unsigned long pgoff, unsigned long flags) {
  return place(f, addr, len, pgoff, flags, Direction::down);
}

unsigned long arch_mmap_rnd() { return (get_random_long() << PAGE_SHIFT) & 0xFFFFFFul; }

void arch_pick_mmap_layout(mm_struct* mm) {
  unsigned long rnd = (current->flags & PF_RANDOMIZE) ? arch_mmap_rnd() : 0;
  if (mmap_is_legacy()) {
    mm->mmap_base = TASK_UNMAPPED_BASE + rnd;
    mm->get_unmapped_area = arch_get_unmapped_area;
  } else {
    mm->mmap_base = mmap_base(rnd);
    mm->get_unmapped_area = arch_get_unmapped_area_topdown;
  }
}

unsigned long arch_randomize_brk(mm_struct* mm) {
  unsigned long base = mm->brk;
  unsigned long ret = PAGE_ALIGN(base + ((get_random_long() << PAGE_SHIFT) & 0x7FFFFFul));
  return ret < mm->brk ? mm->brk : ret;
}

int __virt_addr_valid(const volatile void* kaddr) {
  unsigned long vaddr = reinterpret_cast<unsigned long>(kaddr);
  // The hosted image's statics lie outside board RAM: only the directly mapped window
  // can hold an address with a page record.
  if (vaddr < PAGE_OFFSET || vaddr >= reinterpret_cast<unsigned long>(high_memory)) return 0;
  return valid_section(__nr_to_section((vaddr - PAGE_OFFSET) >> 28)) ? 1 : 0;
}

}  // namespace krevo
