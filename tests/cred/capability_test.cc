// Capabilities: capget/capset through their user records, the capset rules, the tests'
// number limits, the file-capability attribute, and the common rules of id changes,
// prctl and scheduling.
#include <gtest/gtest.h>

#include <vector>

#include "host_errno_off.h"
#include "user_pages.h"
#include "cred_env.h"

namespace k = krevo;
using cred_test::commit_edited;
using krevo_test::Page;
using krevo_test::UserPages;

namespace {

constexpr k::kernel_cap_t caps(std::uint32_t w0, std::uint32_t w1 = 0) { return {{w0, w1}}; }

struct Header {
  std::uint32_t version;
  std::int32_t pid;
};
struct Data {
  std::uint32_t effective, permitted, inheritable;
};

class CapPages {
 public:
  static constexpr std::uint32_t kHeader = 0x10, kData = 0x40;
  explicit CapPages(krevo_test::KernelEnv& env) : up_(env, {Page::Mapped, Page::Hole}) {}
  void set_header(std::uint32_t version, std::int32_t pid) {
    Header h{version, pid};
    std::memcpy(up_.host(kHeader), &h, sizeof(h));
  }
  Header header() {
    Header h;
    std::memcpy(&h, up_.host(kHeader), sizeof(h));
    return h;
  }
  void set_data(std::vector<Data> d) { std::memcpy(up_.host(kData), d.data(), d.size() * sizeof(Data)); }
  Data data(unsigned i) {
    Data d;
    std::memcpy(&d, up_.host(kData + i * 12), sizeof(d));
    return d;
  }
  k::cap_user_header_t uheader() { return static_cast<k::cap_user_header_t>(up_.user(kHeader)); }
  k::cap_user_data_t udata() { return static_cast<k::cap_user_data_t>(up_.user(kData)); }
  void* hole() { return up_.user(UserPages::kPage + 0x10); }
  template <typename F>
  void run(F fn) {
    up_.run_with_user_limit([&] {
      cred_test::bring_up_creds();
      fn();
      cred_test::drop_own_creds();
    });
  }

 private:
  UserPages up_;
};

}  // namespace

TEST(Capget, VersionProbe) {
  krevo_test::KernelEnv env;
  CapPages p(env);
  long null_data = 1, with_data = 1, bad_header = 1;
  Header after_null{}, after_data{};
  p.run([&] {
    p.set_header(0x12345678, 0);
    null_data = k::sys_capget(p.uheader(), nullptr);
    after_null = p.header();
    p.set_header(0x12345678, 0);
    with_data = k::sys_capget(p.uheader(), p.udata());
    after_data = p.header();
    bad_header = k::sys_capget(static_cast<k::cap_user_header_t>(p.hole()), nullptr);
  });
  EXPECT_EQ(null_data, 0);
  EXPECT_EQ(after_null.version, 0x20080522u);
  EXPECT_EQ(with_data, -EINVAL);
  EXPECT_EQ(after_data.version, 0x20080522u);
  EXPECT_EQ(bad_header, -EFAULT);
}

TEST(Capget, RecordsByVersionAndPid) {
  krevo_test::KernelEnv env;
  CapPages p(env);
  std::vector<long> r;
  std::vector<Data> d;
  p.run([&] {
    commit_edited([](k::cred* c) {
      c->cap_permitted = caps(0xF0F0, 0x21);
      c->cap_effective = caps(0x00F0, 0x01);
      c->cap_inheritable = caps(0x0F00, 0x20);
    });
    p.set_data({{~0u, ~0u, ~0u}, {~0u, ~0u, ~0u}});
    p.set_header(0x20080522, 0);
    r.push_back(k::sys_capget(p.uheader(), p.udata()));
    d.push_back(p.data(0));
    d.push_back(p.data(1));
    p.set_data({{~0u, ~0u, ~0u}, {~0u, ~0u, ~0u}});
    p.set_header(0x19980330, current->pid);
    r.push_back(k::sys_capget(p.uheader(), p.udata()));
    d.push_back(p.data(0));
    d.push_back(p.data(1));
    p.set_header(0x20080522, -1);
    r.push_back(k::sys_capget(p.uheader(), p.udata()));
    p.set_header(0x20080522, 31999);
    r.push_back(k::sys_capget(p.uheader(), p.udata()));
    p.set_header(0x20071026, 0);
    r.push_back(k::sys_capget(p.uheader(), static_cast<k::cap_user_data_t>(p.hole())));
  });
  EXPECT_EQ(r, (std::vector<long>{0, 0, -EINVAL, -ESRCH, -EFAULT}));
  EXPECT_EQ(d[0].effective, 0x00F0u);
  EXPECT_EQ(d[0].permitted, 0xF0F0u);
  EXPECT_EQ(d[0].inheritable, 0x0F00u);
  EXPECT_EQ(d[1].effective, 0x01u);
  EXPECT_EQ(d[1].permitted, 0x21u);
  EXPECT_EQ(d[1].inheritable, 0x20u);
  EXPECT_EQ(d[2].permitted, 0xF0F0u);
  EXPECT_EQ(d[3].permitted, ~0u);  // a version-1 caller gets word 0 only
}

