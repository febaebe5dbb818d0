// Read-ahead state (interim: the window's largest size and an unknown previous position;
// there is no read-ahead yet).
#include <krevo/fs.h>

namespace krevo {

void file_ra_state_init(file_ra_state* ra, address_space*) {
  ra->ra_pages = 32;  // 128 KB
  ra->prev_pos = -1;
}

}  // namespace krevo
