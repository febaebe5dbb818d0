// Credentials: prepare, commit, abort and override with their reference counts, the
// freeing one grace period after the last reference, get_task_cred against commits on
// the other CPU, process creation and exit, the user hash and the user counts.
#include <gtest/gtest.h>

#include <atomic>

#include "cred_env.h"
#include <krevo/slab.h>

namespace k = krevo;
using cred_test::commit_edited;
using cred_test::set_user;

namespace {

constexpr unsigned long kCloneThread = 0x00010000, kCloneNewUser = 0x10000000;

int usage(const k::cred* c) { return k::atomic_read(&c->usage); }

}  // namespace

CRED_TEST(Cred, InitialSet) {
  const k::cred* c = k::current_cred();
  EXPECT_EQ(c, &k::init_cred);
  EXPECT_EQ(c->cap_effective, k::CAP_FULL_SET);
  EXPECT_EQ(c->cap_permitted.cap[1], 0x3Fu);
  EXPECT_EQ(c->cap_bset, k::CAP_FULL_SET);
  EXPECT_TRUE(k::cap_isclear(c->cap_inheritable));
  EXPECT_TRUE(k::cap_isclear(c->cap_ambient));
  EXPECT_EQ(c->user, &k::root_user);
  EXPECT_EQ(c->group_info, &k::init_groups);
  EXPECT_EQ(k::find_user(0), &k::root_user);
  k::free_uid(&k::root_user);
}

CRED_TEST(Cred, PrepareCommitAbortOverride) {
  int groups_before = k::atomic_read(&k::init_groups.usage);
  int root_before = k::atomic_read(&k::root_user.__count);

  // An aborted copy gives back what it took.
  k::cred* n = k::prepare_creds();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(usage(n), 1);
  EXPECT_EQ(k::atomic_read(&k::init_groups.usage), groups_before + 1);
  EXPECT_EQ(k::atomic_read(&k::root_user.__count), root_before + 1);
  k::abort_creds(n);
  k::rcu_barrier();
  EXPECT_EQ(k::atomic_read(&k::init_groups.usage), groups_before);
  EXPECT_EQ(k::atomic_read(&k::root_user.__count), root_before);

  // A committed copy is both task pointers, one reference each.
  commit_edited([](k::cred* c) { c->euid = 7; });
  const k::cred* mine = current->cred;
  EXPECT_EQ(current->real_cred, mine);
  EXPECT_EQ(usage(mine), 2);
  EXPECT_EQ(k::current_euid(), 7u);

  // An override changes only the subjective set, and reverting drops its reference.
  k::cred* o = k::prepare_creds();
  o->fsuid = 99;
  const k::cred* saved = k::override_creds(o);
  EXPECT_EQ(saved, mine);
  EXPECT_EQ(k::current_fsuid(), 99u);
  EXPECT_EQ(k::__task_cred(current)->fsuid, 0u);
  EXPECT_EQ(usage(o), 2);
  k::revert_creds(saved);
  EXPECT_EQ(usage(o), 1);
  k::put_cred(o);

  // Another commit drops both references of the record it replaces.
  const k::cred* held = k::get_task_cred(current);
  EXPECT_EQ(held, mine);
  EXPECT_EQ(usage(mine), 3);
  commit_edited([](k::cred* c) { c->euid = 8; });
  EXPECT_EQ(usage(mine), 1);
  k::put_cred(held);
  k::rcu_barrier();
}

TEST(CredDeathTest, CommitWhileOverriddenStops) {
  krevo_test::set_death_test_style();
  EXPECT_DEATH(
      {
        krevo_test::KernelEnv env;
        env.exit_on_kernel_stop();
        env.run([] {
          cred_test::bring_up_creds();
          k::cred* o = k::prepare_creds();
          (void)k::override_creds(o);
          (void)k::commit_creds(k::prepare_creds());
        });
      },
      "");
}

