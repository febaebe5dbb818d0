// List changes that readers under rcu_read_lock may walk through at the same time: a
// new entry is published with release order once its links are set, and a removed entry
// keeps its forward link for readers still on it.
#pragma once
#include <krevo/list.h>

namespace krevo {

inline void list_add_tail_rcu(list_head* n, list_head* head) {
  list_head* prev = head->prev;
  n->next = head;
  n->prev = prev;
  __atomic_store_n(&prev->next, n, __ATOMIC_RELEASE);
  head->prev = n;
}

inline void list_del_rcu(list_head* entry) {
  entry->next->prev = entry->prev;
  WRITE_ONCE(entry->prev->next, entry->next);
  entry->prev = poison_ptr<list_head>(LIST_POISON2);
}

inline list_head* list_next_rcu(const list_head* p) { return __atomic_load_n(&p->next, __ATOMIC_CONSUME); }

}  // namespace krevo
