// The name-space proxy: the record of a task's name spaces, shared or copied at fork,
// unshare and setns. Only the mount and control-group entries can name instances other
// than the initial ones; those are counted references.
#pragma once
#include <krevo/atomic.h>
#include <krevo/types.h>

namespace krevo {

struct task_struct;
struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct pid_namespace;
struct net;
struct cgroup_namespace;
struct filp;
struct user_namespace;

struct nsproxy {
  atomic_t count;
  uts_namespace* uts_ns;
  ipc_namespace* ipc_ns;
  mnt_namespace* mnt_ns;
  pid_namespace* pid_ns_for_children;
  ::krevo::net* net_ns;
  cgroup_namespace* cgroup_ns;
};
extern nsproxy init_nsproxy;

// The kinds of name-space file: "mnt" and "cgroup".
struct ns_common;
struct proc_ns_operations {
  const char* name;
  int type;  // the kind's CLONE_NEW* flag
  ns_common* (*get)(task_struct* task);
  void (*put)(ns_common* ns);
  int (*install)(nsproxy* nsp, ns_common* ns);
  user_namespace* (*owner)(ns_common* ns);
};
// A name space as its files know it.
struct ns_common {
  const proc_ns_operations* ops;
  unsigned inum;
};

constexpr unsigned long CLONE_NS_MASK = 0x6E020000;  // NEWNS, NEWUTS, NEWIPC, NEWPID, NEWNET, NEWCGROUP

// At fork: shares the parent's proxy, or makes a new one for the CLONE_NEW* flags.
[[nodiscard]] int copy_namespaces(unsigned long flags, task_struct* tsk);
// For unshare: a new proxy in *new_nsp when a CLONE_NEW* flag is given (else none, 0).
[[nodiscard]] int unshare_nsproxy_namespaces(unsigned long flags, nsproxy** new_nsp);
// Replaces the task's proxy (none at exit), dropping the old one.
void switch_task_namespaces(task_struct* p, nsproxy* n);
void exit_task_namespaces(task_struct* p);
void free_nsproxy(nsproxy* ns);
inline void get_nsproxy(nsproxy* ns) { atomic_inc(&ns->count); }
inline void put_nsproxy(nsproxy* ns) {
  if (atomic_dec_and_test(&ns->count)) free_nsproxy(ns);
}
void nsproxy_cache_init();

// The name space a file of /proc/<pid>/ns names, or an error pointer (-EINVAL for any
// other file).
ns_common* proc_ns_fget(int fd, filp** filep);

}  // namespace krevo
