// Intrusive doubly linked lists (list_head) and hash-chain lists (hlist), header only.
//
// A link is two words, next and previous. An empty head points at itself both ways; an
// entry taken off a list with list_del is left with next = LIST_POISON1 (0x100) and
// previous = LIST_POISON2 (0x200), so that a stale use faults at a recognisable address.
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>

namespace krevo {

constexpr uintptr_t LIST_POISON1 = 0x100;
constexpr uintptr_t LIST_POISON2 = 0x200;

struct list_head {
  list_head* next;
  list_head* prev;
};
static_assert(sizeof(list_head) == 8);

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) ::krevo::list_head name = LIST_HEAD_INIT(name)

template <typename T>
__always_inline T* poison_ptr(uintptr_t v) { return reinterpret_cast<T*>(v); }

inline void INIT_LIST_HEAD(list_head* list) {
  WRITE_ONCE(list->next, list);
  list->prev = list;
}

// Links n between two known consecutive entries.
inline void __list_add(list_head* n, list_head* prev, list_head* next) {
  next->prev = n;
  n->next = next;
  n->prev = prev;
  WRITE_ONCE(prev->next, n);
}

// Adds n right after head (stack order).
inline void list_add(list_head* n, list_head* head) { __list_add(n, head, head->next); }
// Adds n right before head (queue order).
inline void list_add_tail(list_head* n, list_head* head) { __list_add(n, head->prev, head); }

inline void __list_del(list_head* prev, list_head* next) {
  next->prev = prev;
  WRITE_ONCE(prev->next, next);
}

inline void __list_del_entry(list_head* entry) { __list_del(entry->prev, entry->next); }

// Unlinks entry and poisons its link.
inline void list_del(list_head* entry) {
  __list_del_entry(entry);
  entry->next = poison_ptr<list_head>(LIST_POISON1);
  entry->prev = poison_ptr<list_head>(LIST_POISON2);
}

// Unlinks entry and leaves it an empty list of its own.
inline void list_del_init(list_head* entry) {
  __list_del_entry(entry);
  INIT_LIST_HEAD(entry);
}

// n takes old's place; old's link is left as it was.
inline void list_replace(list_head* old, list_head* n) {
  n->next = old->next;
  n->next->prev = n;
  n->prev = old->prev;
  n->prev->next = n;
}

inline void list_replace_init(list_head* old, list_head* n) {
  list_replace(old, n);
  INIT_LIST_HEAD(old);
}

inline void list_move(list_head* entry, list_head* head) {
  __list_del_entry(entry);
  list_add(entry, head);
}

inline void list_move_tail(list_head* entry, list_head* head) {
  __list_del_entry(entry);
  list_add_tail(entry, head);
}

inline bool list_is_last(const list_head* entry, const list_head* head) { return entry->next == head; }
inline bool list_empty(const list_head* head) { return READ_ONCE(head->next) == head; }
// Empty, and no other processor is half-way through changing it.
inline bool list_empty_careful(const list_head* head) {
  list_head* next = head->next;
  return next == head && next == head->prev;
}
inline bool list_is_singular(const list_head* head) {
  return !list_empty(head) && head->next == head->prev;
}

// Moves the first entry to the end.
inline void list_rotate_left(list_head* head) {
  if (!list_empty(head)) list_move_tail(head->next, head);
}

inline void __list_cut_position(list_head* list, list_head* head, list_head* entry) {
  list_head* new_first = entry->next;
  list->next = head->next;
  list->next->prev = list;
  list->prev = entry;
  entry->next = list;
  head->next = new_first;
  new_first->prev = head;
}

// Moves the entries of head up to and including entry onto list (which is overwritten).
inline void list_cut_position(list_head* list, list_head* head, list_head* entry) {
  if (list_empty(head)) return;
  if (list_is_singular(head) && head->next != entry && head != entry) return;
  if (entry == head)
    INIT_LIST_HEAD(list);
  else
    __list_cut_position(list, head, entry);
}

inline void __list_splice(const list_head* list, list_head* prev, list_head* next) {
  list_head* first = list->next;
  list_head* last = list->prev;
  first->prev = prev;
  prev->next = first;
  last->next = next;
  next->prev = last;
}

// Joins list in front of head's entries / behind them; list itself is left stale.
inline void list_splice(const list_head* list, list_head* head) {
  if (!list_empty(list)) __list_splice(list, head, head->next);
}
inline void list_splice_tail(list_head* list, list_head* head) {
  if (!list_empty(list)) __list_splice(list, head->prev, head);
}
// The same, leaving list empty.
inline void list_splice_init(list_head* list, list_head* head) {
  if (!list_empty(list)) {
    __list_splice(list, head, head->next);
    INIT_LIST_HEAD(list);
  }
}
inline void list_splice_tail_init(list_head* list, list_head* head) {
  if (!list_empty(list)) {
    __list_splice(list, head->prev, head);
    INIT_LIST_HEAD(list);
  }
}

}  // namespace krevo

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)
#define list_first_entry_or_null(ptr, type, member)                                  \
  ({ ::krevo::list_head* __head = (ptr);                                             \
     ::krevo::list_head* __pos = ::krevo::READ_ONCE(__head->next);                   \
     __pos != __head ? list_entry(__pos, type, member) : nullptr; })
