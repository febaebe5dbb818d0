// Backing devices (interim: the no-op device instances point at).
#include <krevo/backing-dev.h>

namespace krevo {

backing_dev_info noop_backing_dev_info = {"noop"};

}  // namespace krevo
