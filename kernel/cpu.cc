// Processor hot-plug states (interim): the callbacks are recorded; only the boot
// processor is up, so a start-up callback invoked at once runs for it alone.
#include <krevo/cpuhotplug.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>

namespace krevo {

namespace {

struct cpuhp_step {
  const char* name;
  int (*startup)(unsigned cpu);
  int (*teardown)(unsigned cpu);
  bool multi_instance;
};

cpuhp_step cpuhp_steps[CPUHP_ONLINE + 1];

}  // namespace

int __cpuhp_setup_state(cpuhp_state state, const char* name, bool invoke, int (*startup)(unsigned cpu),
                        int (*teardown)(unsigned cpu), bool multi_instance) {
  if (state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE || !name) return -EINVAL;
  int s = state;
  if (state == CPUHP_AP_ONLINE_DYN) {
    for (s = CPUHP_AP_ONLINE_DYN; s <= CPUHP_AP_ONLINE_DYN_END; s++)
      if (!cpuhp_steps[s].name) break;
    if (s > CPUHP_AP_ONLINE_DYN_END) return -ENOSPC;
  }
  if (invoke && startup) {
    int ret = startup(0);
    if (ret) return ret;
  }
  cpuhp_steps[s] = {name, startup, teardown, multi_instance};
  return state == CPUHP_AP_ONLINE_DYN ? s : 0;
}

}  // namespace krevo
