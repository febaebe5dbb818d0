// The memory summary.
#include <krevo/dump_stack.h>
#include <krevo/mmzone.h>
#include <krevo/printk.h>

namespace krevo {

void show_mem(unsigned int filter) {
  unsigned long total = 0, reserved = 0, highmem = 0;
  printk("Mem-Info:\n");
  show_free_areas(filter);
  for (pg_data_t* pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat)) {
    for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
      const zone* z = &pgdat->node_zones[zoneid];
      if (!populated_zone(z)) continue;
      total += z->present_pages;
      reserved += z->present_pages - z->managed_pages;
    }
  }
  printk("%lu pages RAM\n", total);
  printk("%lu pages HighMem/MovableOnly\n", highmem);  // no high memory on this platform
  printk("%lu pages reserved\n", reserved);
}

}  // namespace krevo
