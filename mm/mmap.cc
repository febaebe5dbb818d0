// Address-space mappings (interim: areas are records in the address space's list, in
// address order, with no page tables behind them; the lookup goes over the list).
#include <krevo/errno.h>
#include <krevo/mm.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/syscalls.h>

namespace krevo {

namespace {

// Links a new area [start, end) into mm's list; the area, or null when it would overlap
// another or memory runs out.
vm_area_struct* insert_area(mm_struct* mm, unsigned long start, unsigned long end, unsigned long flags) {
  vm_area_struct** link = &mm->mmap;
  while (*link && (*link)->vm_end <= start) link = &(*link)->vm_next;
  if (*link && (*link)->vm_start < end) return nullptr;
  auto* v = static_cast<vm_area_struct*>(kzalloc(sizeof(vm_area_struct), GFP_KERNEL));
  if (!v) return nullptr;
  v->vm_start = start;
  v->vm_end = end;
  v->vm_mm = mm;
  v->vm_flags = flags;
  v->vm_next = *link;
  *link = v;
  return v;
}

bool range_free(mm_struct* mm, unsigned long start, unsigned long end) {
  vm_area_struct* v = find_vma(mm, start);
  return !v || v->vm_start >= end;
}

}  // namespace

vm_area_struct* find_vma(mm_struct* mm, unsigned long addr) {
  if (!mm) return nullptr;
  for (vm_area_struct* v = mm->mmap; v; v = v->vm_next)
    if (v->vm_end > addr) return v;
  return nullptr;
}

unsigned long get_unmapped_area(filp*, unsigned long addr, unsigned long len, unsigned long, unsigned long) {
  mm_struct* mm = current->mm;
  if (!mm || !len || len > TASK_SIZE) return static_cast<unsigned long>(-ENOMEM);
  len = PAGE_ALIGN(len);
  addr = PAGE_ALIGN(addr);
  if (addr && addr <= TASK_SIZE - len && range_free(mm, addr, addr + len)) return addr;
  // First fit from the base up.
  unsigned long start = TASK_UNMAPPED_BASE;
  for (vm_area_struct* v = find_vma(mm, start);; v = v->vm_next) {
    if (start > TASK_SIZE - len) return static_cast<unsigned long>(-ENOMEM);
    if (!v || v->vm_start >= start + len) return start;
    if (v->vm_end > start) start = v->vm_end;
  }
}

unsigned long mmap_region(filp*, unsigned long addr, unsigned long len, unsigned long vm_flags, unsigned long) {
  mm_struct* mm = current->mm;
  if (!mm || (addr & ~PAGE_MASK) || !len) return static_cast<unsigned long>(-EINVAL);
  if (!insert_area(mm, addr, addr + PAGE_ALIGN(len), vm_flags)) return static_cast<unsigned long>(-ENOMEM);
  return addr;
}

vm_area_struct* _install_special_mapping(mm_struct* mm, unsigned long addr, unsigned long len,
                                         unsigned long vm_flags, const vm_special_mapping* spec) {
  vm_area_struct* v = insert_area(mm, addr, addr + PAGE_ALIGN(len), vm_flags | VM_DONTEXPAND);
  if (!v) return ERR_PTR<vm_area_struct>(-ENOMEM);
  v->vm_special = spec;
  return v;
}

void exit_mmap(mm_struct* mm) {
  while (vm_area_struct* v = mm->mmap) {
    mm->mmap = v->vm_next;
    kfree(v);
  }
}

long sys_mmap_pgoff(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long) {
  return -ENOMEM;
}

}  // namespace krevo