#define list_next_entry(pos, member) list_entry((pos)->member.next, __typeof__(*(pos)), member)
#define list_prev_entry(pos, member) list_entry((pos)->member.prev, __typeof__(*(pos)), member)

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_prev(pos, head) for (pos = (head)->prev; pos != (head); pos = pos->prev)
#define list_for_each_safe(pos, n, head) \
  for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
#define list_for_each_prev_safe(pos, n, head) \
  for (pos = (head)->prev, n = pos->prev; pos != (head); pos = n, n = pos->prev)

#define list_for_each_entry(pos, head, member)                                       \
  for (pos = list_first_entry(head, __typeof__(*(pos)), member); &pos->member != (head); \
       pos = list_next_entry(pos, member))
#define list_for_each_entry_reverse(pos, head, member)                               \
  for (pos = list_last_entry(head, __typeof__(*(pos)), member); &pos->member != (head); \
       pos = list_prev_entry(pos, member))
#define list_for_each_entry_continue(pos, head, member)                              \
  for (pos = list_next_entry(pos, member); &pos->member != (head); pos = list_next_entry(pos, member))
#define list_for_each_entry_from(pos, head, member) \
  for (; &pos->member != (head); pos = list_next_entry(pos, member))
#define list_for_each_entry_safe(pos, n, head, member)                               \
  for (pos = list_first_entry(head, __typeof__(*(pos)), member), n = list_next_entry(pos, member); \
       &pos->member != (head); pos = n, n = list_next_entry(n, member))
#define list_for_each_entry_safe_reverse(pos, n, head, member)                       \
  for (pos = list_last_entry(head, __typeof__(*(pos)), member), n = list_prev_entry(pos, member); \
       &pos->member != (head); pos = n, n = list_prev_entry(n, member))

namespace krevo {

// Hash-chain lists: a one-word head; each node keeps the address of the word that points
// at it, so a node can be unlinked without knowing its head. hlist_del poisons like
// list_del (next 0x100, pprev 0x200).
struct hlist_node {
  hlist_node* next;
  hlist_node** pprev;
};
struct hlist_head {
  hlist_node* first;
};
static_assert(sizeof(hlist_node) == 8 && sizeof(hlist_head) == 4);

#define HLIST_HEAD_INIT {nullptr}
#define HLIST_HEAD(name) ::krevo::hlist_head name = {nullptr}

inline void INIT_HLIST_HEAD(hlist_head* h) { h->first = nullptr; }
inline void INIT_HLIST_NODE(hlist_node* n) {
  n->next = nullptr;
  n->pprev = nullptr;
}
inline bool hlist_unhashed(const hlist_node* n) { return !n->pprev; }
inline bool hlist_empty(const hlist_head* h) { return !READ_ONCE(h->first); }

inline void __hlist_del(hlist_node* n) {
  hlist_node* next = n->next;
  hlist_node** pprev = n->pprev;
  WRITE_ONCE(*pprev, next);
  if (next) next->pprev = pprev;
}

inline void hlist_del(hlist_node* n) {
  __hlist_del(n);
  n->next = poison_ptr<hlist_node>(LIST_POISON1);
  n->pprev = poison_ptr<hlist_node*>(LIST_POISON2);
}

inline void hlist_del_init(hlist_node* n) {
  if (!hlist_unhashed(n)) {
    __hlist_del(n);
    INIT_HLIST_NODE(n);
  }
}

inline void hlist_add_head(hlist_node* n, hlist_head* h) {
  hlist_node* first = h->first;
  n->next = first;
  if (first) first->pprev = &n->next;
  WRITE_ONCE(h->first, n);
  n->pprev = &h->first;
}

// Adds n right before next (which is on a list).
inline void hlist_add_before(hlist_node* n, hlist_node* next) {
  n->pprev = next->pprev;
  n->next = next;
  next->pprev = &n->next;
  WRITE_ONCE(*n->pprev, n);
}

// Adds n right after prev (which is on a list).
inline void hlist_add_behind(hlist_node* n, hlist_node* prev) {
  n->next = prev->next;
  WRITE_ONCE(prev->next, n);
  n->pprev = &prev->next;
  if (n->next) n->next->pprev = &n->next;
}

// Moves a whole chain from old to n (old becomes empty).
inline void hlist_move_list(hlist_head* old, hlist_head* n) {
  n->first = old->first;
  if (n->first) n->first->pprev = &n->first;
  old->first = nullptr;
}

}  // namespace krevo

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
#define hlist_entry_safe(ptr, type, member)                                          \
  ({ __typeof__(ptr) ____ptr = (ptr); ____ptr ? hlist_entry(____ptr, type, member) : nullptr; })
#define hlist_for_each(pos, head) for (pos = (head)->first; pos; pos = pos->next)
#define hlist_for_each_safe(pos, n, head) \
  for (pos = (head)->first; pos && ({ n = pos->next; true; }); pos = n)
#define hlist_for_each_entry(pos, head, member)                                      \
  for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member); pos;       \
       pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
#define hlist_for_each_entry_safe(pos, n, head, member)                              \
  for (pos = hlist_entry_safe((head)->first, __typeof__(*pos), member);              \
       pos && ({ n = pos->member.next; true; });                                     \
       pos = hlist_entry_safe(n, __typeof__(*pos), member))
