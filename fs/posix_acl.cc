// POSIX access-control lists (interim: inodes never cache one).
#include <krevo/fs.h>

namespace krevo {

void posix_acl_release(posix_acl*) {}

}  // namespace krevo
