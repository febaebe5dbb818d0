// Cache set-up (interim: the hosted caches hold no data, so there are no cache routines
// to choose). It generates the page clear and copy routines, as the cache set-up does
// once the cache geometry is known, and makes the instruction fetch see them.
#include "asm/bootinfo.h"
#include "asm/cacheflush.h"
#include "asm/page.h"

namespace krevo {

void cpu_cache_init() {
  build_clear_page();
  build_copy_page();
  auto at = [](u32* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); };
  local_flush_icache_range(at(__clear_page_start), at(__clear_page_start + CLEAR_PAGE_WORDS));
  local_flush_icache_range(at(__copy_page_start), at(__copy_page_start + COPY_PAGE_WORDS));
}

}  // namespace krevo
