// Address-space mappings (interim: the lookup over the address space's list; nothing
// maps anything yet).
#include <krevo/sched.h>

namespace krevo {

vm_area_struct* find_vma(mm_struct* mm, unsigned long addr) {
  if (!mm) return nullptr;
  for (vm_area_struct* v = mm->mmap; v; v = v->vm_next)
    if (v->vm_end > addr) return v;
  return nullptr;
}

}  // namespace krevo
