// The character-device start-up (interim: the memory devices are not built; it sets up
// the terminal core's /dev/tty and /dev/console).
#include <krevo/init.h>

#include "../tty/tty_internal.h"

namespace krevo {

namespace {

int chr_dev_init() { return tty_init(); }

}  // namespace

fs_initcall(chr_dev_init);

}  // namespace krevo
