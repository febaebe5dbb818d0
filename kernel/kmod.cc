// Loading modules on demand (interim: this kernel has no module loader, so no name is
// ever found).
#include <krevo/errno.h>
#include <krevo/kmod.h>

namespace krevo {

int request_module(const char*, ...) { return -ENOENT; }

}  // namespace krevo
