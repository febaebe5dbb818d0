// Time-ordered queues on red-black trees.
#include <krevo/kernel.h>
#include <krevo/timerqueue.h>

namespace krevo {

bool timerqueue_add(timerqueue_head* head, timerqueue_node* node) {
  WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node));

  rb_node** p = &head->root.node;
  rb_node* parent = nullptr;
  while (*p) {
    parent = *p;
    auto* ptr = rb_entry(parent, timerqueue_node, node);
    // Equal times go behind the nodes already queued.
    if (node->expiry < ptr->expiry)
      p = &(*p)->left;
    else
      p = &(*p)->right;
  }
  rb_link_node(&node->node, parent, p);
  rb_insert_color(&node->node, &head->root);

  if (!head->earliest || node->expiry < head->earliest->expiry) {
    head->earliest = node;
    return true;
  }
  return false;
}

bool timerqueue_del(timerqueue_head* head, timerqueue_node* node) {
  // A cleared node is on no tree; its child words are stale and must not be followed.
  if (WARN_ON_ONCE(RB_EMPTY_NODE(&node->node))) return head->earliest != nullptr;

  if (head->earliest == node) {
    rb_node* next = rb_next(&node->node);
    head->earliest = next ? rb_entry(next, timerqueue_node, node) : nullptr;
  }
  rb_erase(&node->node, &head->root);
  RB_CLEAR_NODE(&node->node);
  return head->earliest != nullptr;
}

timerqueue_node* timerqueue_iterate_next(timerqueue_node* node) {
  if (!node) return nullptr;
  rb_node* next = rb_next(&node->node);
  return next ? rb_entry(next, timerqueue_node, node) : nullptr;
}

}  // namespace krevo
