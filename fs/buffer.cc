// Buffer heads (interim: no page carries buffers yet).
#include <krevo/fs.h>

namespace krevo {

bool inode_has_buffers(inode*) { return false; }

int remove_inode_buffers(inode*) { return 1; }

}  // namespace krevo
