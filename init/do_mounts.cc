// The root device, the root mount flags and the initial RAM disk's place, as start-up
// and the boot options fill them in.
#include <krevo/initrd.h>
#include <krevo/root_dev.h>

namespace krevo {

u32 ROOT_DEV;
int root_mountflags = MS_RDONLY | MS_SILENT;

unsigned long initrd_start, initrd_end;
int initrd_below_start_ok;

}  // namespace krevo
