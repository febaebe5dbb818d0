// One-shot tick mode (interim: every processor's tick stays periodic).
#include <krevo/tick.h>

namespace krevo {

int tick_oneshot_mode_active() { return 0; }

}  // namespace krevo
