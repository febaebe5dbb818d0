// Time-ordered queues: a red-black tree by expiry that also remembers its earliest node.
#pragma once
#include <krevo/rbtree.h>
#include <krevo/types.h>

namespace krevo {

struct timerqueue_node {
  rb_node node;
  s64 expiry;  // the ordering key (signed)
};

struct timerqueue_head {
  rb_root root;
  timerqueue_node* earliest;  // the node with the smallest expiry; null when empty
};

// Inserts node behind any nodes of equal expiry; true when it became the earliest.
bool timerqueue_add(timerqueue_head* head, timerqueue_node* node);
// Removes node and clears it; true while the queue still holds nodes.
bool timerqueue_del(timerqueue_head* head, timerqueue_node* node);
// The next node in time order, or null.
timerqueue_node* timerqueue_iterate_next(timerqueue_node* node);

inline timerqueue_node* timerqueue_getnext(timerqueue_head* head) { return head->earliest; }
inline void timerqueue_init(timerqueue_node* node) { RB_CLEAR_NODE(&node->node); }
inline void timerqueue_init_head(timerqueue_head* head) {
  head->root = RB_ROOT;
  head->earliest = nullptr;
}

}  // namespace krevo