// The capset rules, each from a starting set: permitted never grows, inheritable stays
// within the old inheritable and permitted sets (beyond them only with CAP_SETPCAP) and
// within the bounding set, effective stays within permitted, the ambient set shrinks
// with them, and only the caller's own sets can change.
TEST(Capset, Rules) {
  struct Start {
    k::kernel_cap_t p, e, i, bset, ambient;
  };
  struct Case {
    const char* what;
    Start start;
    std::uint32_t version;
    int pid;  // -2: the caller's own
    std::vector<Data> data;
    long result;
    k::kernel_cap_t p, e, i, ambient;  // afterwards
  };
  const k::kernel_cap_t full = k::CAP_FULL_SET, none = k::CAP_EMPTY_SET;
  constexpr std::uint32_t kill = 1u << k::CAP_KILL, setpcap = 1u << k::CAP_SETPCAP, chown = 1u << k::CAP_CHOWN;
  const Start root{full, full, none, full, none};
  const Start plain{caps(kill | chown), caps(kill), caps(chown), full, caps(chown)};
  // clang-format off
  const Case cases[] = {
      {"lowering", root, 0x20080522, 0, {{kill, kill, 0}, {0, 0, 0}}, 0, caps(kill), caps(kill), none, none},
      {"own pid", root, 0x20080522, -2, {{kill, kill, 0}, {0, 0, 0}}, 0, caps(kill), caps(kill), none, none},
      {"other pid", root, 0x20080522, 12345, {{kill, kill, 0}, {0, 0, 0}}, -EPERM, full, full, none, none},
      {"word 1 masked", root, 0x20080522, 0, {{~0u, ~0u, 0}, {~0u, ~0u, 0}}, 0, full, full, none, none},
      {"version 1 clears word 1", root, 0x19980330, 0, {{~0u, ~0u, 0}}, 0, caps(~0u), caps(~0u), none, none},
      {"permitted grows", plain, 0x20080522, 0, {{kill, kill | 1u << 7, chown}, {0, 0, 0}}, -EPERM,
       plain.p, plain.e, plain.i, plain.ambient},
      {"effective beyond permitted", plain, 0x20080522, 0, {{kill | chown, kill, chown}, {0, 0, 0}}, -EPERM,
       plain.p, plain.e, plain.i, plain.ambient},
      {"inheritable beyond permitted", plain, 0x20080522, 0, {{kill, kill | chown, chown | 1u << 7}, {0, 0, 0}},
       -EPERM, plain.p, plain.e, plain.i, plain.ambient},
      {"inheritable from permitted", plain, 0x20080522, 0, {{kill, kill | chown, kill | chown}, {0, 0, 0}}, 0,
       plain.p, caps(kill), caps(kill | chown), caps(chown)},
      {"inheritable with CAP_SETPCAP", {caps(setpcap), caps(setpcap), none, full, none}, 0x20080522, 0,
       {{setpcap, setpcap, kill}, {0, 0, 0}}, 0, caps(setpcap), caps(setpcap), caps(kill), none},
      {"inheritable beyond bounding even with CAP_SETPCAP",
       {caps(setpcap), caps(setpcap), none, caps(setpcap), none}, 0x20080522, 0,
       {{setpcap, setpcap, kill}, {0, 0, 0}}, -EPERM, caps(setpcap), caps(setpcap), none, none},
      {"ambient follows permitted down", plain, 0x20080522, 0, {{kill, kill, chown}, {0, 0, 0}}, 0, caps(kill),
       caps(kill), caps(chown), none},
  };
  // clang-format on
  for (const Case& c : cases) {
    krevo_test::KernelEnv env;
    CapPages p(env);
    long r = 1;
    k::kernel_cap_t P{}, E{}, I{}, A{};
    p.run([&] {
      commit_edited([&](k::cred* n) {
        n->cap_permitted = c.start.p;
        n->cap_effective = c.start.e;
        n->cap_inheritable = c.start.i;
        n->cap_bset = c.start.bset;
        n->cap_ambient = c.start.ambient;
      });
      p.set_header(c.version, c.pid == -2 ? current->pid : c.pid);
      p.set_data(c.data);
      r = k::sys_capset(p.uheader(), p.udata());
      const k::cred* now = k::current_cred();
      P = now->cap_permitted;
      E = now->cap_effective;
      I = now->cap_inheritable;
      A = now->cap_ambient;
    });
    EXPECT_EQ(r, c.result) << c.what;
    EXPECT_EQ(P, c.p) << c.what;
    EXPECT_EQ(E, c.e) << c.what;
    EXPECT_EQ(I, c.i) << c.what;
    EXPECT_EQ(A, c.ambient) << c.what;
  }
}

