// The interval trees of areas: a file mapping's tree of the areas that map it, and an
// anon_vma's tree of the chain links to its areas. Both key on the closed range of page
// offsets an area covers; each node also keeps the largest last page offset of its
// subtree, which lets a query skip every subtree lying wholly below it.
#include <krevo/mm.h>
#include <krevo/rbtree.h>
#include <krevo/rmap.h>
#include <krevo/sched.h>

namespace krevo {

namespace {

unsigned long vma_first_pgoff(const vm_area_struct* v) { return v->page_offset; }
unsigned long vma_last_pgoff(const vm_area_struct* v) {
  return v->page_offset + ((v->end - v->start) >> PAGE_SHIFT) - 1;
}

// One instance: the record type T, its link and augmentation, and its interval.
template <typename T, rb_node T::*Link, unsigned long T::*Last, unsigned long (*First)(const T*),
          unsigned long (*LastOf)(const T*)>
struct IntervalTree {
  static T* entry(rb_node* n) { return n ? Aug::entry(n) : nullptr; }
  static unsigned long compute(T* node) {
    unsigned long max = LastOf(node);
    rb_node* n = &(node->*Link);
    if (n->left && entry(n->left)->*Last > max) max = entry(n->left)->*Last;
    if (n->right && entry(n->right)->*Last > max) max = entry(n->right)->*Last;
    return max;
  }
  using Aug = rb_augment_for<T, unsigned long, Last, Link, compute>;

  static void insert(T* node, rb_root* root) {
    rb_node **link = &root->node, *parent = nullptr;
    unsigned long start = First(node), last = LastOf(node);
    while (*link) {
      parent = *link;
      T* p = entry(parent);
      if (p->*Last < last) p->*Last = last;
      link = start < First(p) ? &parent->left : &parent->right;
    }
    node->*Last = last;
    rb_link_node(&(node->*Link), parent, link);
    rb_insert_augmented(&(node->*Link), root, &Aug::callbacks);
  }

  static void remove(T* node, rb_root* root) { rb_erase_augmented(&(node->*Link), root, &Aug::callbacks); }

  // The leftmost node of the subtree at node that intersects [first, last].
  static T* subtree_search(T* node, unsigned long first, unsigned long last) {
    for (;;) {
      rb_node* n = &(node->*Link);
      if (n->left && entry(n->left)->*Last >= first) {
        node = entry(n->left);
        continue;
      }
      if (First(node) > last) return nullptr;
      if (LastOf(node) >= first) return node;
      if (n->right && entry(n->right)->*Last >= first) {
        node = entry(n->right);
        continue;
      }
      return nullptr;
    }
  }

  static T* iter_first(rb_root* root, unsigned long first, unsigned long last) {
    if (!root->node) return nullptr;
    T* node = entry(root->node);
    if (node->*Last < first) return nullptr;
    return subtree_search(node, first, last);
  }

  static T* iter_next(T* node, unsigned long first, unsigned long last) {
    rb_node* rb = (node->*Link).right;
    for (;;) {
      if (rb && entry(rb)->*Last >= first) return subtree_search(entry(rb), first, last);
      // Climb to the first ancestor reached from its left child.
      rb_node* prev;
      do {
        prev = &(node->*Link);
        rb_node* up = rb_parent(prev);
        if (!up) return nullptr;
        node = entry(up);
        rb = (node->*Link).right;
      } while (prev == rb);
      if (First(node) > last) return nullptr;
      if (LastOf(node) >= first) return node;
    }
  }
};

using FileTree = IntervalTree<vm_area_struct, &vm_area_struct::file_node, &vm_area_struct::file_last,
                              vma_first_pgoff, vma_last_pgoff>;

unsigned long avc_first_pgoff(const anon_vma_chain* c) { return vma_first_pgoff(c->vma); }
unsigned long avc_last_pgoff(const anon_vma_chain* c) { return vma_last_pgoff(c->vma); }
using AnonTree = IntervalTree<anon_vma_chain, &anon_vma_chain::rb, &anon_vma_chain::rb_subtree_last,
                              avc_first_pgoff, avc_last_pgoff>;

}  // namespace

void vma_interval_tree_insert(vm_area_struct* node, rb_root* root) { FileTree::insert(node, root); }

void vma_interval_tree_insert_after(vm_area_struct* node, vm_area_struct* prev, rb_root* root) {
  unsigned long last = vma_last_pgoff(node);
  rb_node** link;
  vm_area_struct* parent;
  if (!prev->file_node.right) {
    parent = prev;
    link = &prev->file_node.right;
  } else {
    parent = FileTree::entry(prev->file_node.right);
    if (parent->file_last < last) parent->file_last = last;
    while (parent->file_node.left) {
      parent = FileTree::entry(parent->file_node.left);
      if (parent->file_last < last) parent->file_last = last;
    }
    link = &parent->file_node.left;
  }
  node->file_last = last;
  rb_link_node(&node->file_node, &parent->file_node, link);
  rb_insert_augmented(&node->file_node, root, &FileTree::Aug::callbacks);
}

void vma_interval_tree_remove(vm_area_struct* node, rb_root* root) { FileTree::remove(node, root); }

vm_area_struct* vma_interval_tree_iter_first(rb_root* root, unsigned long first, unsigned long last) {
  return FileTree::iter_first(root, first, last);
}

vm_area_struct* vma_interval_tree_iter_next(vm_area_struct* node, unsigned long first, unsigned long last) {
  return FileTree::iter_next(node, first, last);
}

void anon_vma_interval_tree_insert(anon_vma_chain* node, rb_root* root) { AnonTree::insert(node, root); }

void anon_vma_interval_tree_remove(anon_vma_chain* node, rb_root* root) { AnonTree::remove(node, root); }

anon_vma_chain* anon_vma_interval_tree_iter_first(rb_root* root, unsigned long first, unsigned long last) {
  return AnonTree::iter_first(root, first, last);
}

anon_vma_chain* anon_vma_interval_tree_iter_next(anon_vma_chain* node, unsigned long first,
                                                 unsigned long last) {
  return AnonTree::iter_next(node, first, last);
}

}  // namespace krevo
