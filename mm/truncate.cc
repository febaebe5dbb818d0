// Dropping page-cache pages (interim: no page cache holds pages yet, so a mapping being
// dropped only gets its exiting mark).
#include <krevo/bitops.h>
#include <krevo/fs.h>
#include <krevo/kernel.h>

namespace krevo {

void truncate_inode_pages_final(address_space* mapping) {
  set_bit(AS_EXITING, &mapping->flags);
  WARN_ON_ONCE(mapping->nrpages || mapping->nrexceptional);
}

unsigned long invalidate_mapping_pages(address_space*, unsigned long, unsigned long) { return 0; }

}  // namespace krevo
