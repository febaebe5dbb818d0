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
// Start-up, while the boot allocator serves: takes vmalloc's region from it (a quarter
// of RAM, at most 64 MB), so the page allocator never hands the region out.
void vmalloc_reserve_region();

}  // namespace krevo
