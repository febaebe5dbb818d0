// The host identity: six 65-byte fields, in the one name space there is.
#pragma once
#include <krevo/rwsem_types.h>
#include <krevo/types.h>

namespace krevo {

constexpr unsigned __NEW_UTS_LEN = 64;

struct new_utsname {
  char sysname[__NEW_UTS_LEN + 1];
  char nodename[__NEW_UTS_LEN + 1];
  char release[__NEW_UTS_LEN + 1];
  char version[__NEW_UTS_LEN + 1];
  char machine[__NEW_UTS_LEN + 1];
  char domainname[__NEW_UTS_LEN + 1];
};
static_assert(sizeof(new_utsname) == 390 && offsetof(new_utsname, nodename) == 65 &&
              offsetof(new_utsname, release) == 130 && offsetof(new_utsname, version) == 195 &&
              offsetof(new_utsname, machine) == 260 && offsetof(new_utsname, domainname) == 325);

struct uts_namespace {
  new_utsname name;
};
extern uts_namespace init_uts_ns;
// Guards the host identity's fields.
extern rw_semaphore uts_sem;

}  // namespace krevo
