// Cache maintenance (interim: the hosted board's caches hold nothing, so writing lines
// back has nothing to do).
#pragma once
#include <krevo/mm_types.h>

namespace krevo {

// Writes the page's data-cache lines back.
inline void __flush_dcache_page(page*) {}
inline void flush_kernel_dcache_page(page* p) { __flush_dcache_page(p); }

}  // namespace krevo