TEST(Capset, FaultsAndUnknownVersion) {
  krevo_test::KernelEnv env;
  CapPages p(env);
  std::vector<long> r;
  Header h{};
  p.run([&] {
    p.set_header(0x20080522, 0);
    r.push_back(k::sys_capset(p.uheader(), static_cast<const k::__user_cap_data_struct*>(p.hole())));
    r.push_back(k::sys_capset(static_cast<k::cap_user_header_t>(p.hole()), p.udata()));
    p.set_header(1, 0);
    r.push_back(k::sys_capset(p.uheader(), p.udata()));
    h = p.header();
    r.push_back(k::current_cred() == &k::init_cred);
  });
  EXPECT_EQ(r, (std::vector<long>{-EFAULT, -EFAULT, -EINVAL, 1}));
  EXPECT_EQ(h.version, 0x20080522u);
}

// Capabilities are numbered 0 to 37: 37 is held, 38 and above never are.
CRED_TEST(Capable, NumberLimits) {
  EXPECT_TRUE(k::capable(k::CAP_LAST_CAP));
  EXPECT_TRUE(k::has_capability_noaudit(current, 37));
  EXPECT_FALSE(k::has_capability_noaudit(current, 38));
  EXPECT_FALSE(k::has_capability(current, 63));
  EXPECT_FALSE(k::has_capability(current, -1));
  EXPECT_EQ(k::cap_capable(k::current_cred(), &k::init_user_ns, 38, k::SECURITY_CAP_AUDIT), -EPERM);
  EXPECT_EQ(k::cap_task_prctl(k::PR_CAPBSET_READ, 37, 0, 0, 0), 1);
  EXPECT_EQ(k::cap_task_prctl(k::PR_CAPBSET_READ, 38, 0, 0, 0), -EINVAL);
  EXPECT_EQ(k::cap_task_prctl(k::PR_CAPBSET_DROP, 38, 0, 0, 0), -EINVAL);
}

TEST(CapableDeathTest, InvalidNumberStops) {
  krevo_test::set_death_test_style();
  EXPECT_DEATH(
      {
        krevo_test::KernelEnv env;
        env.exit_on_kernel_stop();
        env.run([] { (void)k::capable(38); });
      },
      "");
}

// The subjective tests mark privilege use; the objective ones do not.
CRED_TEST(Capable, MarksPrivilegeUse) {
  current->flags &= ~k::PF_SUPERPRIV;
  EXPECT_TRUE(k::has_capability(current, k::CAP_SYS_ADMIN));
  EXPECT_FALSE(current->flags & k::PF_SUPERPRIV);
  commit_edited([](k::cred* c) { k::cap_lower(c->cap_effective, k::CAP_SYS_ADMIN); });
  EXPECT_FALSE(k::capable(k::CAP_SYS_ADMIN));
  EXPECT_FALSE(current->flags & k::PF_SUPERPRIV);
  EXPECT_EQ(k::cap_vm_enough_memory(nullptr, 1), 0);
  EXPECT_TRUE(k::ns_capable(&k::init_user_ns, k::CAP_KILL));
  EXPECT_TRUE(current->flags & k::PF_SUPERPRIV);
  // The subjective set acts; the objective set is what others see.
  const k::cred* saved = k::override_creds(&k::init_cred);
  EXPECT_TRUE(k::capable(k::CAP_SYS_ADMIN));
  EXPECT_FALSE(k::has_capability(current, k::CAP_SYS_ADMIN));
  k::revert_creds(saved);
  current->flags &= ~k::PF_SUPERPRIV;
}

