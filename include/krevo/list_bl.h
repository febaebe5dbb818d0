// Bit-locked hash chains: a chain head of one word whose bit 0 is a spin lock and whose
// other bits are the first node's address, so a hash table costs one word a bucket.
// Writers hold the head's bit lock; readers under rcu_read_lock walk the chain without
// it, following links that writers publish with release order.
#pragma once
#include <krevo/bitops.h>
#include <krevo/compiler.h>
#include <krevo/spinlock.h>
#include <krevo/types.h>

namespace krevo {

struct hlist_bl_node {
  hlist_bl_node* next;
  hlist_bl_node** pprev;  // null: on no chain
};
struct hlist_bl_head {
  hlist_bl_node* first;  // bit 0: the chain's lock
};
static_assert(sizeof(hlist_bl_node) == 8 && sizeof(hlist_bl_head) == 4);

constexpr uintptr_t LIST_BL_LOCKMASK = 1;

inline void INIT_HLIST_BL_HEAD(hlist_bl_head* h) { h->first = nullptr; }
inline void INIT_HLIST_BL_NODE(hlist_bl_node* n) {
  n->next = nullptr;
  n->pprev = nullptr;
}
inline bool hlist_bl_unhashed(const hlist_bl_node* n) { return !READ_ONCE(n->pprev); }

inline hlist_bl_node* hlist_bl_first(const hlist_bl_head* h) {
  return reinterpret_cast<hlist_bl_node*>(reinterpret_cast<uintptr_t>(READ_ONCE(h->first)) & ~LIST_BL_LOCKMASK);
}
inline hlist_bl_node* hlist_bl_first_rcu(const hlist_bl_head* h) {
  return reinterpret_cast<hlist_bl_node*>(reinterpret_cast<uintptr_t>(__atomic_load_n(&h->first, __ATOMIC_ACQUIRE)) &
                                          ~LIST_BL_LOCKMASK);
}
inline bool hlist_bl_empty(const hlist_bl_head* h) { return !hlist_bl_first(h); }

// Stores a new first node, keeping the lock bit (the caller holds the lock), with release
// order so that readers see the node's own links first.
inline void hlist_bl_set_first_rcu(hlist_bl_head* h, hlist_bl_node* n) {
  uintptr_t lock = reinterpret_cast<uintptr_t>(h->first) & LIST_BL_LOCKMASK;
  __atomic_store_n(&h->first, reinterpret_cast<hlist_bl_node*>(reinterpret_cast<uintptr_t>(n) | lock),
                   __ATOMIC_RELEASE);
}

inline void hlist_bl_lock(hlist_bl_head* h) {
  auto* word = reinterpret_cast<volatile unsigned long*>(&h->first);
  while (test_and_set_bit_lock(0, word))
    while (test_bit(0, word)) cpu_relax();
}
inline void hlist_bl_unlock(hlist_bl_head* h) {
  clear_bit_unlock(0, reinterpret_cast<volatile unsigned long*>(&h->first));
}
inline bool hlist_bl_is_locked(const hlist_bl_head* h) {
  return reinterpret_cast<uintptr_t>(READ_ONCE(h->first)) & LIST_BL_LOCKMASK;
}

// Adds n at the head (lock held); a reader may find it as soon as the head is stored.
inline void hlist_bl_add_head_rcu(hlist_bl_node* n, hlist_bl_head* h) {
  hlist_bl_node* first = hlist_bl_first(h);
  n->next = first;
  if (first) first->pprev = &n->next;
  n->pprev = &h->first;
  hlist_bl_set_first_rcu(h, n);
}
inline void hlist_bl_add_head(hlist_bl_node* n, hlist_bl_head* h) { hlist_bl_add_head_rcu(n, h); }

// Unlinks n (lock held). The node keeps its forward link for readers still on it.
inline void __hlist_bl_del(hlist_bl_node* n) {
  hlist_bl_node* next = n->next;
  hlist_bl_node** pprev = n->pprev;
  // The link before n may be the head word, whose lock bit stays as it is.
  uintptr_t keep = reinterpret_cast<uintptr_t>(*pprev) & LIST_BL_LOCKMASK;
  __atomic_store_n(pprev, reinterpret_cast<hlist_bl_node*>(reinterpret_cast<uintptr_t>(next) | keep),
                   __ATOMIC_RELEASE);
  if (next) next->pprev = pprev;
}
inline void hlist_bl_del_init(hlist_bl_node* n) {
  if (!hlist_bl_unhashed(n)) {
    __hlist_bl_del(n);
    n->pprev = nullptr;
  }
}
inline void hlist_bl_del_rcu(hlist_bl_node* n) {
  __hlist_bl_del(n);
  n->pprev = nullptr;
}

inline hlist_bl_node* hlist_bl_next_rcu(const hlist_bl_node* n) { return __atomic_load_n(&n->next, __ATOMIC_ACQUIRE); }

}  // namespace krevo

#define hlist_bl_entry(ptr, type, member) container_of(ptr, type, member)
// Walks a chain (lock held, or under rcu_read_lock for the _rcu form).
#define hlist_bl_for_each_entry(tpos, pos, head, member)                                     \
  for (pos = ::krevo::hlist_bl_first(head); pos && ({ tpos = hlist_bl_entry(pos, __typeof__(*tpos), member); true; }); \
       pos = (pos)->next)
#define hlist_bl_for_each_entry_rcu(tpos, pos, head, member)                                 \
  for (pos = ::krevo::hlist_bl_first_rcu(head);                                               \
       pos && ({ tpos = hlist_bl_entry(pos, __typeof__(*tpos), member); true; });            \
       pos = ::krevo::hlist_bl_next_rcu(pos))
