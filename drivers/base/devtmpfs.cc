// The device file system (interim: there is none to mount, so mounting it on a new root's
// "dev" does nothing and succeeds, as with the file system configured off).
#include <krevo/device.h>

namespace krevo {

int devtmpfs_mount(const char*) { return 0; }

}  // namespace krevo
