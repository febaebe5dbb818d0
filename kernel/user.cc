// Per-user accounting records: one per user id that has references, in a 128-bucket
// hash under uidhash_lock (taken with interrupts off: free_uid runs from contexts that
// have them off).
#include <krevo/cred.h>
#include <krevo/init.h>
#include <krevo/lock_guard.h>
#include <krevo/lockref.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>

namespace krevo {

int overflowuid = 65534, overflowgid = 65534;

user_namespace init_user_ns = {
    .parent = nullptr,
    .owner = GLOBAL_ROOT_UID,
    .group = GLOBAL_ROOT_GID,
    .ucount_max = {},
    .ucounts = nullptr,
    .set = {},
    .sysctls = nullptr,
};

user_struct root_user = {
    .__count = {1},
    .processes = {1},
    .sigpending = {0},
    .inotify_watches = {0},
    .inotify_devs = {0},
    .fanotify_listeners = {0},
    .epoll_watches = {0},
    .locked_shm = 0,
    .unix_inflight = 0,
    .pipe_bufs = {0},
    .uid_keyring = nullptr,
    .session_keyring = nullptr,
    .uidhash_node = {},
    .uid = GLOBAL_ROOT_UID,
};

namespace {

constexpr unsigned UIDHASH_BITS = 7, UIDHASH_SZ = 1u << UIDHASH_BITS, UIDHASH_MASK = UIDHASH_SZ - 1;

hlist_head uidhash_table[UIDHASH_SZ];
DEFINE_SPINLOCK(uidhash_lock);
kmem_cache* uid_cachep;

constexpr unsigned uidhashentry(kuid_t uid) { return ((uid >> UIDHASH_BITS) + uid) & UIDHASH_MASK; }
static_assert(uidhashentry(0) == 0 && uidhashentry(128) == 1 && uidhashentry(127) == 127 &&
              uidhashentry(0xFFFFFFFFu) == ((0x1FFFFFFu + 0xFFFFFFFFu) & 127));

// The record of uid in its bucket, with a reference taken; under uidhash_lock.
user_struct* uid_hash_find(kuid_t uid) {
  user_struct* user;
  hlist_for_each_entry(user, &uidhash_table[uidhashentry(uid)], uidhash_node) {
    if (uid_eq(user->uid, uid)) return get_uid(user);
  }
  return nullptr;
}

void uid_hash_insert(user_struct* up) {
  hlist_add_head(&up->uidhash_node, &uidhash_table[uidhashentry(up->uid)]);
}

}  // namespace

user_struct* find_user(kuid_t uid) {
  SpinLockIrqSave g(uidhash_lock);
  return uid_hash_find(uid);
}

void free_uid(user_struct* up) {
  if (!up) return;
  unsigned long flags;
  local_irq_save(flags);
  if (atomic_dec_and_lock(&up->__count, &uidhash_lock)) {
    hlist_del_init(&up->uidhash_node);
    spin_unlock(&uidhash_lock);
    // The user and session keyrings would be dropped here (there are none).
    kmem_cache_free(uid_cachep, up);
  }
  local_irq_restore(flags);
}

user_struct* alloc_uid(kuid_t uid) {
  {
    SpinLockIrqSave g(uidhash_lock);
    if (user_struct* up = uid_hash_find(uid)) return up;
  }
  user_struct* n = static_cast<user_struct*>(kmem_cache_zalloc(uid_cachep, GFP_KERNEL));
  if (!n) return nullptr;
  n->uid = uid;
  atomic_set(&n->__count, 1);
  SpinLockIrqSave g(uidhash_lock);
  if (user_struct* up = uid_hash_find(uid)) {
    // Another task made the record meanwhile.
    kmem_cache_free(uid_cachep, n);
    return up;
  }
  uid_hash_insert(n);
  return n;
}

int uid_cache_init() {
  uid_cachep = kmem_cache_create("uid_cache", sizeof(user_struct), 0,
                                 SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  for (hlist_head& h : uidhash_table) INIT_HLIST_HEAD(&h);
  SpinLockIrqSave g(uidhash_lock);
  uid_hash_insert(&root_user);
  return 0;
}
subsys_initcall(uid_cache_init);

}  // namespace krevo
