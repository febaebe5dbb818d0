// Credentials (interim: every task runs with the initial credentials until tasks carry
// their own).
#pragma once
#include <krevo/types.h>

namespace krevo {

struct task_struct;

using kuid_t = u32;
using kgid_t = u32;
using kernel_cap_t = u64;

struct cred {
  kuid_t uid, suid, euid, fsuid;
  kgid_t gid, sgid, egid, fsgid;
  kernel_cap_t cap_effective;
};

constexpr int CAP_SYS_TIME = 25;
constexpr int CAP_SYSLOG = 34;

extern cred init_cred;
const cred* current_cred();
// True when the task's credentials hold the capability; no audit record is written.
bool has_capability_noaudit(task_struct* t, int cap);

inline bool uid_eq(kuid_t a, kuid_t b) { return a == b; }
inline bool gid_eq(kgid_t a, kgid_t b) { return a == b; }

}  // namespace krevo
