// The credentials tests' board: the record and user caches made, the user hash and the
// user-count hash fresh, and the test task back on the initial credentials afterwards.
#pragma once
#include <functional>

#include "krevo_test.h"
#include "host_errno_off.h"
#include <krevo/capability.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/cred.h>
#include <krevo/rcupdate.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/user_namespace.h>

using krevo::EFAULT;
using krevo::EINVAL;
using krevo::ENOMEM;
using krevo::ENOSYS;
using krevo::EOPNOTSUPP;
using krevo::EPERM;
using krevo::ESRCH;

namespace cred_test {

// In kernel context: the start-up steps of the credentials code.
inline void bring_up_creds() {
  krevo::cred_init();
  (void)krevo::uid_cache_init();
  (void)krevo::user_namespace_sysctl_init();
}

// In kernel context: drops the test task's own credentials and runs the freeing.
inline void drop_own_creds() {
  krevo::exit_creds(current);
  krevo::rcu_barrier();
  krevo::retire_userns_sysctls(&krevo::init_user_ns);
}

// Installs a copy of the current credentials changed by edit; kernel context.
inline void commit_edited(const std::function<void(krevo::cred*)>& edit) {
  krevo::cred* n = krevo::prepare_creds();
  BUG_ON(!n);
  edit(n);
  BUG_ON(krevo::commit_creds(n) != 0);
}

// Replaces the record's user with the one of uid (moving the reference); kernel context.
inline void set_user(krevo::cred* n, krevo::kuid_t uid) {
  krevo::user_struct* u = krevo::alloc_uid(uid);
  BUG_ON(!u);
  krevo::free_uid(n->user);
  n->user = u;
}

}  // namespace cred_test

// A test whose body runs in kernel context on a board with the credentials code up.
#define CRED_TEST(suite, name)                                        \
  static void suite##_##name##_cred_body(krevo_test::KernelEnv& env); \
  KERNEL_TEST(suite, name) {                                          \
    cred_test::bring_up_creds();                                      \
    suite##_##name##_cred_body(env);                                  \
    cred_test::drop_own_creds();                                      \
  }                                                                   \
  static void suite##_##name##_cred_body([[maybe_unused]] krevo_test::KernelEnv& env)
