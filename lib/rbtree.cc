// Red-black tree balancing and walks.
//
// Rules kept by insert and erase: the root is black; a red node has no red child; every
// path from a node down to a null child passes the same number of black nodes.
#include <krevo/rbtree.h>

namespace krevo {

namespace {

inline void rb_set_black(rb_node* n) { n->parent_and_colour |= RB_BLACK; }
inline rb_node* rb_red_parent(const rb_node* red) { return reinterpret_cast<rb_node*>(red->parent_and_colour); }

// After a rotation in which n took old's place: n takes old's parent word (parent and
// colour), old becomes n's child with the given colour, and the link that pointed at old
// now points at n.
inline void rotate_set_parents(rb_node* old, rb_node* n, rb_root* root, unsigned long colour) {
  rb_node* parent = rb_parent(old);
  n->parent_and_colour = old->parent_and_colour;
  rb_set_parent_colour(old, n, colour);
  __rb_change_child(old, n, parent, root);
}

void no_rotate(rb_node*, rb_node*) {}

// The child of n on side S (0 left, 1 right), as an assignable link. The balancing
// steps are written once for a side and instantiated for both mirror images.
template <int S>
__always_inline rb_node*& child(rb_node* n) {
  if constexpr (S == 0)
    return n->left;
  else
    return n->right;
}

// One insert step where the red parent is the grandparent's child on side S. Returns
// true when the violation moved up two levels and the walk goes on.
template <int S, typename Rotate>
__always_inline bool insert_fix(rb_node*& node, rb_node*& parent, rb_node* gparent, rb_root* root,
                                Rotate augment_rotate) {
  constexpr int O = 1 - S;
  rb_node* tmp = child<O>(gparent);
  if (tmp && rb_is_red(tmp)) {
    // Red uncle: recolour and go up two levels.
    rb_set_parent_colour(tmp, gparent, RB_BLACK);
    rb_set_parent_colour(parent, gparent, RB_BLACK);
    node = gparent;
    parent = rb_parent(node);
    rb_set_parent_colour(node, parent, RB_RED);
    return true;
  }
  tmp = child<O>(parent);
  if (node == tmp) {
    // Rotate at the parent, so that the node comes to the grandparent's side S.
    tmp = child<S>(node);
    WRITE_ONCE(child<O>(parent), tmp);
    WRITE_ONCE(child<S>(node), parent);
    if (tmp) rb_set_parent_colour(tmp, parent, RB_BLACK);
    rb_set_parent_colour(parent, node, RB_RED);
    augment_rotate(parent, node);
    parent = node;
    tmp = child<O>(node);
  }
  // Rotate at the grandparent the other way.
  WRITE_ONCE(child<S>(gparent), tmp);
  WRITE_ONCE(child<O>(parent), gparent);
  if (tmp) rb_set_parent_colour(tmp, gparent, RB_BLACK);
  rotate_set_parents(gparent, parent, root, RB_RED);
  augment_rotate(gparent, parent);
  return false;
}

template <typename Rotate>
__always_inline void insert(rb_node* node, rb_root* root, Rotate augment_rotate) {
  rb_node* parent = rb_red_parent(node);
  for (;;) {
    if (!parent) {
      // The root: black, parent word exactly 1.
      rb_set_parent_colour(node, nullptr, RB_BLACK);
      break;
    }
    if (rb_is_black(parent)) break;
    rb_node* gparent = rb_red_parent(parent);
    bool up = parent != gparent->right ? insert_fix<0>(node, parent, gparent, root, augment_rotate)
                                       : insert_fix<1>(node, parent, gparent, root, augment_rotate);
    if (!up) break;
  }
}

// One erase step where node (null at first: the removed one) is parent's child on side
// S and that side is a black node short. Returns true when the shortage moved up.
template <int S, typename Rotate>
__always_inline bool erase_fix(rb_node*& node, rb_node*& parent, rb_root* root, Rotate augment_rotate) {
  constexpr int O = 1 - S;
  rb_node* sibling = child<O>(parent);
  rb_node *tmp1, *tmp2;
  if (rb_is_red(sibling)) {
    // Rotate at the parent towards side S; the sibling's black child becomes the sibling.
    tmp1 = child<S>(sibling);
    WRITE_ONCE(child<O>(parent), tmp1);
    WRITE_ONCE(child<S>(sibling), parent);
    rb_set_parent_colour(tmp1, parent, RB_BLACK);
    rotate_set_parents(parent, sibling, root, RB_RED);
    augment_rotate(parent, sibling);
    sibling = tmp1;
  }
  tmp1 = child<O>(sibling);
  if (!tmp1 || rb_is_black(tmp1)) {
    tmp2 = child<S>(sibling);
    if (!tmp2 || rb_is_black(tmp2)) {
      // Both nephews black: recolour the sibling and move the shortage up.
      rb_set_parent_colour(sibling, parent, RB_RED);
      if (rb_is_red(parent)) {
        rb_set_black(parent);
        return false;
      }
      node = parent;
      parent = rb_parent(node);
      return parent != nullptr;
    }
    // Rotate at the sibling: the near nephew moves up.
    tmp1 = child<O>(tmp2);
    WRITE_ONCE(child<S>(sibling), tmp1);
    WRITE_ONCE(child<O>(tmp2), sibling);
    WRITE_ONCE(child<O>(parent), tmp2);
    if (tmp1) rb_set_parent_colour(tmp1, sibling, RB_BLACK);
    augment_rotate(sibling, tmp2);
    tmp1 = sibling;
    sibling = tmp2;
  }
  // Rotate at the parent towards side S: the far nephew (tmp1) becomes black.
  tmp2 = child<S>(sibling);
  WRITE_ONCE(child<O>(parent), tmp2);
  WRITE_ONCE(child<S>(sibling), parent);
  rb_set_parent_colour(tmp1, sibling, RB_BLACK);
  if (tmp2) rb_set_parent(tmp2, parent);
  rotate_set_parents(parent, sibling, root, RB_BLACK);
  augment_rotate(parent, sibling);
  return false;
}

// One side of parent is a black node short (the removed one, or node after a recolouring).
template <typename Rotate>
__always_inline void erase_colour(rb_node* parent, rb_root* root, Rotate augment_rotate) {
  rb_node* node = nullptr;
  for (;;) {
    bool up = node != parent->right ? erase_fix<0>(node, parent, root, augment_rotate)
                                    : erase_fix<1>(node, parent, root, augment_rotate);
    if (!up) break;
  }
}

void dummy_propagate(rb_node*, rb_node*) {}
void dummy_copy(rb_node*, rb_node*) {}
constexpr rb_augment_callbacks dummy_callbacks = {dummy_propagate, dummy_copy, no_rotate};

rb_node* left_deepest(const rb_node* node) {
  for (;;) {
    if (node->left)
      node = node->left;
    else if (node->right)
      node = node->right;
    else
      return const_cast<rb_node*>(node);
  }
}

}  // namespace

void rb_insert_color(rb_node* node, rb_root* root) {
  insert(node, root, [](rb_node*, rb_node*) {});
}

void __rb_insert_augmented(rb_node* node, rb_root* root, void (*augment_rotate)(rb_node*, rb_node*)) {
  insert(node, root, augment_rotate);
}

void rb_erase(rb_node* node, rb_root* root) {
  rb_node* rebalance = __rb_erase_augmented(node, root, &dummy_callbacks);
  if (rebalance) erase_colour(rebalance, root, [](rb_node*, rb_node*) {});
}

void __rb_erase_color(rb_node* parent, rb_root* root, void (*augment_rotate)(rb_node*, rb_node*)) {
  erase_colour(parent, root, augment_rotate);
}

rb_node* rb_first(const rb_root* root) {
  rb_node* n = root->node;
  if (!n) return nullptr;
  while (n->left) n = n->left;
  return n;
}

rb_node* rb_last(const rb_root* root) {
  rb_node* n = root->node;
  if (!n) return nullptr;
  while (n->right) n = n->right;
  return n;
}

rb_node* rb_next(const rb_node* node) {
  if (RB_EMPTY_NODE(node)) return nullptr;
  if (node->right) {
    node = node->right;
    while (node->left) node = node->left;
    return const_cast<rb_node*>(node);
  }
  rb_node* parent;
  while ((parent = rb_parent(node)) && node == parent->right) node = parent;
  return parent;
}

rb_node* rb_prev(const rb_node* node) {
  if (RB_EMPTY_NODE(node)) return nullptr;
  if (node->left) {
    node = node->left;
    while (node->right) node = node->right;
    return const_cast<rb_node*>(node);
  }
  rb_node* parent;
  while ((parent = rb_parent(node)) && node == parent->left) node = parent;
  return parent;
}

rb_node* rb_first_postorder(const rb_root* root) {
  if (!root->node) return nullptr;
  return left_deepest(root->node);
}

rb_node* rb_next_postorder(const rb_node* node) {
  if (!node) return nullptr;
  rb_node* parent = rb_parent(node);
  if (parent && node == parent->left && parent->right) return left_deepest(parent->right);
  return parent;
}

void rb_replace_node(rb_node* victim, rb_node* n, rb_root* root) {
  rb_node* parent = rb_parent(victim);
  *n = *victim;
  if (victim->left) rb_set_parent(victim->left, n);
  if (victim->right) rb_set_parent(victim->right, n);
  __rb_change_child(victim, n, parent, root);
}

void rb_replace_node_rcu(rb_node* victim, rb_node* n, rb_root* root) {
  rb_node* parent = rb_parent(victim);
  // Everything about n is in place before the one store that makes it reachable.
  *n = *victim;
  if (victim->left) rb_set_parent(victim->left, n);
  if (victim->right) rb_set_parent(victim->right, n);
  __rb_change_child_rcu(victim, n, parent, root);
}

}  // namespace krevo
