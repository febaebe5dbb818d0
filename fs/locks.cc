// File locks (interim: no lock is ever taken, so closing removes nothing and no range
// conflicts with a mandatory lock).
#include <krevo/fs.h>

namespace krevo {

void locks_remove_file(filp*) {}

int locks_mandatory_area(filp*, loff_t, loff_t, unsigned char) { return 0; }

void locks_free_lock_context(inode* ino) { ino->i_flctx = nullptr; }

}  // namespace krevo
