// Virtually contiguous allocation (interim): blocks come from the general allocator,
// so a vmalloc block and a kmalloc block are freed the same way.
#include <krevo/slab.h>
#include <krevo/vmalloc.h>

namespace krevo {

void* vmalloc(size_t size) { return size ? __kmalloc(size, GFP_KERNEL | __GFP_NOWARN) : nullptr; }
void* vzalloc(size_t size) { return size ? __kmalloc(size, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN) : nullptr; }
void vfree(const void* addr) { kfree(addr); }
bool is_vmalloc_addr(const void*) { return false; }
void kvfree(const void* addr) {
  if (is_vmalloc_addr(addr))
    vfree(addr);
  else
    kfree(addr);
}

}  // namespace krevo
