// Large kernel allocations: virtually contiguous, page-granular.
#pragma once
#include <krevo/types.h>

namespace krevo {

void* vmalloc(unsigned long size);
void* vzalloc(unsigned long size);
void vfree(const void* addr);

}  // namespace krevo
