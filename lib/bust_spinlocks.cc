// The console switch used while an oops is printed.
#include <krevo/dump_stack.h>

namespace krevo {

int oops_in_progress;

void bust_spinlocks(int yes) {
  if (yes) {
    ++oops_in_progress;
    return;
  }
  unblank_screen();
  console_unblank();
  if (--oops_in_progress == 0) wake_up_klogd();
}

}  // namespace krevo
