// Super blocks (interim: instances are made by their users; freeze protection lets every
// writer in, as no instance is ever frozen yet).
#include <krevo/fs.h>

namespace krevo {

int __sb_start_write(super_block*, int, bool) { return 1; }

void __sb_end_write(super_block*, int) {}

}  // namespace krevo