// A namespace's creator holds every capability in it.
CRED_TEST(Capable, NamespaceOwner) {
  commit_edited([](k::cred* c) {
    c->euid = 1000;
    c->cap_effective = k::CAP_EMPTY_SET;
  });
  k::user_namespace mine{&k::init_user_ns, 1000, 0, {}, nullptr, {}, nullptr};
  k::user_namespace theirs{&k::init_user_ns, 1001, 0, {}, nullptr, {}, nullptr};
  k::user_namespace nested{&mine, 5, 0, {}, nullptr, {}, nullptr};
  const k::cred* c = k::current_cred();
  EXPECT_EQ(k::cap_capable(c, &mine, k::CAP_SYS_ADMIN, k::SECURITY_CAP_AUDIT), 0);
  EXPECT_EQ(k::cap_capable(c, &nested, k::CAP_SYS_ADMIN, k::SECURITY_CAP_AUDIT), 0);
  EXPECT_EQ(k::cap_capable(c, &theirs, k::CAP_SYS_ADMIN, k::SECURITY_CAP_AUDIT), -EPERM);
  EXPECT_EQ(k::cap_capable(c, &k::init_user_ns, k::CAP_SYS_ADMIN, k::SECURITY_CAP_AUDIT), -EPERM);
}

TEST(FileCaps, AttributeDecode) {
  auto le = [](std::vector<std::uint32_t> words) {
    std::vector<std::uint8_t> b;
    for (std::uint32_t w : words)
      for (int i = 0; i < 4; i++) b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    return b;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> value;
    int result;
    std::uint32_t magic;
    k::kernel_cap_t permitted, inheritable;
  };
  // clang-format off
  const Case cases[] = {
      {"revision 1", le({0x01000001, 0x21, 0x40}), 0, 0x01000001, caps(0x21), caps(0x40)},
      {"revision 2", le({0x02000000, 0x3, 0x4, 0xFFFFFFFF, 0x41}), 0, 0x02000000, caps(0x3, 0x3F), caps(0x4, 0x1)},
      {"revision 2 of 16 bytes", le({0x02000000, 1, 2, 3}), -EINVAL, 0, {}, {}},
      {"revision 1 of 20 bytes", le({0x01000000, 1, 2, 3, 4}), -EINVAL, 0, {}, {}},
      {"revision 3", le({0x03000000, 1, 2, 3, 4}), -EINVAL, 0, {}, {}},
      {"shorter than the magic word", {0x00, 0x00, 0x02}, -EINVAL, 0, {}, {}},
  };
  // clang-format on
  krevo_test::KernelEnv env;
  for (const Case& c : cases) {
    krevo_test::kvector<std::uint8_t> value(c.value.begin(), c.value.end());
    int r = 1;
    k::cpu_vfs_cap_data out{};
    env.run([&] { r = k::cap_vfs_caps_decode(value.data(), static_cast<int>(value.size()), &out); });
    EXPECT_EQ(r, c.result) << c.what;
    if (r != 0) continue;
    EXPECT_EQ(out.magic_etc, c.magic) << c.what;
    EXPECT_EQ(out.permitted, c.permitted) << c.what;
    EXPECT_EQ(out.inheritable, c.inheritable) << c.what;
  }
}

CRED_TEST(FileCaps, BootOptionDisables) {
  EXPECT_EQ(k::file_caps_enabled, 1);
  EXPECT_EQ(k::file_caps_disable(nullptr), 1);
  EXPECT_EQ(k::file_caps_enabled, 0);
  k::file_caps_enabled = 1;
}

