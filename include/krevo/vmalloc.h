// Large kernel allocations: virtually contiguous, page-granular.
#pragma once
#include <krevo/types.h>

namespace krevo {

void* vmalloc(unsigned long size);
void* vzalloc(unsigned long size);
void vfree(const void* addr);
// Whether addr lies in a vmalloc block.
bool is_vmalloc_addr(const void* addr);
// Frees a block from either the general allocator or vmalloc.
void kvfree(const void* addr);

}  // namespace krevo
