// Credentials: the record a task acts with (`cred`) and the one other tasks see
// (`real_cred`), replaced as a whole (prepare a copy, edit it, commit or abort it) and
// freed one RCU grace period after its last reference; the per-user accounting records
// and the supplementary group lists.
#pragma once
#include <krevo/atomic.h>
#include <krevo/capability.h>
#include <krevo/list.h>
#include <krevo/rcupdate.h>
#include <krevo/types.h>
#include <krevo/uidgid.h>
#include <krevo/user_namespace.h>

namespace krevo {

struct task_struct;
struct key;
struct inode;

// The per-user accounting record, one per user id that has references, in a 128-bucket
// hash.
struct user_struct {
  atomic_t __count;     // references
  atomic_t processes;   // tasks whose real user this is
  atomic_t sigpending;  // queued signals
  atomic_t inotify_watches;
  atomic_t inotify_devs;
  atomic_t fanotify_listeners;
  atomic_t epoll_watches;
  unsigned long locked_shm;  // pages of locked shared memory
  unsigned long unix_inflight;
  atomic_t pipe_bufs;
  key* uid_keyring;
  key* session_keyring;
  hlist_node uidhash_node;
  kuid_t uid;
};

extern user_struct root_user;

// A counted record for uid, made when there is none; null when memory is short.
user_struct* alloc_uid(kuid_t uid);
// A counted record for uid, or null.
user_struct* find_user(kuid_t uid);
// Drops a reference (null is ignored); the last one unhashes and frees the record.
void free_uid(user_struct* up);
inline user_struct* get_uid(user_struct* u) {
  atomic_inc(&u->__count);
  return u;
}
// Puts root_user in the hash (start-up, and a fresh board's tests).
int uid_cache_init();

// The supplementary groups, sorted ascending (unsigned order).
struct group_info {
  atomic_t usage;
  int ngroups;
  kgid_t gid[];
};
// The most groups a list holds.
constexpr int GROUPS_MAX = 65536;

extern group_info init_groups;

// A list of n groups with one reference, from the general allocator or, when that fails,
// the virtual-area allocator; null when both fail.
group_info* groups_alloc(int n);
void groups_free(group_info* gi);
inline group_info* get_group_info(group_info* gi) {
  atomic_inc(&gi->usage);
  return gi;
}
inline void put_group_info(group_info* gi) {
  if (atomic_dec_and_test(&gi->usage)) groups_free(gi);
}
// Sorts the list ascending (a shell sort with the gaps 1, 4, 13, 40, ...).
void groups_sort(group_info* gi);
// Sorts gi and makes it new_cred's group list (taking a reference).
void set_groups(struct cred* new_cred, group_info* gi);
// The same for the current task through prepare and commit: 0 or -ENOMEM.
[[nodiscard]] int set_current_groups(group_info* gi);
// Binary search of a sorted list (null holds nothing).
bool groups_search(const group_info* gi, kgid_t gid);
// True when gid is the current task's fsgid (egid) or one of its groups.
bool in_group_p(kgid_t gid);
bool in_egroup_p(kgid_t gid);
// True when the current task may set its group list (CAP_SETGID in the initial
// namespace; privilege use is marked).
bool may_setgroups();

long sys_getgroups(int gidsetsize, kgid_t __user* grouplist);
long sys_setgroups(int gidsetsize, const kgid_t __user* grouplist);

struct cred {
  atomic_t usage;
  kuid_t uid;    // real user id
  kgid_t gid;    // real group id
  kuid_t suid;   // saved user id
  kgid_t sgid;   // saved group id
  kuid_t euid;   // effective user id
  kgid_t egid;   // effective group id
  kuid_t fsuid;  // user id for file-system access
  kgid_t fsgid;  // group id for file-system access
  unsigned securebits;
  kernel_cap_t cap_inheritable;
  kernel_cap_t cap_permitted;
  kernel_cap_t cap_effective;
  kernel_cap_t cap_bset;
  kernel_cap_t cap_ambient;
  unsigned char jit_keyring;  // default destination keyring of key requests
  // Key rings (none exist in this build: always null).
  key* session_keyring;
  key* process_keyring;
  key* thread_keyring;
  key* request_key_auth;
  user_struct* user;  // the real user's accounting record
  user_namespace* user_ns;
  struct group_info* group_info;
  rcu_head rcu;
};

// Default destination keyrings of key requests (cred::jit_keyring).
constexpr unsigned char KEY_REQKEY_DEFL_DEFAULT = 0, KEY_REQKEY_DEFL_THREAD_KEYRING = 1;

extern cred init_cred;

// Makes the record cache (start-up).
void cred_init();

// The running task's credentials (the subjective set); a task without a record of its
// own has the initial set.
const cred* current_cred();
// A task's credentials as others see them (the objective set); read another task's
// under the RCU read lock.
const cred* __task_cred(const task_struct* t);
inline user_namespace* current_user_ns() { return current_cred()->user_ns; }
inline kuid_t current_uid() { return current_cred()->uid; }
inline kgid_t current_gid() { return current_cred()->gid; }
inline kuid_t current_euid() { return current_cred()->euid; }
inline kgid_t current_egid() { return current_cred()->egid; }
inline kuid_t current_fsuid() { return current_cred()->fsuid; }
inline kgid_t current_fsgid() { return current_cred()->fsgid; }
inline user_struct* current_user() { return current_cred()->user; }

inline const cred* get_cred(const cred* c) {
  atomic_inc(&const_cast<cred*>(c)->usage);
  return c;
}
// Reached when a put drops the count to zero: frees the record after a grace period.
void __put_cred(cred* c);
inline void put_cred(const cred* c) {
  cred* m = const_cast<cred*>(c);
  if (atomic_dec_and_test(&m->usage)) __put_cred(m);
}

// A private copy of the current task's subjective credentials (usage 1), or null.
cred* prepare_creds();
// The same without the thread and process keyrings, for an executed program.
cred* prepare_exec_creds();
// Installs new_cred as both credentials of the current task, consuming the caller's
// reference; 0.
int commit_creds(cred* new_cred);
// Drops a prepared record that is not installed.
void abort_creds(cred* new_cred);
// Makes new_cred the current task's subjective credentials; the previous ones, to be
// put back with revert_creds.
const cred* override_creds(const cred* new_cred);
void revert_creds(const cred* old);
// A counted reference to a task's objective credentials.
const cred* get_task_cred(task_struct* task);
// Credentials for a kernel service: a copy of daemon's (the initial set when null) with
// no key rings and requests going to the thread keyring; null when memory is short.
cred* prepare_kernel_cred(task_struct* daemon);
// A zeroed record with usage 1, or null.
cred* cred_alloc_blank();
// Gives a new task its credentials (sharing the parent's for a thread); 0, -ENOMEM, or
// -EINVAL for a new user namespace.
[[nodiscard]] int copy_creds(task_struct* p, unsigned long clone_flags);
// Drops both credential references of a dying task.
void exit_creds(task_struct* tsk);
// Files created with new_cred get the inode's owner and group: 0 or -EINVAL when either
// is invalid.
[[nodiscard]] int set_create_files_as(cred* new_cred, kuid_t i_uid, kgid_t i_gid);
int set_security_override(cred* new_cred, u32 secid);
int set_security_override_from_ctx(cred* new_cred, const char* secctx);

}  // namespace krevo
