// Lock-less lists.
#include <krevo/llist.h>

namespace krevo {

namespace {

inline llist_node* cmpxchg(llist_node** p, llist_node* old, llist_node* n) {
  __atomic_compare_exchange_n(p, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return old;
}

}  // namespace

bool llist_add_batch(llist_node* first, llist_node* last, llist_head* head) {
  llist_node* old;
  do {
    old = READ_ONCE(head->first);
    WRITE_ONCE(last->next, old);
  } while (cmpxchg(&head->first, old, first) != old);
  return old == nullptr;
}

llist_node* llist_del_first(llist_head* head) {
  llist_node* entry = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE);
  for (;;) {
    if (!entry) return nullptr;
    llist_node* old = entry;
    llist_node* next = READ_ONCE(entry->next);
    entry = cmpxchg(&head->first, old, next);
    if (entry == old) return entry;
  }
}

llist_node* llist_reverse_order(llist_node* first) {
  llist_node* reversed = nullptr;
  while (first) {
    llist_node* n = first;
    first = n->next;
    n->next = reversed;
    reversed = n;
  }
  return reversed;
}

}  // namespace krevo
