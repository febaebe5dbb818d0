// Address-space mappings (interim: nothing can be mapped yet; the lookup goes over the
// address space's list).
#include <krevo/errno.h>
#include <krevo/sched.h>
#include <krevo/syscalls.h>

namespace krevo {

vm_area_struct* find_vma(mm_struct* mm, unsigned long addr) {
  if (!mm) return nullptr;
  for (vm_area_struct* v = mm->mmap; v; v = v->vm_next)
    if (v->vm_end > addr) return v;
  return nullptr;
}

long sys_mmap_pgoff(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long) {
  return -ENOMEM;
}

}  // namespace krevo
