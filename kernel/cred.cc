// Credentials (interim): the initial set, with every capability, for every task that has
// none of its own.
#include <krevo/cred.h>
#include <krevo/errno.h>
#include <krevo/sched.h>

namespace krevo {

cred init_cred = {0, 0, 0, 0, 0, 0, 0, 0, ~0ull};

namespace {
bool holds(const cred* c, int cap) { return cap >= 0 && cap < 64 && ((c->cap_effective >> cap) & 1); }
}  // namespace

const cred* current_cred() {
  const cred* c = READ_ONCE(current->cred);
  return c ? c : &init_cred;
}

const cred* __task_cred(const task_struct* t) {
  const cred* c = READ_ONCE(t->real_cred);
  return c ? c : &init_cred;
}

bool has_capability_noaudit(task_struct* t, int cap) { return holds(__task_cred(t), cap); }

bool capable(int cap) { return holds(current_cred(), cap); }

int cap_task_setscheduler(task_struct* p) {
  kernel_cap_t theirs = __task_cred(p)->cap_effective, mine = current_cred()->cap_effective;
  if ((theirs & ~mine) && !capable(CAP_SYS_NICE)) return -EPERM;
  return 0;
}

int cap_task_setnice(task_struct* p, int) { return cap_task_setscheduler(p); }

// Task credentials on fork and release.
// A new task shares its creator's credentials; nothing is counted.
int copy_creds(task_struct* p, unsigned long) {
  p->real_cred = current->real_cred;
  p->cred = current->cred;
  return 0;
}

void exit_creds(task_struct* tsk) {
  tsk->real_cred = nullptr;
  tsk->cred = nullptr;
}

}  // namespace krevo
