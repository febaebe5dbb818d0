// Restart handlers (interim: a chain called in priority order, without the reboot
// system call or the shutdown of devices).
#include <krevo/reboot.h>
#include <krevo/spinlock.h>
#include <krevo/lock_guard.h>

namespace krevo {

int reboot_mode;

namespace {

raw_notifier_head restart_handler_list;
DEFINE_SPINLOCK(restart_handler_lock);

}  // namespace

int register_restart_handler(notifier_block* nb) {
  SpinLockIrqSave g(restart_handler_lock);
  return raw_notifier_chain_register(&restart_handler_list, nb);
}

int unregister_restart_handler(notifier_block* nb) {
  SpinLockIrqSave g(restart_handler_lock);
  return raw_notifier_chain_unregister(&restart_handler_list, nb);
}

void do_kernel_restart(char* cmd) {
  (void)raw_notifier_call_chain(&restart_handler_list, static_cast<unsigned long>(reboot_mode),
                                cmd);
}

void emergency_restart() { machine_restart(nullptr); }

}  // namespace krevo
