// Priority-sorted lists. All nodes are on `nodes` through node_link in non-decreasing
// priority, equal priorities in insertion order; the first node of each distinct
// priority is also on a ring through priority_link (which does not pass through the
// head), so that insertion skips whole groups. No locking: the user serialises.
#pragma once
#include <krevo/list.h>

namespace krevo {

struct plist_node {
  int priority;
  list_head priority_link;
  list_head node_link;
};

struct plist_head {
  list_head nodes;
};

#define PLIST_HEAD_INIT(head) {LIST_HEAD_INIT((head).nodes)}
#define PLIST_HEAD(head) ::krevo::plist_head head = PLIST_HEAD_INIT(head)
#define PLIST_NODE_INIT(node, prio) {(prio), LIST_HEAD_INIT((node).priority_link), LIST_HEAD_INIT((node).node_link)}

inline void plist_head_init(plist_head* head) { INIT_LIST_HEAD(&head->nodes); }
inline void plist_node_init(plist_node* node, int priority) {
  node->priority = priority;
  INIT_LIST_HEAD(&node->priority_link);
  INIT_LIST_HEAD(&node->node_link);
}
inline bool plist_head_empty(const plist_head* head) { return list_empty(&head->nodes); }
inline bool plist_node_empty(const plist_node* node) { return list_empty(&node->node_link); }

inline plist_node* plist_first(const plist_head* head) {
  return container_of(head->nodes.next, plist_node, node_link);
}
inline plist_node* plist_last(const plist_head* head) {
  return container_of(head->nodes.prev, plist_node, node_link);
}
inline plist_node* plist_next(const plist_node* n) { return container_of(n->node_link.next, plist_node, node_link); }
inline plist_node* plist_prev(const plist_node* n) { return container_of(n->node_link.prev, plist_node, node_link); }

void plist_add(plist_node* node, plist_head* head);
void plist_del(plist_node* node, plist_head* head);
void plist_requeue(plist_node* node, plist_head* head);

}  // namespace krevo

#define plist_for_each(pos, head) list_for_each_entry(pos, &(head)->nodes, node_link)
#define plist_for_each_safe(pos, n, head) list_for_each_entry_safe(pos, n, &(head)->nodes, node_link)
#define plist_for_each_entry(pos, head, mem) list_for_each_entry(pos, &(head)->nodes, mem.node_link)
