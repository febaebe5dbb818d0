// Credentials: copied, edited and installed as a whole; a record is never changed once
// another task can see it, and is freed one RCU grace period after its last reference,
// so readers look at another task's credentials under the RCU read lock.
#include <krevo/cred.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/string.h>

namespace krevo {

namespace {

// Process-creation flags the credentials look at.
constexpr unsigned long kCloneThread = 0x00010000, kCloneNewUser = 0x10000000;

kmem_cache* cred_jar;

}  // namespace

// The credentials of the boot task and of every kernel thread.
cred init_cred = {
    .usage = {4},
    .uid = GLOBAL_ROOT_UID,
    .gid = GLOBAL_ROOT_GID,
    .suid = GLOBAL_ROOT_UID,
    .sgid = GLOBAL_ROOT_GID,
    .euid = GLOBAL_ROOT_UID,
    .egid = GLOBAL_ROOT_GID,
    .fsuid = GLOBAL_ROOT_UID,
    .fsgid = GLOBAL_ROOT_GID,
    .securebits = 0,
    .cap_inheritable = CAP_EMPTY_SET,
    .cap_permitted = CAP_FULL_SET,
    .cap_effective = CAP_FULL_SET,
    .cap_bset = CAP_FULL_SET,
    .cap_ambient = CAP_EMPTY_SET,
    .jit_keyring = KEY_REQKEY_DEFL_DEFAULT,
    .session_keyring = nullptr,
    .process_keyring = nullptr,
    .thread_keyring = nullptr,
    .request_key_auth = nullptr,
    .user = &root_user,
    .user_ns = &init_user_ns,
    .group_info = &init_groups,
    .rcu = {},
};

void cred_init() {
  cred_jar = kmem_cache_create("cred_jar", sizeof(cred), 0,
                               SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

const cred* current_cred() {
  const cred* c = rcu_dereference(current->cred);
  return c ? c : &init_cred;
}

const cred* __task_cred(const task_struct* t) {
  const cred* c = rcu_dereference(t->real_cred);
  return c ? c : &init_cred;
}

namespace {

void put_cred_rcu(rcu_head* rcu) {
  cred* c = container_of(rcu, cred, rcu);
  if (atomic_read(&c->usage) != 0)
    panic("CRED: put_cred_rcu() sees %p with usage %d\n", static_cast<void*>(c),
          atomic_read(&c->usage));
  if (c->group_info) put_group_info(c->group_info);
  free_uid(c->user);
  kmem_cache_free(cred_jar, c);
}

// A copy of old with one reference, holding its own references on the group list and
// the user record; null when memory is short.
cred* copy_cred(const cred* old) {
  cred* n = static_cast<cred*>(kmem_cache_alloc(cred_jar, GFP_KERNEL));
  if (!n) return nullptr;
  memcpy(n, old, sizeof(cred));
  atomic_set(&n->usage, 1);
  n->rcu = {};
  if (n->group_info) get_group_info(n->group_info);
  if (n->user) get_uid(n->user);
  return n;
}

}  // namespace

void __put_cred(cred* c) {
  BUG_ON(atomic_read(&c->usage) != 0);
  BUG_ON(c == current->cred || c == current->real_cred);
  call_rcu(&c->rcu, put_cred_rcu);
}

cred* prepare_creds() { return copy_cred(current_cred()); }

cred* prepare_exec_creds() {
  cred* n = prepare_creds();
  if (!n) return nullptr;
  // An executed program starts without thread and process keyrings (there are none).
  n->thread_keyring = nullptr;
  n->process_keyring = nullptr;
  return n;
}

int commit_creds(cred* n) {
  task_struct* task = current;
  const cred* old_ptr = task->real_cred;  // null: the initial set, not counted
  const cred* old = old_ptr ? old_ptr : &init_cred;
  BUG_ON(task->cred != task->real_cred);
  BUG_ON(atomic_read(&n->usage) < 1);

  get_cred(n);  // for the second task pointer
  bool user_changes = n->user != old->user || !old_ptr;
  if (user_changes) atomic_inc(&n->user->processes);
  rcu_assign_pointer(task->real_cred, static_cast<const cred*>(n));
  rcu_assign_pointer(task->cred, static_cast<const cred*>(n));
  if (user_changes && old_ptr) atomic_dec(&old->user->processes);
  if (old_ptr) {
    put_cred(old_ptr);
    put_cred(old_ptr);
  }
  return 0;
}

void abort_creds(cred* n) {
  BUG_ON(atomic_read(&n->usage) < 1);
  put_cred(n);
}

const cred* override_creds(const cred* n) {
  const cred* old = current->cred;
  rcu_assign_pointer(current->cred, get_cred(n));
  return old;
}

void revert_creds(const cred* old) {
  const cred* override = current->cred;
  rcu_assign_pointer(current->cred, old);
  put_cred(override);
}

const cred* get_task_cred(task_struct* task) {
  const cred* c;
  rcu_read_lock();
  for (;;) {
    c = __task_cred(task);
    BUG_ON(!c);
    // A count already at zero is a record on its way out: the task has a new one.
    int v = atomic_read(&c->usage);
    bool taken = false;
    while (v != 0) {
      int seen = atomic_cmpxchg(&const_cast<cred*>(c)->usage, v, v + 1);
      if (seen == v) {
        taken = true;
        break;
      }
      v = seen;
    }
    if (taken) break;
  }
  rcu_read_unlock();
  return c;
}

cred* prepare_kernel_cred(task_struct* daemon) {
  const cred* old = daemon ? get_task_cred(daemon) : get_cred(&init_cred);
  cred* n = copy_cred(old);
  put_cred(old);
  if (!n) return nullptr;
  n->session_keyring = nullptr;
  n->process_keyring = nullptr;
  n->thread_keyring = nullptr;
  n->request_key_auth = nullptr;
  n->jit_keyring = KEY_REQKEY_DEFL_THREAD_KEYRING;
  return n;
}

cred* cred_alloc_blank() {
  cred* n = static_cast<cred*>(kmem_cache_zalloc(cred_jar, GFP_KERNEL));
  if (!n) return nullptr;
  atomic_set(&n->usage, 1);
  return n;
}

int copy_creds(task_struct* p, unsigned long clone_flags) {
  const cred* parent = p->cred ? p->cred : &init_cred;
  if (!parent->thread_keyring && (clone_flags & kCloneThread)) {
    // A thread shares its creator's record.
    p->real_cred = get_cred(parent);
    get_cred(parent);
    p->cred = parent;
    atomic_inc(&parent->user->processes);
    return 0;
  }
  cred* n = prepare_creds();
  if (!n) return -ENOMEM;
  if (clone_flags & kCloneNewUser) {
    put_cred(n);
    return -EINVAL;
  }
  // A thread would get a new, empty thread keyring, a process loses its process keyring
  // (there are none).
  n->thread_keyring = nullptr;
  if (!(clone_flags & kCloneThread)) n->process_keyring = nullptr;
  atomic_inc(&n->user->processes);
  p->cred = p->real_cred = get_cred(n);  // the creation reference and this one: one each
  return 0;
}

void exit_creds(task_struct* tsk) {
  const cred* c = tsk->real_cred;
  tsk->real_cred = nullptr;
  if (c) put_cred(c);
  c = tsk->cred;
  tsk->cred = nullptr;
  if (c) put_cred(c);
}

int set_create_files_as(cred* n, kuid_t i_uid, kgid_t i_gid) {
  if (!uid_valid(i_uid) || !gid_valid(i_gid)) return -EINVAL;
  n->fsuid = i_uid;
  n->fsgid = i_gid;
  return 0;
}

int set_security_override(cred*, u32) { return 0; }

int set_security_override_from_ctx(cred*, const char*) { return -EOPNOTSUPP; }

}  // namespace krevo
