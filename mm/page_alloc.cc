// Whole-page allocation (interim): pages come from the general allocator.
#include <krevo/gfp.h>
#include <krevo/slab.h>

namespace krevo {

namespace {
constexpr unsigned long PAGE_BYTES = 4096;
constexpr unsigned MAX_ORDER = 11;
}  // namespace

unsigned long __get_free_pages(gfp_t gfp, unsigned order) {
  if (order >= MAX_ORDER) return 0;
  return reinterpret_cast<unsigned long>(__kmalloc(PAGE_BYTES << order, gfp));
}

void free_pages(unsigned long addr, unsigned) {
  if (addr) kfree(reinterpret_cast<void*>(addr));
}

}  // namespace krevo
