// List changes that readers under rcu_read_lock may walk through at the same time: a
// new entry is published with release order once its links are set, and a removed entry
// keeps its forward link for readers still on it.
#pragma once
#include <krevo/list.h>

namespace krevo {

// Links n between prev and next, publishing it last.
inline void __list_add_rcu(list_head* n, list_head* prev, list_head* next) {
  n->next = next;
  n->prev = prev;
  __atomic_store_n(&prev->next, n, __ATOMIC_RELEASE);
  next->prev = n;
}
inline void list_add_rcu(list_head* n, list_head* head) { __list_add_rcu(n, head, head->next); }
inline void list_add_tail_rcu(list_head* n, list_head* head) { __list_add_rcu(n, head->prev, head); }

inline void list_del_rcu(list_head* entry) {
  entry->next->prev = entry->prev;
  WRITE_ONCE(entry->prev->next, entry->next);
  entry->prev = poison_ptr<list_head>(LIST_POISON2);
}

inline list_head* list_next_rcu(const list_head* p) { return __atomic_load_n(&p->next, __ATOMIC_CONSUME); }

// A walk that runs alongside the changes above (inside a read section, or with the
// writer's lock held).
#define list_for_each_entry_rcu(pos, head, member)                                                   \
  for (pos = list_entry(::krevo::list_next_rcu(head), __typeof__(*(pos)), member); &pos->member != (head); \
       pos = list_entry(::krevo::list_next_rcu(&pos->member), __typeof__(*(pos)), member))

// Hash chains with the same rules: a new head entry is published last; a removed entry
// keeps its forward link.
inline void hlist_add_head_rcu(hlist_node* n, hlist_head* h) {
  hlist_node* first = h->first;
  n->next = first;
  n->pprev = &h->first;
  __atomic_store_n(&h->first, n, __ATOMIC_RELEASE);
  if (first) first->pprev = &n->next;
}
inline void hlist_del_rcu(hlist_node* n) {
  __hlist_del(n);
  n->pprev = poison_ptr<hlist_node*>(LIST_POISON2);
}
inline void hlist_del_init_rcu(hlist_node* n) {
  if (!hlist_unhashed(n)) {
    __hlist_del(n);
    n->pprev = nullptr;
  }
}
inline hlist_node* hlist_next_rcu(hlist_node* const* p) { return __atomic_load_n(p, __ATOMIC_CONSUME); }

#define hlist_for_each_entry_rcu(pos, head, member)                                               \
  for (pos = hlist_entry_safe(::krevo::hlist_next_rcu(&(head)->first), __typeof__(*(pos)), member); pos; \
       pos = hlist_entry_safe(::krevo::hlist_next_rcu(&(pos)->member.next), __typeof__(*(pos)), member))

}  // namespace krevo
