// Shared anonymous memory (interim: no shared-memory file system yet, so a shared
// anonymous mapping cannot get its object; its free-range search is the address space's).
#include <krevo/do_mounts.h>
#include <krevo/errno.h>
#include <krevo/mm.h>
#include <krevo/sched.h>

namespace krevo {

int shmem_zero_setup(vm_area_struct*) { return -ENOMEM; }

// The file system's set-up: nothing to do while it does not exist (weak, so that its own
// replaces it).
[[gnu::weak]] int shmem_init() { return 0; }

unsigned long shmem_get_unmapped_area(filp*, unsigned long addr, unsigned long len, unsigned long pgoff,
                                      unsigned long flags) {
  get_unmapped_area_fn search = current->mm->get_unmapped_area;
  if (!search) search = arch_get_unmapped_area;
  return search(nullptr, addr, len, pgoff, flags);
}

}  // namespace krevo
