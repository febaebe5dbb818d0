// The vDSO: the data page the timekeeping updates fill, and the code image built for
// the board's processor and carried in the kernel image.
#include <krevo/errno.h>
#include <krevo/gfp.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/rwsem.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/timekeeper_internal.h>
#include "asm/cacheflush.h"
#include "asm/page.h"
#include "asm/vdso.h"

extern "C" const char vdso_image_start[], vdso_image_end[];

namespace krevo {

namespace {
vdso_data* vdso_page;
}  // namespace

vdso_image vdso_code;

// User processes map the data page by its frame, so it is a page of RAM (an object of
// the hosted kernel image has no frame), taken on first use: the timekeeping core may
// update it before the start-up call that prepares the code.
vdso_data* vdso_data_page() {
  vdso_data* d = __atomic_load_n(&vdso_page, __ATOMIC_ACQUIRE);
  if (d) return d;
  auto* fresh = reinterpret_cast<vdso_data*>(__get_free_pages(GFP_ATOMIC | __GFP_ZERO, 0));
  if (!fresh) return nullptr;
  vdso_data* expected = nullptr;
  if (__atomic_compare_exchange_n(&vdso_page, &expected, fresh, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE))
    return fresh;
  free_pages(reinterpret_cast<unsigned long>(fresh), 0);
  return expected;
}

void update_vsyscall(timekeeper* tk) {
  vdso_data* d = vdso_data_page();
  if (!d) return;
  __atomic_store_n(&d->seq_count, d->seq_count + 1, __ATOMIC_RELAXED);
  smp_mb();
  d->xtime_sec = static_cast<u64>(tk->wall_sec);
  d->xtime_nsec = tk->mono.nsec_shifted;
  d->wall_to_mono_sec = static_cast<u32>(tk->wall_to_mono.tv_sec);
  d->wall_to_mono_nsec = static_cast<u32>(tk->wall_to_mono.tv_nsec);
  d->cs_shift = tk->mono.shift;
  s32 mode = tk->mono.clock ? tk->mono.clock->archdata.vdso_clock_mode : s32{VDSO_CLOCK_NONE};
  d->clock_mode = static_cast<u8>(mode);
  if (mode != VDSO_CLOCK_NONE) {
    d->cs_mult = tk->mono.mult;
    d->cs_cycle_last = tk->mono.cycle_last;
    d->cs_mask = tk->mono.mask;
  }
  smp_mb();
  __atomic_store_n(&d->seq_count, d->seq_count + 1, __ATOMIC_RELAXED);
}

void update_vsyscall_tz() {
  vdso_data* d = vdso_data_page();
  if (!d || d->clock_mode == VDSO_CLOCK_NONE) return;
  d->tz_minuteswest = sys_tz.tz_minuteswest;
  d->tz_dsttime = sys_tz.tz_dsttime;
}

// The code image must start and end on page boundaries; its pages are copied into RAM,
// where user mappings can reach them.
int init_vdso() {
  auto start = reinterpret_cast<uintptr_t>(vdso_image_start);
  auto size = static_cast<unsigned long>(vdso_image_end - vdso_image_start);
  BUG_ON((start & ~PAGE_MASK) || (size & ~PAGE_MASK) || !size);
  unsigned long npages = size >> PAGE_SHIFT;
  auto** pages = static_cast<page**>(kcalloc(npages, sizeof(page*), GFP_KERNEL));
  if (!pages) return -ENOMEM;
  for (unsigned long i = 0; i < npages; i++) {
    unsigned long addr = __get_free_pages(GFP_KERNEL, 0);
    if (!addr) {
      while (i--) __free_pages(pages[i], 0);
      kfree(pages);
      return -ENOMEM;
    }
    memcpy(reinterpret_cast<void*>(addr), vdso_image_start + (i << PAGE_SHIFT), PAGE_SIZE);
    pages[i] = virt_to_page(reinterpret_cast<void*>(addr));
  }
  vdso_code = {pages, npages, size};
  return 0;
}
subsys_initcall(init_vdso);

namespace {

page* vdso_data_pages[1];
vm_special_mapping vdso_vvar_mapping = {"[vvar]", vdso_data_pages};
vm_special_mapping vdso_code_mapping = {"[vdso]", nullptr};

}  // namespace

int arch_setup_additional_pages(binprm*, int) {
  mm_struct* mm = current->mm;
  vdso_data* data = vdso_data_page();
  if (!mm || !data || !vdso_code.pages) return -ENOMEM;
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;
  int ret = 0;
  do {
    unsigned long a = mmap_region(nullptr, DSEMUL_PAGE, PAGE_SIZE,
                                  VM_READ | VM_WRITE | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC, 0);
    if (IS_ERR_VALUE(a)) {
      ret = static_cast<int>(a);
      break;
    }
    unsigned long size = PAGE_SIZE + vdso_code.size;
    unsigned long base = get_unmapped_area(nullptr, 0, size, 0, 0);
    if (IS_ERR_VALUE(base)) {
      ret = static_cast<int>(base);
      break;
    }
    vm_area_struct* vma = _install_special_mapping(mm, base, PAGE_SIZE, VM_READ | VM_MAYREAD, &vdso_vvar_mapping);
    if (IS_ERR(vma)) {
      ret = static_cast<int>(PTR_ERR(vma));
      break;
    }
    vdso_data_pages[0] = virt_to_page(data);
    ret = remap_pfn_range(vma, base, __pa(data) >> PAGE_SHIFT, PAGE_SIZE, _page_cachable_default);
    if (ret) break;
    unsigned long code = base + PAGE_SIZE;
    vdso_code_mapping.pages = vdso_code.pages;
    vma = _install_special_mapping(mm, code, vdso_code.size,
                                   VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC, &vdso_code_mapping);
    if (IS_ERR(vma)) {
      ret = static_cast<int>(PTR_ERR(vma));
      break;
    }
    mm->context.vdso = reinterpret_cast<void*>(code);
  } while (false);
  up_write(&mm->mmap_sem);
  return ret;
}

}  // namespace krevo
