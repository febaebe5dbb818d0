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

}  // namespace krevo
