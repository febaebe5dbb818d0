// Address-space mappings (interim: no address spaces can be mapped yet).
#include <krevo/errno.h>
#include <krevo/syscalls.h>

namespace krevo {

long sys_mmap_pgoff(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long) {
  return -ENOMEM;
}

}  // namespace krevo
