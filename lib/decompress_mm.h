// Work memory that the compression libraries ask for while they run (zlib's inflate
// state and window, liblzma's decoder and dictionary), taken from the kernel's own
// allocators: the general pool for small requests, vmalloc for large ones.
#pragma once
#include <krevo/types.h>

namespace krevo {

void* decompress_lib_alloc(size_t items, size_t size);
void decompress_lib_free(void* p);

}  // namespace krevo
