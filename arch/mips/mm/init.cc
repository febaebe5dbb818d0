// Memory start-up of the processor port (interim: the zone set-up and the release of
// boot memory, as the port's memory management will call them).
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/bootmem.h>
#include <krevo/memblock.h>
#include <krevo/vmalloc.h>

namespace krevo {

void paging_init() {
  vmalloc_reserve_region();
  unsigned long max_zone_pfns[MAX_NR_ZONES] = {};
  unsigned long start, end;
  int i, nid;
  for_each_mem_pfn_range(i, 1, &start, &end, &nid) max_zone_pfns[ZONE_NORMAL] = max(max_zone_pfns[ZONE_NORMAL], end);
  free_area_init_nodes(max_zone_pfns);
}

void mem_init() {
  free_all_bootmem();
  mem_init_print_info(nullptr);
}

}  // namespace krevo
