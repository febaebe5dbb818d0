// User namespaces: only the initial one exists; the user-count records charge the
// namespace objects each user makes, at every level up to the initial namespace.
#pragma once
#include <krevo/atomic.h>
#include <krevo/list.h>
#include <krevo/sysctl.h>
#include <krevo/types.h>
#include <krevo/uidgid.h>

namespace krevo {

struct ucounts;

// The counted kinds of namespace object.
enum ucount_type : int {
  UCOUNT_USER_NAMESPACES,
  UCOUNT_PID_NAMESPACES,
  UCOUNT_UTS_NAMESPACES,
  UCOUNT_IPC_NAMESPACES,
  UCOUNT_NET_NAMESPACES,
  UCOUNT_MNT_NAMESPACES,
  UCOUNT_CGROUP_NAMESPACES,
  UCOUNT_COUNTS,
};

struct user_namespace {
  user_namespace* parent;
  kuid_t owner;  // the creator
  kgid_t group;
  int ucount_max[UCOUNT_COUNTS];  // the limits of each kind
  ::krevo::ucounts* ucounts;      // what this namespace is charged as in its parent
  ctl_table_set set;              // its own sysctl tree (reached through /proc/sys/user)
  ctl_table_header* sysctls;      // its /proc/sys/user entries
};

extern user_namespace init_user_ns;

struct ucounts {
  hlist_node node;
  user_namespace* ns;
  kuid_t uid;
  int count;  // references, under ucounts_lock
  atomic_t ucount[UCOUNT_COUNTS];
};

// The (ns, uid) record with one more object of type charged at every level, or null
// when a limit is reached or memory is short.
ucounts* inc_ucount(user_namespace* ns, kuid_t uid, ucount_type type);
// Undoes inc_ucount.
void dec_ucount(ucounts* uc, ucount_type type);

// The namespace's limit entries under /proc/sys/user ("max_user_namespaces" ...): a
// copy of the table with each entry's data at the namespace's limit, registered in the
// namespace's own set (seen only by its processes); true when made.
bool setup_userns_sysctls(user_namespace* ns);
void retire_userns_sysctls(user_namespace* ns);
// The access a caller gets to a limit entry of mode: the owner bits for everybody with
// CAP_SYS_RESOURCE in the namespace, else only reading.
unsigned short userns_sysctl_permissions(const ctl_table* table);
int user_namespace_sysctl_init();

}  // namespace krevo
