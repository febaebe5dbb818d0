// The name-space proxy: shared at fork unless a CLONE_NEW* flag asks for new name
// spaces. Only mount and control-group name spaces can be new here; host-name, IPC, pid
// and network name spaces are always the initial ones. Each proxy holds a reference on
// its mount name space.
#include <krevo/cred.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/mount.h>
#include <krevo/net_namespace.h>
#include <krevo/nsproxy.h>
#include <krevo/pid.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/syscalls.h>
#include <krevo/task.h>

namespace krevo {

nsproxy init_nsproxy = {{1}, nullptr, nullptr, nullptr, &init_pid_ns, &init_net, nullptr};

namespace {

kmem_cache* nsproxy_cachep;
constexpr int kCapSysAdmin = 21;

nsproxy* create_nsproxy() {
  auto* n = static_cast<nsproxy*>(kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL));
  if (n) atomic_set(&n->count, 1);
  return n;
}

// A new proxy for the flags, its entries taken over from the task's (or the initial
// ones), the mount name space copied for CLONE_NEWNS (a root or working directory of
// new_fs moving into the copy); the name spaces that cannot be made here refuse with
// -EINVAL.
nsproxy* create_new_namespaces(unsigned long flags, task_struct* tsk, fs_struct* new_fs) {
  if (flags & (CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET)) return ERR_PTR<nsproxy>(-EINVAL);
  nsproxy* n = create_nsproxy();
  if (!n) return ERR_PTR<nsproxy>(-ENOMEM);
  const nsproxy* cur = tsk->nsproxy ? tsk->nsproxy : &init_nsproxy;
  // A board without file systems has no mount name space to name or copy.
  n->mnt_ns = nullptr;
  if (cur->mnt_ns) {
    mnt_namespace* mnt_ns = copy_mnt_ns(flags, cur->mnt_ns, current_user_ns(), new_fs);
    if (IS_ERR(mnt_ns)) {
      kmem_cache_free(nsproxy_cachep, n);
      return ERR_PTR<nsproxy>(PTR_ERR(mnt_ns));
    }
    n->mnt_ns = mnt_ns;
  }
  // The control-group entry is copied or referenced by its owner's code once that name
  // space exists; until then each proxy names the initial one.
  n->uts_ns = cur->uts_ns;
  n->ipc_ns = cur->ipc_ns;
  n->pid_ns_for_children = cur->pid_ns_for_children;
  n->net_ns = cur->net_ns;
  n->cgroup_ns = cur->cgroup_ns;
  return n;
}

}  // namespace

void nsproxy_cache_init() {
  nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(nsproxy), 4, SLAB_PANIC, nullptr);
}

void free_nsproxy(nsproxy* ns) {
  if (ns->mnt_ns) put_mnt_ns(ns->mnt_ns);
  kmem_cache_free(nsproxy_cachep, ns);
}

int copy_namespaces(unsigned long flags, task_struct* tsk) {
  nsproxy* old_ns = tsk->nsproxy;
  if (likely(!(flags & CLONE_NS_MASK))) {
    if (old_ns) get_nsproxy(old_ns);
    return 0;
  }
  // The privilege is checked before the flags: a caller without it learns nothing more.
  if (!has_capability_noaudit(tsk, kCapSysAdmin)) return -EPERM;
  if ((flags & (CLONE_NEWIPC | CLONE_SYSVSEM)) == (CLONE_NEWIPC | CLONE_SYSVSEM)) return -EINVAL;
  nsproxy* n = create_new_namespaces(flags, tsk, tsk->fs);
  if (IS_ERR(n)) return static_cast<int>(PTR_ERR(n));
  tsk->nsproxy = n;
  return 0;
}

int unshare_nsproxy_namespaces(unsigned long flags, nsproxy** new_nsp) {
  *new_nsp = nullptr;
  if (!(flags & CLONE_NS_MASK)) return 0;
  if (!capable(kCapSysAdmin)) return -EPERM;
  nsproxy* n = create_new_namespaces(flags, current, current->fs);
  if (IS_ERR(n)) return static_cast<int>(PTR_ERR(n));
  *new_nsp = n;
  return 0;
}

void switch_task_namespaces(task_struct* p, nsproxy* n) {
  task_lock(p);
  nsproxy* ns = p->nsproxy;
  p->nsproxy = n;
  task_unlock(p);
  if (ns) put_nsproxy(ns);
}

void exit_task_namespaces(task_struct* p) { switch_task_namespaces(p, nullptr); }

// No task has a descriptor table yet, so no descriptor names a name-space file.
__attribute__((weak)) ns_common* proc_ns_fget(int, filp** filep) {
  *filep = nullptr;
  return ERR_PTR<ns_common>(-EBADF);
}

long sys_setns(int fd, int nstype) {
  filp* f;
  ns_common* ns = proc_ns_fget(fd, &f);
  if (IS_ERR(ns)) return PTR_ERR(ns);
  if (nstype && ns->ops->type != nstype) return -EINVAL;
  nsproxy* n = create_new_namespaces(0, current, current->fs);
  if (IS_ERR(n)) return PTR_ERR(n);
  int err = ns->ops->install(n, ns);
  if (err) {
    free_nsproxy(n);
    return err;
  }
  switch_task_namespaces(current, n);
  return 0;
}

}  // namespace krevo