// A record whose last reference goes is freed only after a grace period: until then it
// keeps its user record and its memory is not handed out again.
CRED_TEST(Cred, FreedAfterGracePeriod) {
  commit_edited([](k::cred* c) { set_user(c, 1000); });
  const k::cred* old = current->cred;
  k::user_struct* u = k::find_user(1000);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(k::atomic_read(&u->__count), 2);  // the record's and ours
  EXPECT_EQ(k::atomic_read(&u->processes), 1);

  commit_edited([](k::cred* c) { set_user(c, 0); });
  EXPECT_EQ(usage(old), 0);
  EXPECT_EQ(k::atomic_read(&u->processes), 0);
  // Not freed yet: the user reference is still there, and new records come elsewhere.
  EXPECT_EQ(k::atomic_read(&u->__count), 2);
  k::cred* fresh[16];
  for (k::cred*& f : fresh) {
    f = k::prepare_creds();
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f, old);
  }
  for (k::cred* f : fresh) k::abort_creds(f);
  k::rcu_barrier();
  EXPECT_EQ(k::atomic_read(&u->__count), 1);
  k::free_uid(u);
  EXPECT_EQ(k::find_user(1000), nullptr);
}

// Changing the real user moves one process count from the old user record to the new.
CRED_TEST(Cred, CommitMovesProcessCount) {
  commit_edited([](k::cred* c) { set_user(c, 500); });
  k::user_struct* a = k::find_user(500);
  commit_edited([](k::cred* c) { set_user(c, 501); });
  k::user_struct* b = k::find_user(501);
  EXPECT_EQ(k::atomic_read(&a->processes), 0);
  EXPECT_EQ(k::atomic_read(&b->processes), 1);
  commit_edited([](k::cred* c) { c->euid = 3; });  // same user: no move
  EXPECT_EQ(k::atomic_read(&b->processes), 1);
  k::free_uid(a);
  k::free_uid(b);
}

CRED_TEST(Cred, KernelCredsHaveNoKeyrings) {
  k::cred* kc = k::prepare_kernel_cred(nullptr);
  ASSERT_NE(kc, nullptr);
  EXPECT_EQ(usage(kc), 1);
  EXPECT_EQ(kc->jit_keyring, k::KEY_REQKEY_DEFL_THREAD_KEYRING);
  EXPECT_EQ(kc->thread_keyring, nullptr);
  EXPECT_EQ(kc->cap_effective, k::CAP_FULL_SET);
  k::put_cred(kc);
  k::cred* b = k::cred_alloc_blank();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(usage(b), 1);
  EXPECT_EQ(b->user, nullptr);
  k::put_cred(b);

  k::cred* n = k::prepare_creds();
  EXPECT_EQ(k::set_create_files_as(n, 5, 6), 0);
  EXPECT_EQ(n->fsuid, 5u);
  EXPECT_EQ(n->fsgid, 6u);
  EXPECT_EQ(k::set_create_files_as(n, k::INVALID_UID, 6), -EINVAL);
  EXPECT_EQ(k::set_create_files_as(n, 5, k::INVALID_GID), -EINVAL);
  EXPECT_EQ(k::set_security_override_from_ctx(n, "x"), -EOPNOTSUPP);
  k::abort_creds(n);
  k::rcu_barrier();
}

// A thread shares its creator's record; a process gets a copy; a new user namespace is
// refused; exit drops both references.
CRED_TEST(Cred, CopyAndExit) {
  commit_edited([](k::cred* c) { set_user(c, 42); });
  const k::cred* mine = current->cred;
  k::user_struct* u = k::find_user(42);
  // A child task starts as a copy of its creator's record.
  k::task_struct* thread =
      static_cast<k::task_struct*>(k::kzalloc(sizeof(k::task_struct), k::GFP_KERNEL));
  k::task_struct* proc =
      static_cast<k::task_struct*>(k::kzalloc(sizeof(k::task_struct), k::GFP_KERNEL));
  k::task_struct* refused =
      static_cast<k::task_struct*>(k::kzalloc(sizeof(k::task_struct), k::GFP_KERNEL));
  for (k::task_struct* t : {thread, proc, refused}) t->cred = t->real_cred = mine;

  ASSERT_EQ(k::copy_creds(thread, kCloneThread), 0);
  EXPECT_EQ(thread->cred, mine);
  EXPECT_EQ(thread->real_cred, mine);
  EXPECT_EQ(usage(mine), 4);
  EXPECT_EQ(k::atomic_read(&u->processes), 2);

  ASSERT_EQ(k::copy_creds(proc, 0), 0);
  EXPECT_NE(proc->cred, mine);
  EXPECT_EQ(proc->cred, proc->real_cred);
  EXPECT_EQ(usage(proc->cred), 2);
  EXPECT_EQ(proc->cred->user, u);
  EXPECT_EQ(k::atomic_read(&u->processes), 3);

  EXPECT_EQ(k::copy_creds(refused, kCloneNewUser), -EINVAL);
  EXPECT_EQ(refused->cred, mine);  // left as it was: nothing taken

  const k::cred* copy = proc->cred;
  k::exit_creds(thread);
  EXPECT_EQ(usage(mine), 2);
  EXPECT_EQ(thread->cred, nullptr);
  EXPECT_EQ(thread->real_cred, nullptr);
  k::exit_creds(proc);
  EXPECT_EQ(usage(copy), 0);
  k::rcu_barrier();
  // Process counts go when a task is released, not at exit_creds.
  k::atomic_sub(2, &u->processes);
  k::kfree(thread);
  k::kfree(proc);
  k::kfree(refused);
  k::free_uid(u);
}