CRED_TEST(CommonCap, SecurityAttributes) {
  EXPECT_EQ(k::cap_inode_setxattr(nullptr, "security.capability", nullptr, 0, 0), 0);
  commit_edited([](k::cred* c) {
    k::cap_lower(c->cap_effective, k::CAP_SETFCAP);
    k::cap_lower(c->cap_effective, k::CAP_SYS_ADMIN);
  });
  EXPECT_EQ(k::cap_inode_setxattr(nullptr, "security.capability", nullptr, 0, 0), -EPERM);
  EXPECT_EQ(k::cap_inode_removexattr(nullptr, "security.selinux"), -EPERM);
  EXPECT_EQ(k::cap_inode_removexattr(nullptr, "user.comment"), 0);
  commit_edited([](k::cred* c) { k::cap_raise(c->cap_effective, k::CAP_SETFCAP); });
  EXPECT_EQ(k::cap_inode_removexattr(nullptr, "security.capability"), 0);
  EXPECT_EQ(k::cap_inode_removexattr(nullptr, "security.ima"), -EPERM);
}

// The id-change rules: dropping every root id clears the sets unless keep-caps is set;
// the file-system set follows fsuid 0.
CRED_TEST(CommonCap, FixSetuid) {
  const k::cred* old = k::current_cred();
  k::cred* n = k::prepare_creds();
  n->uid = n->euid = n->suid = 1000;
  n->cap_ambient = k::CAP_EMPTY_SET;
  EXPECT_EQ(k::cap_task_fix_setuid(n, old, k::LSM_SETID_RES), 0);
  EXPECT_TRUE(k::cap_isclear(n->cap_permitted));
  EXPECT_TRUE(k::cap_isclear(n->cap_effective));
  EXPECT_EQ(k::cap_task_fix_setuid(n, old, 3), -EINVAL);
  k::abort_creds(n);

  n = k::prepare_creds();
  n->euid = 1000;  // uid and suid stay 0: only effective goes
  EXPECT_EQ(k::cap_task_fix_setuid(n, old, k::LSM_SETID_RE), 0);
  EXPECT_EQ(n->cap_permitted, k::CAP_FULL_SET);
  EXPECT_TRUE(k::cap_isclear(n->cap_effective));
  k::abort_creds(n);

  n = k::prepare_creds();
  n->fsuid = 1000;
  EXPECT_EQ(k::cap_task_fix_setuid(n, old, k::LSM_SETID_FS), 0);
  EXPECT_EQ(n->cap_effective, k::cap_drop(k::CAP_FULL_SET, k::CAP_FS_SET));
  k::abort_creds(n);
  commit_edited([](k::cred* c) {
    c->fsuid = 1000;
    c->cap_effective = k::cap_drop(k::CAP_FULL_SET, k::CAP_FS_SET);
  });
  old = k::current_cred();
  n = k::prepare_creds();
  n->fsuid = 0;
  EXPECT_EQ(k::cap_task_fix_setuid(n, old, k::LSM_SETID_FS), 0);
  EXPECT_EQ(n->cap_effective, k::CAP_FULL_SET);
  k::abort_creds(n);

  // Keep-caps keeps permitted when the last root id goes.
  commit_edited([](k::cred* c) { c->securebits = k::SECBIT_KEEP_CAPS; });
  old = k::current_cred();
  n = k::prepare_creds();
  n->uid = n->euid = n->suid = 1000;
  EXPECT_EQ(k::cap_task_fix_setuid(n, old, k::LSM_SETID_ID), 0);
  EXPECT_EQ(n->cap_permitted, k::CAP_FULL_SET);
  EXPECT_TRUE(k::cap_isclear(n->cap_effective));
  k::abort_creds(n);
  k::rcu_barrier();
}

