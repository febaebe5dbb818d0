// Cache maintenance (interim: the hosted board's caches hold nothing, so writing lines
// back has nothing to do).
#pragma once
#include <krevo/mm_types.h>
#include "asm/hosted.h"

namespace krevo {

// Writes the page's data-cache lines back.
inline void __flush_dcache_page(page*) {}
inline void flush_kernel_dcache_page(page* p) { __flush_dcache_page(p); }
// Writes back and invalidates every cache: the instruction cache's index invalidation
// drops what the processor decoded.
inline void __flush_cache_all() { hw_cache(0, 0x80000000u); }

// Makes the instruction fetch see code just written to [start, end): the board drops
// what it decoded there.
inline void local_flush_icache_range(unsigned long start, unsigned long end) {
  hw_icache_invalidate(static_cast<u32>(start), static_cast<u32>(end - start));
}
inline void flush_icache_range(unsigned long start, unsigned long end) {
  local_flush_icache_range(start, end);
}

}  // namespace krevo