// get_task_cred on CPU 1 while CPU 0 keeps replacing its credentials: every reference
// taken is to a live record with one of the ids committed.
TEST(Cred, GetTaskCredRacesCommit) {
  krevo_test::KernelEnv env;
  env.run([] { cred_test::bring_up_creds(); });
  static std::atomic<k::task_struct*> target{nullptr};
  static std::atomic<bool> done{false};
  static std::atomic<int> bad{0}, seen{0};
  target = nullptr;
  done = false;
  bad = 0;
  seen = 0;
  env.run_both(
      [] {
        target = current;
        // Until the reader on CPU 1 has taken plenty of references, and at least 2000
        // commits.
        for (int i = 0; i < 2000 || seen < 2000; i++) {
          commit_edited([i](k::cred* c) { c->euid = 1 + (i & 1); });
          if (i % 64 == 0) k::rcu_barrier();
        }
        done = true;
      },
      [] {
        while (!target) {}
        while (!done) {
          const k::cred* c = k::get_task_cred(target);
          if (k::atomic_read(&c->usage) < 1 || c->euid > 2) bad++;
          seen++;
          k::put_cred(c);
        }
      });
  EXPECT_EQ(bad, 0);
  EXPECT_GT(seen, 0);
  env.run([] { cred_test::drop_own_creds(); });
}

CRED_TEST(User, HashFindAllocFree) {
  // uids 1 and 128 share bucket 1 ((128 >> 7) + 128 = 129).
  k::user_struct* a = k::alloc_uid(1);
  k::user_struct* b = k::alloc_uid(128);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->uid, 1u);
  EXPECT_EQ(k::atomic_read(&a->__count), 1);
  EXPECT_EQ(k::alloc_uid(1), a);
  EXPECT_EQ(k::atomic_read(&a->__count), 2);
  EXPECT_EQ(k::find_user(128), b);
  EXPECT_EQ(k::atomic_read(&b->__count), 2);
  EXPECT_EQ(k::find_user(129), nullptr);
  k::free_uid(nullptr);
  k::free_uid(a);
  k::free_uid(a);
  EXPECT_EQ(k::find_user(1), nullptr);
  EXPECT_EQ(k::find_user(128), b);  // its bucket neighbour stays
  for (int i = 0; i < 3; i++) k::free_uid(b);
  EXPECT_EQ(k::find_user(128), nullptr);
}

// Both CPUs make and drop records of the same users at once: one record per user at a
// time, none left over.
TEST(User, AllocFreeOnBothCpus) {
  krevo_test::KernelEnv env;
  env.run([] { cred_test::bring_up_creds(); });
  static std::atomic<int> mismatches{0};
  mismatches = 0;
  auto worker = [] {
    for (int i = 0; i < 2000; i++) {
      k::kuid_t uid = 2000 + static_cast<k::kuid_t>(i % 5);
      k::user_struct* u = k::alloc_uid(uid);
      k::user_struct* again = k::find_user(uid);
      if (!u || again != u || u->uid != uid) mismatches++;
      k::free_uid(again);
      k::free_uid(u);
    }
  };
  env.run_both(worker, worker);
  EXPECT_EQ(mismatches, 0);
  env.run([] {
    for (k::kuid_t uid = 2000; uid < 2005; uid++) EXPECT_EQ(k::find_user(uid), nullptr);
    cred_test::drop_own_creds();
  });
}

