// Lock-less lists: a singly linked stack pushed by compare-and-swap from any context.
// Any number of adders may run at once; one remover at a time pops with llist_del_first
// (llist_del_all may run concurrently with anything).
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>

namespace krevo {

struct llist_node {
  llist_node* next;
};

struct llist_head {
  llist_node* first;
};

#define LLIST_HEAD_INIT(name) {nullptr}
#define LLIST_HEAD(name) ::krevo::llist_head name = LLIST_HEAD_INIT(name)

inline void init_llist_head(llist_head* list) { list->first = nullptr; }
inline bool llist_empty(const llist_head* head) { return READ_ONCE(head->first) == nullptr; }
inline llist_node* llist_next(llist_node* node) { return node->next; }

// Pushes the chain first..last (already linked through next); true when the list was
// empty before.
bool llist_add_batch(llist_node* first, llist_node* last, llist_head* head);
// Pops the first node, or null when empty.
llist_node* llist_del_first(llist_head* head);
// Reverses a detached chain in place; returns its new first node.
llist_node* llist_reverse_order(llist_node* first);

inline bool llist_add(llist_node* n, llist_head* head) { return llist_add_batch(n, n, head); }
// Takes the whole chain off the list.
inline llist_node* llist_del_all(llist_head* head) {
  return __atomic_exchange_n(&head->first, static_cast<llist_node*>(nullptr), __ATOMIC_SEQ_CST);
}

}  // namespace krevo

#define llist_entry(ptr, type, member) container_of(ptr, type, member)
#define llist_for_each(pos, node) for ((pos) = (node); pos; (pos) = (pos)->next)
// The record walks; the entry is only formed for real nodes. The _safe form lets the
// body free pos.
#define llist_for_each_entry(pos, node, member)                                      \
  for (::krevo::llist_node* __ln = (node);                                           \
       __ln && ((pos) = llist_entry(__ln, __typeof__(*(pos)), member), true); __ln = __ln->next)
#define llist_for_each_entry_safe(pos, node, member)                                 \
  for (::krevo::llist_node *__ln = (node), *__ln_next;                               \
       __ln && (__ln_next = __ln->next, (pos) = llist_entry(__ln, __typeof__(*(pos)), member), true); \
       __ln = __ln_next)
