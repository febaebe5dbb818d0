// Process tracing, the generic side (interim: a tracer attaches to a task that is stopped
// already, which stays stopped until the tracer detaches, or hands in a function that
// takes the child's reports while it is stopped there; the child's memory is the user
// memory mapped now, since there are no other address spaces yet).
#include <krevo/binfmts.h>
#include <krevo/kernel.h>
#include <krevo/cred.h>
#include <krevo/errno.h>
#include <krevo/rcupdate.h>
#include <krevo/sysctl.h>
#include <krevo/lock_guard.h>
#include <krevo/ptrace.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>
#include "asm/ptrace.h"
#include "asm/uaccess.h"

namespace krevo {

namespace {
template <class T>
T __user* user_at(unsigned long addr) {
  return reinterpret_cast<T __user*>(static_cast<uintptr_t>(addr));
}

// The tracers that take reports, by child.
struct Tracer {
  task_struct* child;
  ptrace_stop_fn fn;
  void* data;
};
constexpr unsigned kTracers = 8;
Tracer tracers[kTracers];
DEFINE_SPINLOCK(tracers_lock);

Tracer* tracer_of(task_struct* child) {
  for (Tracer& t : tracers)
    if (t.child == child) return &t;
  return nullptr;
}
}  // namespace

int ptrace_attach_tracer(task_struct* child, unsigned options, ptrace_stop_fn fn, void* data) {
  SpinLockIrqSave g(tracers_lock);
  Tracer* t = tracer_of(child);
  if (!t) t = tracer_of(nullptr);
  if (!t) return -EBUSY;
  *t = Tracer{child, fn, data};
  child->ptrace = PT_PTRACED | (options & PT_TRACESYSGOOD);
  return 0;
}

void ptrace_notify(int exit_code) {
  task_struct* child = current;
  Tracer found{};
  {
    SpinLockIrqSave g(tracers_lock);
    if (Tracer* t = tracer_of(child)) found = *t;
  }
  // Stopped while the tracer looks at it; a tracer that takes no reports resumes it at
  // once.
  child->exit_code = exit_code;
  child->state = TASK_TRACED;
  int resume_sig = found.fn ? found.fn(child, exit_code, found.data) : 0;
  child->exit_code = resume_sig;
  child->state = TASK_RUNNING;
}

int generic_ptrace_peekdata(task_struct*, unsigned long addr, unsigned long data) {
  u32 word;
  const u32 __user* from = user_at<u32>(addr);
  if (!__access_ok(static_cast<u32>(addr), 4, USER_DS) || __get_user(word, from)) return -EIO;
  u32 __user* to = user_at<u32>(data);
  if (!access_ok(VERIFY_WRITE, to, 4)) return -EFAULT;
  return __put_user(word, to);
}

int generic_ptrace_pokedata(task_struct*, unsigned long addr, unsigned long data) {
  u32 __user* to = user_at<u32>(addr);
  if (!__access_ok(static_cast<u32>(addr), 4, USER_DS) || __put_user(static_cast<u32>(data), to)) return -EIO;
  return 0;
}

int ptrace_request(task_struct* child, long request, unsigned long addr, unsigned long data) {
  switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA:
      return generic_ptrace_peekdata(child, addr, data);
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA:
      return generic_ptrace_pokedata(child, addr, data);
    default:
      return -EIO;
  }
}

int ptrace_attach_stopped(task_struct* child) {
  child->ptrace = PT_PTRACED;
  child->state = TASK_TRACED;
  return 0;
}

void ptrace_detach_resume(task_struct* child) {
  {
    SpinLockIrqSave g(tracers_lock);
    if (Tracer* t = tracer_of(child)) *t = Tracer{};
  }
  ptrace_disable(child);
  child->ptrace = 0;
  child->state = TASK_RUNNING;
}

long ptrace_stopped_request(task_struct* child, long request, unsigned long addr, unsigned long data) {
  if (!(child->ptrace & PT_PTRACED) || child->state != TASK_TRACED) return -ESRCH;
  return arch_ptrace(child, request, addr, data);
}

// --- Access checks ------------------------------------------------------------------------

namespace {
bool ptrace_has_cap(user_namespace* ns, unsigned mode) {
  return (mode & PTRACE_MODE_NOAUDIT) ? has_ns_capability_noaudit(current, ns, CAP_SYS_PTRACE)
                                      : has_ns_capability(current, ns, CAP_SYS_PTRACE);
}
}  // namespace

bool ptrace_may_access(task_struct* task, unsigned mode) {
  // Exactly one way of judging must be asked for.
  if (WARN_ON(!(mode & PTRACE_MODE_FSCREDS) == !(mode & PTRACE_MODE_REALCREDS))) return false;
  if (task->signal && task->signal == current->signal) return true;
  bool allowed;
  {
    RcuReadGuard g;
    const cred* c = current_cred();
    const cred* tc = __task_cred(task);
    kuid_t uid = (mode & PTRACE_MODE_FSCREDS) ? c->fsuid : c->uid;
    kgid_t gid = (mode & PTRACE_MODE_FSCREDS) ? c->fsgid : c->gid;
    allowed = (uid_eq(uid, tc->euid) && uid_eq(uid, tc->suid) && uid_eq(uid, tc->uid) &&
               gid_eq(gid, tc->egid) && gid_eq(gid, tc->sgid) && gid_eq(gid, tc->gid)) ||
              ptrace_has_cap(tc->user_ns, mode);
    if (!allowed) return false;
    int dumpable = SUID_DUMP_USER;
    task_lock(task);
    if (task->mm) dumpable = get_dumpable(task->mm);
    task_unlock(task);
    if (dumpable != SUID_DUMP_USER && !ptrace_has_cap(tc->user_ns, mode)) return false;
  }
  return cap_ptrace_access_check(task, mode) == 0;
}

}  // namespace krevo
