// Binary search of a sorted array.
#pragma once
#include <krevo/types.h>

namespace krevo {

// The element for which cmp(key, element) is 0, or null.
void* bsearch(const void* key, const void* base, size_t num, size_t size,
              int (*cmp)(const void* key, const void* elt));

}  // namespace krevo
