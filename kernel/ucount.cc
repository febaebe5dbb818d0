// User counts: the namespace objects each (namespace, user) pair holds, charged at every
// level up to the initial namespace against each level's limits, which /proc/sys/user
// shows.
#include <krevo/capability.h>
#include <krevo/cred.h>
#include <krevo/hash.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>
#include <krevo/user_namespace.h>

namespace krevo {

namespace {

constexpr unsigned UCOUNTS_HASHTABLE_BITS = 10;
hlist_head ucounts_hashtable[1u << UCOUNTS_HASHTABLE_BITS];
DEFINE_SPINLOCK(ucounts_lock);

constexpr int INT_MAX_ = 0x7FFFFFFF;

hlist_head* ucounts_hashentry(const user_namespace* ns, kuid_t uid) {
  u32 key = static_cast<u32>(reinterpret_cast<uintptr_t>(ns)) + uid;
  return &ucounts_hashtable[hash_32(key, UCOUNTS_HASHTABLE_BITS)];
}

// Under ucounts_lock.
ucounts* find_ucounts(const user_namespace* ns, kuid_t uid, hlist_head* head) {
  ucounts* uc;
  hlist_for_each_entry(uc, head, node) {
    if (uc->ns == ns && uid_eq(uc->uid, uid)) return uc;
  }
  return nullptr;
}

// The counted record of (ns, uid), made when absent; null when memory is short or its
// count is at the limit.
ucounts* get_ucounts(user_namespace* ns, kuid_t uid) {
  hlist_head* head = ucounts_hashentry(ns, uid);
  SpinLockIrq g(ucounts_lock);
  ucounts* uc = find_ucounts(ns, uid, head);
  if (!uc) {
    spin_unlock_irq(&ucounts_lock);
    auto* n = static_cast<ucounts*>(kzalloc(sizeof(ucounts), GFP_KERNEL));
    spin_lock_irq(&ucounts_lock);
    if (!n) return nullptr;
    n->ns = ns;
    n->uid = uid;
    uc = find_ucounts(ns, uid, head);
    if (uc) {
      kfree(n);
    } else {
      hlist_add_head(&n->node, head);
      uc = n;
    }
  }
  if (uc->count == INT_MAX_) return nullptr;
  uc->count++;
  return uc;
}

void put_ucounts(ucounts* uc) {
  bool last;
  {
    SpinLockIrqSave g(ucounts_lock);
    last = --uc->count == 0;
    if (last) hlist_del_init(&uc->node);
  }
  if (last) kfree(uc);
}

// Adds one to v unless it is at u or above; true when it did.
bool atomic_inc_below(atomic_t* v, int u) {
  int c = atomic_read(v);
  for (;;) {
    if (c >= u) return false;
    int old = atomic_cmpxchg(v, c, c + 1);
    if (old == c) return true;
    c = old;
  }
}

}  // namespace

ucounts* inc_ucount(user_namespace* ns, kuid_t uid, ucount_type type) {
  ucounts* uc = get_ucounts(ns, uid);
  if (!uc) return nullptr;
  ucounts* iter = uc;
  ucounts* bad = nullptr;
  for (; iter; iter = iter->ns->ucounts) {
    if (!atomic_inc_below(&iter->ucount[type], READ_ONCE(iter->ns->ucount_max[type]))) {
      bad = iter;
      break;
    }
  }
  if (!bad) return uc;
  for (iter = uc; iter != bad; iter = iter->ns->ucounts) atomic_dec(&iter->ucount[type]);
  put_ucounts(uc);
  return nullptr;
}

void dec_ucount(ucounts* uc, ucount_type type) {
  for (ucounts* iter = uc; iter; iter = iter->ns->ucounts) {
    int dec = atomic_dec_return(&iter->ucount[type]);
    if (dec < 0) {
      atomic_inc(&iter->ucount[type]);
      static bool warned;
      if (!warned) {
        warned = true;
        warn_slowpath_null("kernel/ucount.c", 218);
      }
    }
  }
  put_ucounts(uc);
}

namespace {

int int_max = INT_MAX_;
int zero = 0;

// The limit entries; each copy's data points at its namespace's limits.
const ctl_table user_table[] = {
    {"max_user_namespaces", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero,
     &int_max},
    {"max_pid_namespaces", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero,
     &int_max},
    {"max_uts_namespaces", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero,
     &int_max},
    {"max_ipc_namespaces", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero,
     &int_max},
    {"max_net_namespaces", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero,
     &int_max},
    {"max_mnt_namespaces", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero,
     &int_max},
    {"max_cgroup_namespaces", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero,
     &int_max},
    {},
};
static_assert(ARRAY_SIZE(user_table) == UCOUNT_COUNTS + 1);

// Each namespace's entries are in a set of its own: a process finds its namespace's set
// and sees no other.
ctl_table_set* set_lookup(ctl_table_root*) { return &current_user_ns()->set; }
int set_is_seen(ctl_table_set* set) { return &current_user_ns()->set == set; }
int set_permissions(ctl_table_header*, ctl_table* table) { return userns_sysctl_permissions(table); }

ctl_table_root set_root = {
    .default_set = {}, .lookup = set_lookup, .set_ownership = nullptr, .permissions = set_permissions};

// The "user" directory of /proc/sys, which the namespaces' entries are linked into.
ctl_table user_dir_table[] = {{}};

}  // namespace

bool setup_userns_sysctls(user_namespace* ns) {
  setup_sysctl_set(&ns->set, &set_root, set_is_seen);
  auto* tbl = static_cast<ctl_table*>(kmalloc(sizeof(user_table), GFP_KERNEL));
  if (tbl) {
    memcpy(tbl, user_table, sizeof(user_table));
    for (int i = 0; i < UCOUNT_COUNTS; i++) tbl[i].data = &ns->ucount_max[i];
    ns->sysctls = __register_sysctl_table(&ns->set, "user", tbl);
  }
  if (!tbl || !ns->sysctls) {
    kfree(tbl);
    retire_sysctl_set(&ns->set);
    return false;
  }
  return true;
}

void retire_userns_sysctls(user_namespace* ns) {
  ctl_table* tbl = ns->sysctls->ctl_table_arg;
  unregister_sysctl_table(ns->sysctls);
  retire_sysctl_set(&ns->set);
  kfree(tbl);
  ns->sysctls = nullptr;
}

unsigned short userns_sysctl_permissions(const ctl_table* table) {
  unsigned short mode;
  if (ns_capable(current_user_ns(), CAP_SYS_RESOURCE))
    mode = (table->mode & 0700) >> 6;  // the owner's bits, for everybody
  else
    mode = table->mode & 04;  // reading, for everybody
  return static_cast<unsigned short>((mode << 6) | (mode << 3) | mode);
}

int user_namespace_sysctl_init() {
  for (hlist_head& h : ucounts_hashtable) INIT_HLIST_HEAD(&h);
  BUG_ON(!register_sysctl("user", user_dir_table));
  BUG_ON(!setup_userns_sysctls(&init_user_ns));
  return 0;
}
subsys_initcall(user_namespace_sysctl_init);

}  // namespace krevo
