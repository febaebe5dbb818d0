// Memory nodes and zones (interim: the page counts the memory summary reads; the page
// allocator fills them in).
#pragma once

namespace krevo {

constexpr int MAX_NR_ZONES = 3;  // normal, high memory, movable

struct zone {
  unsigned long present_pages;  // pages the zone spans, less holes
  unsigned long managed_pages;  // pages the page allocator manages
};

inline bool populated_zone(const zone* z) { return z->present_pages != 0; }

struct pglist_data {
  zone node_zones[MAX_NR_ZONES];
  int nr_zones;
  int node_id;
};
using pg_data_t = pglist_data;

// The single memory node of this build.
extern pglist_data contig_page_data;

// The online memory nodes in turn; null after the last.
pglist_data* first_online_pgdat();
pglist_data* next_online_pgdat(pglist_data* pgdat);

// Sparse memory: frames [start, end) of a node exist; the section maps are set up.
void memory_present(int nid, unsigned long start, unsigned long end);
void sparse_init();

// Prints the per-node and per-zone statistics and free blocks.
void show_free_areas(unsigned int filter);

}  // namespace krevo
