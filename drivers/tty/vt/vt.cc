// The virtual console (interim: there is none to unblank yet; weak, so that the console
// driver's definition takes over).
#include <krevo/dump_stack.h>

namespace krevo {

__attribute__((weak)) void unblank_screen() {}

}  // namespace krevo
