// Memory nodes (interim): the one node of this build. The free-area report belongs to the
// page allocator and prints nothing until it lands (a weak definition the real one
// replaces).
#include <krevo/mmzone.h>

namespace krevo {

pglist_data contig_page_data;

pglist_data* first_online_pgdat() { return &contig_page_data; }
pglist_data* next_online_pgdat(pglist_data*) { return nullptr; }

__attribute__((weak)) void show_free_areas(unsigned int) {}

}  // namespace krevo
