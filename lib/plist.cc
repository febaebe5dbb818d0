// Priority-sorted lists.
#include <krevo/kernel.h>
#include <krevo/plist.h>

namespace krevo {

namespace {

inline plist_node* ring_entry(list_head* l) { return container_of(l, plist_node, priority_link); }

}  // namespace

void plist_add(plist_node* node, plist_head* head) {
  // A node still linked somewhere would be torn out of that place: refuse it.
  if (WARN_ON(!plist_node_empty(node)) | WARN_ON(!list_empty(&node->priority_link))) return;

  list_head* node_next = &head->nodes;
  if (!plist_head_empty(head)) {
    // Walk the ring of first nodes to the first greater priority.
    plist_node* first = plist_first(head);
    plist_node* iter = first;
    plist_node* prev = nullptr;
    do {
      if (node->priority < iter->priority) {
        node_next = &iter->node_link;
        break;
      }
      prev = iter;
      iter = ring_entry(iter->priority_link.next);
    } while (iter != first);
    // A new priority joins the ring just before where the walk stopped.
    if (!prev || prev->priority != node->priority) list_add_tail(&node->priority_link, &iter->priority_link);
  }
  list_add_tail(&node->node_link, node_next);
}

void plist_del(plist_node* node, plist_head* head) {
  if (!list_empty(&node->priority_link)) {
    if (node->node_link.next != &head->nodes) {
      // The next node of the same priority takes this one's place on the ring.
      plist_node* next = plist_next(node);
      if (list_empty(&next->priority_link)) list_add(&next->priority_link, &node->priority_link);
    }
    list_del_init(&node->priority_link);
  }
  list_del_init(&node->node_link);
}

void plist_requeue(plist_node* node, plist_head* head) {
  BUG_ON(plist_head_empty(head));
  BUG_ON(plist_node_empty(node));

  if (node == plist_last(head)) return;
  plist_node* iter = plist_next(node);
  if (node->priority != iter->priority) return;

  plist_del(node, head);
  // Behind the last node of its priority, without joining the ring.
  list_head* node_next = &head->nodes;
  for (; &iter->node_link != &head->nodes; iter = plist_next(iter)) {
    if (node->priority != iter->priority) {
      node_next = &iter->node_link;
      break;
    }
  }
  list_add_tail(&node->node_link, node_next);
}

}  // namespace krevo
