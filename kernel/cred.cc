// Credentials (interim): one set, the initial one, with every capability.
#include <krevo/cred.h>

namespace krevo {

cred init_cred = {0, 0, 0, 0, 0, 0, 0, 0, ~0ull};

const cred* current_cred() { return &init_cred; }

bool has_capability_noaudit(task_struct*, int cap) {
  return cap >= 0 && cap < 64 && ((init_cred.cap_effective >> cap) & 1);
}

}  // namespace krevo