CRED_TEST(Ucount, ChargesAgainstLimits) {
  k::user_namespace& ns = k::init_user_ns;
  for (int& m : ns.ucount_max) m = 2;
  k::ucounts* a = k::inc_ucount(&ns, 1000, k::UCOUNT_PID_NAMESPACES);
  k::ucounts* b = k::inc_ucount(&ns, 1000, k::UCOUNT_PID_NAMESPACES);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->count, 2);
  EXPECT_EQ(k::atomic_read(&a->ucount[k::UCOUNT_PID_NAMESPACES]), 2);
  EXPECT_EQ(k::inc_ucount(&ns, 1000, k::UCOUNT_PID_NAMESPACES), nullptr);  // at the limit
  EXPECT_EQ(a->count, 2);
  k::ucounts* other = k::inc_ucount(&ns, 1000, k::UCOUNT_NET_NAMESPACES);  // its own limit
  EXPECT_EQ(other, a);
  k::dec_ucount(other, k::UCOUNT_NET_NAMESPACES);
  k::dec_ucount(a, k::UCOUNT_PID_NAMESPACES);
  EXPECT_EQ(k::atomic_read(&a->ucount[k::UCOUNT_PID_NAMESPACES]), 1);
  k::dec_ucount(b, k::UCOUNT_PID_NAMESPACES);

  // A namespace below the initial one is charged at both levels.
  k::ucounts* parent_charge = k::inc_ucount(&ns, 7, k::UCOUNT_USER_NAMESPACES);
  ASSERT_NE(parent_charge, nullptr);
  k::user_namespace child{&ns, 7, 7, {1, 1, 1, 1, 1, 1, 1}, parent_charge, {}, nullptr};
  k::ucounts* c = k::inc_ucount(&child, 8, k::UCOUNT_USER_NAMESPACES);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(k::atomic_read(&parent_charge->ucount[k::UCOUNT_USER_NAMESPACES]), 2);
  ns.ucount_max[k::UCOUNT_USER_NAMESPACES] = 3;
  k::ucounts* c2 = k::inc_ucount(&child, 9, k::UCOUNT_USER_NAMESPACES);
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(k::atomic_read(&parent_charge->ucount[k::UCOUNT_USER_NAMESPACES]), 3);
  // Full at the top level: nothing stays charged below.
  EXPECT_EQ(k::inc_ucount(&child, 10, k::UCOUNT_USER_NAMESPACES), nullptr);
  EXPECT_EQ(k::atomic_read(&parent_charge->ucount[k::UCOUNT_USER_NAMESPACES]), 3);
  k::dec_ucount(c2, k::UCOUNT_USER_NAMESPACES);
  k::dec_ucount(c, k::UCOUNT_USER_NAMESPACES);
  k::dec_ucount(parent_charge, k::UCOUNT_USER_NAMESPACES);
  for (int& m : ns.ucount_max) m = 0;
}

CRED_TEST(Ucount, SysctlEntriesPointAtTheLimits) {
  ASSERT_NE(k::init_user_ns.sysctls, nullptr);
  k::ctl_table* t = k::init_user_ns.sysctls->ctl_table_arg;
  const char* names[] = {"max_user_namespaces",  "max_pid_namespaces", "max_uts_namespaces",
                         "max_ipc_namespaces",   "max_net_namespaces", "max_mnt_namespaces",
                         "max_cgroup_namespaces"};
  for (int i = 0; i < k::UCOUNT_COUNTS; i++) {
    EXPECT_STREQ(t[i].procname, names[i]);
    EXPECT_EQ(t[i].data, &k::init_user_ns.ucount_max[i]);
    EXPECT_EQ(t[i].mode, 0644);
    EXPECT_EQ(t[i].proc_handler, k::proc_dointvec_minmax);
    EXPECT_EQ(*static_cast<int*>(t[i].extra1), 0);
    EXPECT_EQ(*static_cast<int*>(t[i].extra2), 0x7FFFFFFF);
  }
  EXPECT_EQ(t[k::UCOUNT_COUNTS].procname, nullptr);
  EXPECT_EQ(k::userns_sysctl_permissions(&t[0]), 0666);
  commit_edited([](k::cred* c) { k::cap_lower(c->cap_effective, k::CAP_SYS_RESOURCE); });
  EXPECT_EQ(k::userns_sysctl_permissions(&t[0]), 0444);
}
