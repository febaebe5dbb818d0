// Credentials (interim: a task runs with the initial credentials unless it was given a
// set of its own).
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

constexpr int CAP_SYS_ADMIN = 21, CAP_SYS_NICE = 23, CAP_SYS_TIME = 25, CAP_SYSLOG = 34;

extern cred init_cred;
// The running task's credentials (the subjective set).
const cred* current_cred();
// A task's credentials as others see them (the objective set).
const cred* __task_cred(const task_struct* t);
// True when the task's credentials hold the capability; no audit record is written.
bool has_capability_noaudit(task_struct* t, int cap);
// True when the running task's credentials hold the capability.
bool capable(int cap);
// The capability module's checks before another task's scheduling or nice value is
// changed: 0, or -EPERM when the task holds capabilities the caller lacks and the caller
// may not change scheduling.
int cap_task_setscheduler(task_struct* p);
int cap_task_setnice(task_struct* p, int nice);

// A new task's credentials at creation (0 or an error), and their release with the task.
[[nodiscard]] int copy_creds(task_struct* p, unsigned long clone_flags);
void exit_creds(task_struct* tsk);

inline bool uid_eq(kuid_t a, kuid_t b) { return a == b; }
inline bool gid_eq(kgid_t a, kgid_t b) { return a == b; }

}  // namespace krevo
