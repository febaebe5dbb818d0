// The node and zone records' small routines: walking zones and zone lists, LRU vectors.
#include <krevo/mmzone.h>

namespace krevo {

pglist_data contig_page_data;

zone* next_zone(zone* z) {
  // One node: its zones are the only ones.
  pglist_data* pgdat = &contig_page_data;
  if (z < pgdat->node_zones + MAX_NR_ZONES - 1) return z + 1;
  pgdat = next_online_pgdat(pgdat);
  return pgdat ? pgdat->node_zones : nullptr;
}

zoneref* __next_zones_zonelist(zoneref* z, int highest_zoneidx, const nodemask_t* nodes) {
  // A single node: every zone's node is node 0.
  if (nodes && !(nodes->bits[0] & 1)) {
    while (z->zone) z++;
    return z;
  }
  while (z->zone && z->zone_idx > highest_zoneidx) z++;
  return z;
}

void lruvec_init(lruvec* lv) {
  *lv = lruvec{};
  for (list_head& l : lv->lists) INIT_LIST_HEAD(&l);
}

}  // namespace krevo
