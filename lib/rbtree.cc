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

template <typename Rotate>
__always_inline void insert(rb_node* node, rb_root* root, Rotate augment_rotate) {
  rb_node* parent = rb_red_parent(node);
  rb_node *gparent, *tmp;

  for (;;) {
    if (!parent) {
      // The root: black, parent word exactly 1.
      rb_set_parent_colour(node, nullptr, RB_BLACK);
      break;
    }
    if (rb_is_black(parent)) break;

    gparent = rb_red_parent(parent);
    tmp = gparent->right;
    if (parent != tmp) {  // the parent is the grandparent's left child
      if (tmp && rb_is_red(tmp)) {
        // Red uncle: recolour and go up two levels.
        rb_set_parent_colour(tmp, gparent, RB_BLACK);
        rb_set_parent_colour(parent, gparent, RB_BLACK);
        node = gparent;
        parent = rb_parent(node);
        rb_set_parent_colour(node, parent, RB_RED);
        continue;
      }
      tmp = parent->right;
      if (node == tmp) {
        // Rotate left at the parent.
        tmp = node->left;
        WRITE_ONCE(parent->right, tmp);
        WRITE_ONCE(node->left, parent);
        if (tmp) rb_set_parent_colour(tmp, parent, RB_BLACK);
        rb_set_parent_colour(parent, node, RB_RED);
        augment_rotate(parent, node);
        parent = node;
        tmp = node->right;
      }
      // Rotate right at the grandparent.
      WRITE_ONCE(gparent->left, tmp);
      WRITE_ONCE(parent->right, gparent);
      if (tmp) rb_set_parent_colour(tmp, gparent, RB_BLACK);
      rotate_set_parents(gparent, parent, root, RB_RED);
      augment_rotate(gparent, parent);
      break;
    } else {  // the mirror image
      tmp = gparent->left;
      if (tmp && rb_is_red(tmp)) {
        rb_set_parent_colour(tmp, gparent, RB_BLACK);
        rb_set_parent_colour(parent, gparent, RB_BLACK);
        node = gparent;
        parent = rb_parent(node);
        rb_set_parent_colour(node, parent, RB_RED);
        continue;
      }
      tmp = parent->left;
      if (node == tmp) {
        tmp = node->right;
        WRITE_ONCE(parent->left, tmp);
        WRITE_ONCE(node->right, parent);
        if (tmp) rb_set_parent_colour(tmp, parent, RB_BLACK);
        rb_set_parent_colour(parent, node, RB_RED);
        augment_rotate(parent, node);
        parent = node;
        tmp = node->left;
      }
      WRITE_ONCE(gparent->right, tmp);
      WRITE_ONCE(parent->left, gparent);
      if (tmp) rb_set_parent_colour(tmp, gparent, RB_BLACK);
      rotate_set_parents(gparent, parent, root, RB_RED);
      augment_rotate(gparent, parent);
      break;
    }
  }
}

// One side of parent is a black node short (the removed one, or node after a recolouring).
template <typename Rotate>
__always_inline void erase_colour(rb_node* parent, rb_root* root, Rotate augment_rotate) {
  rb_node *node = nullptr, *sibling, *tmp1, *tmp2;

  for (;;) {
    sibling = parent->right;
    if (node != sibling) {  // node is the parent's left child
      if (rb_is_red(sibling)) {
        // Rotate left at the parent; the sibling's black child becomes the sibling.
        tmp1 = sibling->left;
        WRITE_ONCE(parent->right, tmp1);
        WRITE_ONCE(sibling->left, parent);
        rb_set_parent_colour(tmp1, parent, RB_BLACK);
        rotate_set_parents(parent, sibling, root, RB_RED);
        augment_rotate(parent, sibling);
        sibling = tmp1;
      }
      tmp1 = sibling->right;
      if (!tmp1 || rb_is_black(tmp1)) {
        tmp2 = sibling->left;
        if (!tmp2 || rb_is_black(tmp2)) {
          // Both nephews black: recolour the sibling and move the shortage up.
          rb_set_parent_colour(sibling, parent, RB_RED);
          if (rb_is_red(parent)) {
            rb_set_black(parent);
          } else {
            node = parent;
            parent = rb_parent(node);
            if (parent) continue;
          }
          break;
        }
        // Rotate right at the sibling: the left nephew moves up.
        tmp1 = tmp2->right;
        WRITE_ONCE(sibling->left, tmp1);
        WRITE_ONCE(tmp2->right, sibling);
        WRITE_ONCE(parent->right, tmp2);
        if (tmp1) rb_set_parent_colour(tmp1, sibling, RB_BLACK);
        augment_rotate(sibling, tmp2);
        tmp1 = sibling;
        sibling = tmp2;
      }
      // Rotate left at the parent: the right nephew (tmp1) becomes black.
      tmp2 = sibling->left;
      WRITE_ONCE(parent->right, tmp2);
      WRITE_ONCE(sibling->left, parent);
      rb_set_parent_colour(tmp1, sibling, RB_BLACK);
      if (tmp2) rb_set_parent(tmp2, parent);
      rotate_set_parents(parent, sibling, root, RB_BLACK);
      augment_rotate(parent, sibling);
      break;
    } else {  // the mirror image
      sibling = parent->left;
      if (rb_is_red(sibling)) {
        tmp1 = sibling->right;
        WRITE_ONCE(parent->left, tmp1);
        WRITE_ONCE(sibling->right, parent);
        rb_set_parent_colour(tmp1, parent, RB_BLACK);
        rotate_set_parents(parent, sibling, root, RB_RED);
        augment_rotate(parent, sibling);
        sibling = tmp1;
      }
      tmp1 = sibling->left;
      if (!tmp1 || rb_is_black(tmp1)) {
        tmp2 = sibling->right;
        if (!tmp2 || rb_is_black(tmp2)) {
          rb_set_parent_colour(sibling, parent, RB_RED);
          if (rb_is_red(parent)) {
            rb_set_black(parent);
          } else {
            node = parent;
            parent = rb_parent(node);
            if (parent) continue;
          }
          break;
        }
        tmp1 = tmp2->left;
        WRITE_ONCE(sibling->right, tmp1);
        WRITE_ONCE(tmp2->left, sibling);
        WRITE_ONCE(parent->left, tmp2);
        if (tmp1) rb_set_parent_colour(tmp1, sibling, RB_BLACK);
        augment_rotate(sibling, tmp2);
        tmp1 = sibling;
        sibling = tmp2;
      }
      tmp2 = sibling->right;
      WRITE_ONCE(parent->left, tmp2);
      WRITE_ONCE(sibling->right, parent);
      rb_set_parent_colour(tmp1, sibling, RB_BLACK);
      if (tmp2) rb_set_parent(tmp2, parent);
      rotate_set_parents(parent, sibling, root, RB_BLACK);
      augment_rotate(parent, sibling);
      break;
    }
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
