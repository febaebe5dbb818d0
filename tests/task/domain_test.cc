// Execution domains and name spaces: the personality call, /proc/execdomains, and the
// refusal order of name-space flags at fork and unshare.
#include <gtest/gtest.h>

#include <string>

#include "task_support.h"
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/nsproxy.h>
#include <krevo/personality.h>
#include <krevo/proc_fs.h>
#include <krevo/slab.h>
#include <krevo/syscalls.h>
#include "asm/uaccess.h"

namespace {

using namespace task_test;
using namespace krevo;

class Domain : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env{virtual_board()};
};

TEST_F(Domain, PersonalityQueriesAndSets) {
  env.run([] {
    current->personality = 0;
    EXPECT_EQ(sys_personality(8), 0);
    EXPECT_EQ(sys_personality(0xFFFFFFFFu), 8);
    EXPECT_EQ(sys_personality(0xFFFFFFFFu), 8);
    EXPECT_EQ(sys_personality(0), 8);
    EXPECT_EQ(current->personality, 0u);
  });
}

TEST_F(Domain, ExecDomainsIsOneLine) {
  env.run([] {
    if (!proc_lookup_entry("execdomains", nullptr)) ASSERT_EQ(proc_execdomains_init(), 0);
    proc_dir_entry* e = proc_lookup_entry("execdomains", nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mode, S_IFREG | 0444u);
    auto* f = static_cast<filp*>(kzalloc(sizeof(filp), GFP_KERNEL));
    ASSERT_EQ(e->fops->open(nullptr, f), 0);
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    char* buf = static_cast<char*>(krevo_test::arena_alloc(128));
    long n = e->fops->read(f, buf, 128, &f->position);
    set_fs(old);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "0-0\tKrevo           \t[kernel]\n");
    (void)e->fops->release(nullptr, f);
    kfree(f);
  });
}

// Refused name spaces: no privilege is EPERM before any flag is looked at; with it, the
// kinds this kernel cannot make are EINVAL, and new mount and control-group name spaces
// are made.
TEST_F(Domain, NameSpaceFlagsAreRefusedPermissionFirst) {
  env.run([] {
    krevo_test::bring_up_tasks();
    static cred unprivileged;
    unprivileged = init_cred;
    unprivileged.cap_effective = CAP_EMPTY_SET;
    task_struct* me = current;
    const cred* saved_real = me->real_cred;
    const cred* saved = me->cred;
    struct Row {
      unsigned long flags;
      int privileged, unprivileged;
    };
    const Row rows[] = {
        {CLONE_NEWUTS, -EINVAL, -EPERM}, {CLONE_NEWIPC, -EINVAL, -EPERM},
        {CLONE_NEWPID, -EINVAL, -EPERM}, {CLONE_NEWNET, -EINVAL, -EPERM},
        {CLONE_NEWNS, 0, -EPERM},        {CLONE_NEWCGROUP, 0, -EPERM},
        {CLONE_NEWIPC | CLONE_SYSVSEM, -EINVAL, -EPERM}, {0, 0, 0},
    };
    for (const Row& r : rows) {
      for (bool priv : {true, false}) {
        me->real_cred = me->cred = priv ? nullptr : &unprivileged;
        me->nsproxy = &init_nsproxy;
        int err = copy_namespaces(r.flags, me);
        EXPECT_EQ(err, priv ? r.privileged : r.unprivileged) << std::hex << r.flags << " " << priv;
        if (!err && me->nsproxy != &init_nsproxy) {
          EXPECT_EQ(atomic_read(&me->nsproxy->count), 1);
          EXPECT_EQ(me->nsproxy->pid_ns_for_children, &init_pid_ns);
          switch_task_namespaces(me, &init_nsproxy);
        }
        nsproxy* n = nullptr;
        if (r.flags != (CLONE_NEWIPC | CLONE_SYSVSEM)) {
          err = unshare_nsproxy_namespaces(r.flags, &n);
          EXPECT_EQ(err, priv ? r.privileged : r.unprivileged) << "unshare " << std::hex << r.flags;
          if (n) free_nsproxy(n);
        }
      }
    }
    atomic_set(&init_nsproxy.count, 1);
    me->nsproxy = nullptr;
    me->real_cred = saved_real;
    me->cred = saved;
    EXPECT_EQ(sys_setns(3, 0), -EBADF);  // no descriptor names a name-space file yet
  });
}

}  // namespace
