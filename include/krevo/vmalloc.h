// Virtually contiguous allocation: large, page-granular blocks.
#pragma once
#include <krevo/types.h>

namespace krevo {

void* vmalloc(size_t size);
void* vzalloc(size_t size);
void vfree(const void* addr);
bool is_vmalloc_addr(const void* addr);
// Frees a block from either the general allocator or vmalloc.
void kvfree(const void* addr);

}  // namespace krevo
