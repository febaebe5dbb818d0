// The identity, limit and host-identity calls a C library makes at start-up: the process
// ids, the credentials' ids, the host identity, the resource limits through prlimit64 and
// the file-creation mask.
#include <krevo/capability.h>
#include <krevo/cred.h>
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs_struct.h>
#include <krevo/kernel.h>
#include <krevo/pid.h>
#include <krevo/rcupdate.h>
#include <krevo/rwsem.h>
#include <krevo/sched.h>
#include <krevo/string.h>
#include <krevo/syscalls.h>
#include <krevo/uidgid.h>
#include <krevo/user_namespace.h>
#include <krevo/utsname.h>

#include "asm/uaccess.h"

namespace krevo {

uts_namespace init_uts_ns = {{"Krevo", "(none)", "4.10.12", "#1 SMP Wed Apr 26 15:34:52 UTC 2017", "mips", "(none)"}};
DECLARE_RWSEM(uts_sem);

long sys_getpid() { return task_tgid_vnr(current); }
long sys_gettid() { return task_pid_vnr(current); }

long sys_getppid() {
  rcu_read_lock();
  long pid = task_tgid_vnr(rcu_dereference(current->real_parent));
  rcu_read_unlock();
  return pid;
}

long sys_getuid() { return from_kuid_munged(&init_user_ns, current_uid()); }
long sys_geteuid() { return from_kuid_munged(&init_user_ns, current_euid()); }
long sys_getgid() { return from_kgid_munged(&init_user_ns, current_gid()); }
long sys_getegid() { return from_kgid_munged(&init_user_ns, current_egid()); }

namespace {

long put_three(u32 a, u32 b, u32 c, u32 __user* pa, u32 __user* pb, u32 __user* pc) {
  if (copy_to_user(pa, &a, 4) || copy_to_user(pb, &b, 4) || copy_to_user(pc, &c, 4)) return -EFAULT;
  return 0;
}

}  // namespace

long sys_getresuid(u32 __user* ruid, u32 __user* euid, u32 __user* suid) {
  const cred* c = current_cred();
  return put_three(from_kuid_munged(&init_user_ns, c->uid), from_kuid_munged(&init_user_ns, c->euid),
                   from_kuid_munged(&init_user_ns, c->suid), ruid, euid, suid);
}

long sys_getresgid(u32 __user* rgid, u32 __user* egid, u32 __user* sgid) {
  const cred* c = current_cred();
  return put_three(from_kgid_munged(&init_user_ns, c->gid), from_kgid_munged(&init_user_ns, c->egid),
                   from_kgid_munged(&init_user_ns, c->sgid), rgid, egid, sgid);
}

long sys_newuname(new_utsname __user* name) {
  down_read(&uts_sem);
  bool fault = copy_to_user(name, &init_uts_ns.name, sizeof(new_utsname)) != 0;
  up_read(&uts_sem);
  return fault ? -EFAULT : 0;
}

long sys_umask(int mask) {
  fs_struct* fs = current->fs;
  return __atomic_exchange_n(&fs->umask, mask & 0777, __ATOMIC_SEQ_CST);
}

// Reads (old) and changes (new_rlim) one limit of the task's thread group.
int do_prlimit(task_struct* tsk, unsigned resource, const rlimit* new_rlim, rlimit* old_rlim) {
  if (resource >= RLIM_NLIMITS) return -EINVAL;
  if (new_rlim) {
    if (new_rlim->rlim_cur > new_rlim->rlim_max) return -EINVAL;
    if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > sysctl_nr_open) return -EPERM;
  }
  int retval = 0;
  read_lock(&tasklist_lock);
  if (!tsk->sighand) {
    read_unlock(&tasklist_lock);
    return -ESRCH;
  }
  rlimit* rlim = tsk->signal->rlim + resource;
  task_lock(tsk->group_leader);
  if (new_rlim) {
    if (new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE)) retval = -EPERM;
  }
  if (!retval) {
    if (old_rlim) *old_rlim = *rlim;
    if (new_rlim) {
      *rlim = *new_rlim;
      if (resource == 0 && rlim->rlim_cur == 0) rlim->rlim_cur = 1;
    }
  }
  task_unlock(tsk->group_leader);
  read_unlock(&tasklist_lock);
  return retval;
}

namespace {

// The 64-bit user form of a limit pair.
struct rlimit64 {
  u64 rlim_cur, rlim_max;
};
static_assert(sizeof(rlimit64) == 16 && offsetof(rlimit64, rlim_max) == 8);

constexpr u64 RLIM64_INFINITY = ~0ull;

unsigned long narrow(u64 v) { return v >= 0xFFFFFFFFull ? RLIM_INFINITY : static_cast<unsigned long>(v); }
u64 widen(unsigned long v) { return v == RLIM_INFINITY ? RLIM64_INFINITY : v; }

bool same_ids(const cred* c, const cred* t) {
  return uid_eq(c->uid, t->euid) && uid_eq(c->uid, t->suid) && uid_eq(c->uid, t->uid) &&
         gid_eq(c->gid, t->egid) && gid_eq(c->gid, t->sgid) && gid_eq(c->gid, t->gid);
}

}  // namespace

long sys_prlimit64(int pid, unsigned resource, const void __user* new_rlim, void __user* old_rlim) {
  rlimit new_pair{}, old_pair{};
  if (new_rlim) {
    rlimit64 n;
    if (copy_from_user(&n, new_rlim, sizeof n)) return -EFAULT;
    new_pair = {narrow(n.rlim_cur), narrow(n.rlim_max)};
  }
  rcu_read_lock();
  task_struct* tsk = pid ? find_task_by_vpid(pid) : current;
  if (!tsk) {
    rcu_read_unlock();
    return -ESRCH;
  }
  if (tsk != current && !same_ids(current_cred(), __task_cred(tsk)) && !capable(CAP_SYS_RESOURCE)) {
    rcu_read_unlock();
    return -EPERM;
  }
  get_task_struct(tsk);
  rcu_read_unlock();
  int ret = do_prlimit(tsk, resource, new_rlim ? &new_pair : nullptr, old_rlim ? &old_pair : nullptr);
  if (!ret && old_rlim) {
    rlimit64 o = {widen(old_pair.rlim_cur), widen(old_pair.rlim_max)};
    if (copy_to_user(old_rlim, &o, sizeof o)) ret = -EFAULT;
  }
  put_task_struct(tsk);
  return ret;
}

}  // namespace krevo
