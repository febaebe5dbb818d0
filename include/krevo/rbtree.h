// Intrusive red-black trees.
//
// The tree never compares keys: a user searches with its own comparison, links the new
// node into the null child link it found (rb_link_node), then calls rb_insert_color to
// restore the balance. Users that keep a summary of each subtree in their records use
// the augmented form, in which the library calls back after every rotation. Nothing here
// allocates, locks or fails; the user serialises all changes.
#pragma once
#include <krevo/compiler.h>
#include <krevo/rcupdate.h>
#include <krevo/types.h>

namespace krevo {

// Three words, in this order. parent_and_colour holds the parent's address with the
// colour in bit 0 (0 red, 1 black); bit 1 is unused. A node on no tree has
// parent_and_colour equal to its own address (a cleared node).
struct alignas(4) rb_node {
  unsigned long parent_and_colour;
  rb_node* right;
  rb_node* left;
};
static_assert(sizeof(rb_node) == 12 && __builtin_offsetof(rb_node, right) == 4 &&
              __builtin_offsetof(rb_node, left) == 8);

struct rb_root {
  rb_node* node;
};
static_assert(sizeof(rb_root) == 4);

#define RB_ROOT (::krevo::rb_root{nullptr})

constexpr unsigned long RB_RED = 0, RB_BLACK = 1;

inline rb_node* __rb_parent(unsigned long pc) { return reinterpret_cast<rb_node*>(pc & ~3ul); }
inline rb_node* rb_parent(const rb_node* n) { return __rb_parent(n->parent_and_colour); }
inline unsigned long __rb_colour(unsigned long pc) { return pc & 1; }
inline bool __rb_is_black(unsigned long pc) { return __rb_colour(pc) == RB_BLACK; }
inline bool __rb_is_red(unsigned long pc) { return __rb_colour(pc) == RB_RED; }
inline bool rb_is_black(const rb_node* n) { return __rb_is_black(n->parent_and_colour); }
inline bool rb_is_red(const rb_node* n) { return __rb_is_red(n->parent_and_colour); }

inline bool RB_EMPTY_ROOT(const rb_root* root) { return READ_ONCE(root->node) == nullptr; }
// True for a cleared node (one on no tree).
inline bool RB_EMPTY_NODE(const rb_node* n) {
  return n->parent_and_colour == reinterpret_cast<unsigned long>(n);
}
inline void RB_CLEAR_NODE(rb_node* n) { n->parent_and_colour = reinterpret_cast<unsigned long>(n); }

// Links node as a red leaf below parent (null for the root) into link, the null child
// link (or the root word) the caller's search ended at.
inline void rb_link_node(rb_node* node, rb_node* parent, rb_node** link) {
  node->parent_and_colour = reinterpret_cast<unsigned long>(parent);
  node->left = node->right = nullptr;
  *link = node;
}

void rb_insert_color(rb_node* node, rb_root* root);
void rb_erase(rb_node* node, rb_root* root);

rb_node* rb_first(const rb_root* root);
rb_node* rb_last(const rb_root* root);
rb_node* rb_next(const rb_node* node);
rb_node* rb_prev(const rb_node* node);
rb_node* rb_first_postorder(const rb_root* root);
rb_node* rb_next_postorder(const rb_node* node);

void rb_replace_node(rb_node* victim, rb_node* n, rb_root* root);
void rb_replace_node_rcu(rb_node* victim, rb_node* n, rb_root* root);

// --- The augmented form ---

struct rb_augment_callbacks {
  // Recomputes the summary of node and its ancestors, stopping before stop (null: the
  // root included) or at the first node whose summary did not change.
  void (*propagate)(rb_node* node, rb_node* stop);
  // n takes old's summary unchanged.
  void (*copy)(rb_node* old, rb_node* n);
  // After a rotation in which n took old's place: n takes old's summary and old's is
  // recomputed from its own data and its new children.
  void (*rotate)(rb_node* old, rb_node* n);
};

void __rb_insert_augmented(rb_node* node, rb_root* root, void (*augment_rotate)(rb_node* old, rb_node* n));
void __rb_erase_color(rb_node* parent, rb_root* root, void (*augment_rotate)(rb_node* old, rb_node* n));

// Rebalances after linking node, whose summary and that of its ancestors the caller has
// already brought up to date.
inline void rb_insert_augmented(rb_node* node, rb_root* root, const rb_augment_callbacks* augment) {
  __rb_insert_augmented(node, root, augment->rotate);
}

inline void rb_set_parent(rb_node* n, rb_node* p) {
  n->parent_and_colour = __rb_colour(n->parent_and_colour) | reinterpret_cast<unsigned long>(p);
}
inline void rb_set_parent_colour(rb_node* n, rb_node* p, unsigned long colour) {
  n->parent_and_colour = reinterpret_cast<unsigned long>(p) | colour;
}

// Stores n in the link that pointed at old: parent's child link, or the root word.
inline void __rb_change_child(rb_node* old, rb_node* n, rb_node* parent, rb_root* root) {
  if (parent) {
    if (parent->left == old)
      WRITE_ONCE(parent->left, n);
    else
      WRITE_ONCE(parent->right, n);
  } else {
    WRITE_ONCE(root->node, n);
  }
}

inline void __rb_change_child_rcu(rb_node* old, rb_node* n, rb_node* parent, rb_root* root) {
  if (parent) {
    if (parent->left == old)
      rcu_assign_pointer(parent->left, n);
    else
      rcu_assign_pointer(parent->right, n);
  } else {
    rcu_assign_pointer(root->node, n);
  }
}

// The unlinking half of erase. Returns the node at which rebalancing must start, or null.
__always_inline rb_node* __rb_erase_augmented(rb_node* node, rb_root* root,
                                              const rb_augment_callbacks* augment) {
  rb_node* child = node->right;
  rb_node* tmp = node->left;
  rb_node *parent, *rebalance;
  unsigned long pc;

  if (!tmp) {
    // No left child: the right child (maybe null) takes the node's place.
    pc = node->parent_and_colour;
    parent = __rb_parent(pc);
    __rb_change_child(node, child, parent, root);
    if (child) {
      child->parent_and_colour = pc;
      rebalance = nullptr;
    } else {
      rebalance = __rb_is_black(pc) ? parent : nullptr;
    }
    tmp = parent;
  } else if (!child) {
    // Only a left child, which is red with a black parent: it takes the node's word.
    tmp->parent_and_colour = pc = node->parent_and_colour;
    parent = __rb_parent(pc);
    __rb_change_child(node, tmp, parent, root);
    rebalance = nullptr;
    tmp = parent;
  } else {
    rb_node* successor = child;
    rb_node* child2;
    tmp = child->left;
    if (!tmp) {
      // The successor is the right child.
      parent = successor;
      child2 = successor->right;
      augment->copy(node, successor);
    } else {
      // The successor is the leftmost node of the right subtree.
      do {
        parent = successor;
        successor = tmp;
        tmp = tmp->left;
      } while (tmp);
      child2 = successor->right;
      WRITE_ONCE(parent->left, child2);
      WRITE_ONCE(successor->right, child);
      rb_set_parent(child, successor);
      augment->copy(node, successor);
      augment->propagate(parent, successor);
    }

    tmp = node->left;
    WRITE_ONCE(successor->left, tmp);
    rb_set_parent(tmp, successor);

    pc = node->parent_and_colour;
    tmp = __rb_parent(pc);
    __rb_change_child(node, successor, tmp, root);

    if (child2) {
      successor->parent_and_colour = pc;
      rb_set_parent_colour(child2, parent, RB_BLACK);
      rebalance = nullptr;
    } else {
      unsigned long pc2 = successor->parent_and_colour;
      successor->parent_and_colour = pc;
      rebalance = __rb_is_black(pc2) ? parent : nullptr;
    }
    tmp = successor;
  }

  augment->propagate(tmp, nullptr);
  return rebalance;
}

inline void rb_erase_augmented(rb_node* node, rb_root* root, const rb_augment_callbacks* augment) {
  rb_node* rebalance = __rb_erase_augmented(node, root, augment);
  if (rebalance) __rb_erase_color(rebalance, root, augment->rotate);
}

// The callbacks for records of type T that keep a summary of type V in the field Aug,
// computed for one record (from its own data and its children's summaries) by Compute.
// Entry maps a node back to its record.
template <typename T, typename V, V T::*Aug, rb_node T::*Link, V (*Compute)(T*)>
struct rb_augment_for {
  static T* entry(rb_node* n) {
    // The offset of the link in T, found without an object at hand.
    alignas(T) static char probe[sizeof(T)];
    T* t = reinterpret_cast<T*>(probe);
    auto off = reinterpret_cast<char*>(&(t->*Link)) - probe;
    return reinterpret_cast<T*>(reinterpret_cast<char*>(n) - off);
  }
  static void propagate(rb_node* rb, rb_node* stop) {
    while (rb != stop) {
      T* node = entry(rb);
      V v = Compute(node);
      if (node->*Aug == v) break;
      node->*Aug = v;
      rb = rb_parent(&(node->*Link));
    }
  }
  static void copy(rb_node* rb_old, rb_node* rb_new) { entry(rb_new)->*Aug = entry(rb_old)->*Aug; }
  static void rotate(rb_node* rb_old, rb_node* rb_new) {
    T* o = entry(rb_old);
    T* n = entry(rb_new);
    n->*Aug = o->*Aug;
    o->*Aug = Compute(o);
  }
  static constexpr rb_augment_callbacks callbacks = {propagate, copy, rotate};
};

}  // namespace krevo

#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member)                                             \
  ({ __typeof__(ptr) ____ptr = (ptr); ____ptr ? rb_entry(____ptr, type, member) : nullptr; })

// Walks every record in children-before-parent order; the walk may free pos.
#define rbtree_postorder_for_each_entry_safe(pos, n, root, field)                    \
  for (pos = rb_entry_safe(::krevo::rb_first_postorder(root), __typeof__(*pos), field); \
       pos && ({ n = rb_entry_safe(::krevo::rb_next_postorder(&pos->field), __typeof__(*pos), field); 1; }); \
       pos = n)