CRED_TEST(CommonCap, PrctlOptions) {
  EXPECT_EQ(k::cap_task_prctl(k::PR_GET_SECUREBITS, 0, 0, 0, 0), 0);
  EXPECT_EQ(k::cap_task_prctl(k::PR_SET_SECUREBITS, 0x100, 0, 0, 0), -EPERM);
  EXPECT_EQ(k::cap_task_prctl(k::PR_SET_SECUREBITS, k::SECBIT_KEEP_CAPS | k::SECBIT_KEEP_CAPS_LOCKED, 0, 0, 0), 0);
  EXPECT_EQ(k::cap_task_prctl(k::PR_GET_KEEPCAPS, 0, 0, 0, 0), 1);
  EXPECT_EQ(k::cap_task_prctl(k::PR_SET_KEEPCAPS, 0, 0, 0, 0), -EPERM);  // locked
  EXPECT_EQ(k::cap_task_prctl(k::PR_SET_SECUREBITS, k::SECBIT_KEEP_CAPS_LOCKED, 0, 0, 0), -EPERM);  // locked bit
  EXPECT_EQ(k::cap_task_prctl(k::PR_SET_SECUREBITS, k::SECBIT_KEEP_CAPS, 0, 0, 0), -EPERM);  // lock cleared
  EXPECT_EQ(k::cap_task_prctl(k::PR_SET_KEEPCAPS, 2, 0, 0, 0), -EINVAL);

  EXPECT_EQ(k::cap_task_prctl(k::PR_CAPBSET_DROP, k::CAP_SYS_BOOT, 0, 0, 0), 0);
  EXPECT_EQ(k::cap_task_prctl(k::PR_CAPBSET_READ, k::CAP_SYS_BOOT, 0, 0, 0), 0);

  EXPECT_EQ(k::cap_task_prctl(k::PR_CAP_AMBIENT, 5, 0, 0, 0), -EINVAL);
  EXPECT_EQ(k::cap_task_prctl(k::PR_CAP_AMBIENT, k::PR_CAP_AMBIENT_RAISE, k::CAP_KILL, 0, 0), -EPERM);
  commit_edited([](k::cred* c) { k::cap_raise(c->cap_inheritable, k::CAP_KILL); });
  EXPECT_EQ(k::cap_task_prctl(k::PR_CAP_AMBIENT, k::PR_CAP_AMBIENT_RAISE, k::CAP_KILL, 0, 0), 0);
  EXPECT_EQ(k::cap_task_prctl(k::PR_CAP_AMBIENT, k::PR_CAP_AMBIENT_IS_SET, k::CAP_KILL, 0, 0), 1);
  EXPECT_EQ(k::cap_task_prctl(k::PR_CAP_AMBIENT, k::PR_CAP_AMBIENT_IS_SET, 38, 0, 0), -EINVAL);
  EXPECT_EQ(k::cap_task_prctl(k::PR_CAP_AMBIENT, k::PR_CAP_AMBIENT_LOWER, k::CAP_KILL, 1, 0), -EINVAL);
  EXPECT_EQ(k::cap_task_prctl(k::PR_CAP_AMBIENT, k::PR_CAP_AMBIENT_CLEAR_ALL, 1, 0, 0), -EINVAL);
  EXPECT_EQ(k::cap_task_prctl(k::PR_CAP_AMBIENT, k::PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0), 0);
  EXPECT_EQ(k::cap_task_prctl(k::PR_CAP_AMBIENT, k::PR_CAP_AMBIENT_IS_SET, k::CAP_KILL, 0, 0), 0);
  EXPECT_EQ(k::cap_task_prctl(12345, 0, 0, 0, 0), -ENOSYS);

  commit_edited([](k::cred* c) { k::cap_lower(c->cap_effective, k::CAP_SETPCAP); });
  EXPECT_EQ(k::cap_task_prctl(k::PR_CAPBSET_DROP, k::CAP_KILL, 0, 0, 0), -EPERM);
}

// Another task's scheduling may change when its permitted set is within the caller's,
// or with CAP_SYS_NICE.
CRED_TEST(CommonCap, SafeNice) {
  k::task_struct* other = static_cast<k::task_struct*>(k::kzalloc(sizeof(k::task_struct), k::GFP_KERNEL));
  other->real_cred = other->cred = &k::init_cred;
  EXPECT_EQ(k::cap_task_setscheduler(other), 0);
  commit_edited([](k::cred* c) { k::cap_lower(c->cap_permitted, k::CAP_KILL); });
  EXPECT_EQ(k::cap_task_setnice(other, 0), 0);  // still CAP_SYS_NICE
  commit_edited([](k::cred* c) { k::cap_lower(c->cap_effective, k::CAP_SYS_NICE); });
  EXPECT_EQ(k::cap_task_setioprio(other, 0), -EPERM);
  EXPECT_EQ(k::cap_settime(nullptr, nullptr), 0);
  EXPECT_EQ(k::cap_ptrace_access_check(other, 0), 0);  // CAP_SYS_PTRACE
  commit_edited([](k::cred* c) { k::cap_lower(c->cap_effective, k::CAP_SYS_PTRACE); });
  EXPECT_EQ(k::cap_ptrace_access_check(other, 0), -EPERM);
  EXPECT_EQ(k::cap_ptrace_traceme(other), 0);  // the parent's permitted set holds ours
  k::kfree(other);
}
