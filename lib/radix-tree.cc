// The radix tree.
//
// A node decodes the index digit at its `shift`; a tree whose top node has shift s
// holds indexes 0 to (64 << s) - 1, one holding a single item directly (or nothing)
// index 0 only. Every store that makes new data reachable comes after a write barrier
// (rcu_assign_pointer), and nodes are freed only after an RCU grace period, so readers
// need no lock. A reader that reaches a node removed by shrinking finds the retry marker
// in its slot 0 and starts again from the root.
#include <krevo/cpuhotplug.h>
#include <krevo/kernel.h>
#include <krevo/preempt.h>
#include <krevo/radix-tree.h>
#include <krevo/slab.h>
#include <krevo/smp.h>
#include <krevo/string.h>

namespace krevo {

DEFINE_PER_CPU(radix_tree_pool, radix_tree_preloads);

namespace {

kmem_cache* radix_tree_node_cachep;

// Entry h: the nodes of a full tree of height h.
unsigned long height_to_maxnodes[RADIX_TREE_MAX_PATH + 1];

constexpr unsigned long BITS_PER_TAG_WORD = 32;

// --- entries ---

inline radix_tree_node* entry_to_node(void* ptr) {
  return reinterpret_cast<radix_tree_node*>(reinterpret_cast<uintptr_t>(ptr) & ~RADIX_TREE_INTERNAL_NODE);
}
inline void* node_to_entry(radix_tree_node* node) {
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(node) | RADIX_TREE_INTERNAL_NODE);
}

// The largest index below a node of this shift (the top of a tree whose top node has it).
inline unsigned long shift_maxindex(unsigned shift) { return (RADIX_TREE_MAP_SIZE << shift) - 1; }
inline unsigned long node_maxindex(const radix_tree_node* node) { return shift_maxindex(node->shift); }

inline unsigned slot_offset(const radix_tree_node* node, void** slot) {
  return static_cast<unsigned>(slot - node->slots);
}

// The top entry and the index range it covers; returns the shift one above the top
// node (0 without a node).
unsigned load_root(const radix_tree_root* root, void** nodep, unsigned long* maxindex) {
  void* node = rcu_dereference_raw(const_cast<radix_tree_root*>(root)->top_entry);
  *nodep = node;
  if (likely(radix_tree_is_internal_node(node))) {
    radix_tree_node* n = entry_to_node(node);
    *maxindex = node_maxindex(n);
    return n->shift + RADIX_TREE_MAP_SHIFT;
  }
  *maxindex = 0;
  return 0;
}

inline unsigned descend(radix_tree_node* parent, void** nodep, unsigned long index) {
  unsigned offset = static_cast<unsigned>((index >> parent->shift) & RADIX_TREE_MAP_MASK);
  *nodep = rcu_dereference_raw(parent->slots[offset]);
  return offset;
}

// --- tags ---

inline void tag_set(radix_tree_node* node, unsigned tag, unsigned offset) {
  node->tags[tag][offset / BITS_PER_TAG_WORD] |= 1ul << (offset % BITS_PER_TAG_WORD);
}
inline void tag_clear(radix_tree_node* node, unsigned tag, unsigned offset) {
  node->tags[tag][offset / BITS_PER_TAG_WORD] &= ~(1ul << (offset % BITS_PER_TAG_WORD));
}
inline bool tag_get(const radix_tree_node* node, unsigned tag, unsigned offset) {
  return (READ_ONCE(node->tags[tag][offset / BITS_PER_TAG_WORD]) >> (offset % BITS_PER_TAG_WORD)) & 1;
}
inline bool any_tag_set(const radix_tree_node* node, unsigned tag) {
  for (unsigned i = 0; i < RADIX_TREE_TAG_LONGS; i++)
    if (node->tags[tag][i]) return true;
  return false;
}

inline void root_tag_set(radix_tree_root* root, unsigned tag) { root->alloc_flags |= 1u << (tag + ROOT_TAG_SHIFT); }
inline void root_tag_clear(radix_tree_root* root, unsigned tag) {
  root->alloc_flags &= ~(1u << (tag + ROOT_TAG_SHIFT));
}
inline void root_tag_clear_all(radix_tree_root* root) { root->alloc_flags &= RADIX_TREE_GFP_MASK; }
inline bool root_tag_get(const radix_tree_root* root, unsigned tag) {
  return (READ_ONCE(root->alloc_flags) >> (tag + ROOT_TAG_SHIFT)) & 1;
}
inline gfp_t root_gfp_mask(const radix_tree_root* root) { return root->alloc_flags & RADIX_TREE_GFP_MASK; }

// The first slot at or after offset whose tag bit is set, or 64.
unsigned find_next_tagged(const radix_tree_node* node, unsigned tag, unsigned offset) {
  while (offset < RADIX_TREE_MAP_SIZE) {
    unsigned long word = READ_ONCE(node->tags[tag][offset / BITS_PER_TAG_WORD]) >> (offset % BITS_PER_TAG_WORD);
    if (word) return offset + static_cast<unsigned>(__builtin_ctzl(word));
    offset = (offset + BITS_PER_TAG_WORD) & ~(BITS_PER_TAG_WORD - 1);
  }
  return RADIX_TREE_MAP_SIZE;
}

// Sets the tag on a slot and upward, stopping at the first node where it was set.
void node_tag_set(radix_tree_root* root, radix_tree_node* node, unsigned tag, unsigned offset) {
  while (node) {
    if (tag_get(node, tag, offset)) return;
    tag_set(node, tag, offset);
    offset = node->offset;
    node = node->parent;
  }
  if (!root_tag_get(root, tag)) root_tag_set(root, tag);
}

// Clears the tag on a slot and upward while the subtree no longer holds it.
void node_tag_clear(radix_tree_root* root, radix_tree_node* node, unsigned tag, unsigned offset) {
  while (node) {
    if (!tag_get(node, tag, offset)) return;
    tag_clear(node, tag, offset);
    if (any_tag_set(node, tag)) return;
    offset = node->offset;
    node = node->parent;
  }
  // Past the top node: nothing in the tree carries the tag any more.
  if (root_tag_get(root, tag)) root_tag_clear(root, tag);
}

// --- nodes ---

void node_ctor(void* arg) {
  auto* node = static_cast<radix_tree_node*>(arg);
  memset(node, 0, sizeof(*node));
  INIT_LIST_HEAD(&node->user_list);
}

radix_tree_node* node_alloc(radix_tree_root* root, radix_tree_node* parent, unsigned shift, unsigned offset,
                            unsigned count, unsigned exceptional) {
  radix_tree_node* ret = nullptr;
  gfp_t gfp = root_gfp_mask(root);

  if (!gfpflags_allow_blocking(gfp) && !in_interrupt()) {
    // Without sleeping: the cache first, quietly, then the nodes preloaded for this
    // processor.
    ret = static_cast<radix_tree_node*>(kmem_cache_alloc(radix_tree_node_cachep, gfp | __GFP_NOWARN));
    if (!ret) {
      radix_tree_pool* rtp = this_cpu_ptr(radix_tree_preloads);
      if (rtp->pool_count) {
        ret = rtp->pool_first;
        rtp->pool_first = static_cast<radix_tree_node*>(ret->user_word);
        ret->user_word = nullptr;
        rtp->pool_count--;
      }
    }
  } else {
    ret = static_cast<radix_tree_node*>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
  }
  if (!ret) return nullptr;
  BUG_ON(radix_tree_is_internal_node(ret));
  ret->parent = parent;
  ret->shift = static_cast<u8>(shift);
  ret->offset = static_cast<u8>(offset);
  ret->count = static_cast<u8>(count);
  ret->exceptional_count = static_cast<u8>(exceptional);
  return ret;
}

void node_rcu_free(rcu_head* head) {
  auto* node = container_of(head, radix_tree_node, rcu);
  // Back to the cache in the constructor's state, so that allocation needs no clearing.
  memset(node->slots, 0, sizeof(node->slots));
  memset(node->tags, 0, sizeof(node->tags));
  node->user_word = nullptr;
  INIT_LIST_HEAD(&node->user_list);
  kmem_cache_free(radix_tree_node_cachep, node);
}

inline void node_free(radix_tree_node* node) { call_rcu_sched(&node->rcu, node_rcu_free); }

// Fills this processor's pool to nr nodes.
int fill_pool(gfp_t gfp, unsigned nr) {
  gfp &= ~__GFP_ACCOUNT;
  radix_tree_pool* rtp = this_cpu_ptr(radix_tree_preloads);
  while (rtp->pool_count < nr) {
    auto* node = static_cast<radix_tree_node*>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
    if (!node) return -ENOMEM;
    // The allocation may have slept; look at this processor's pool again.
    rtp = this_cpu_ptr(radix_tree_preloads);
    if (rtp->pool_count < nr) {
      node->user_word = rtp->pool_first;
      rtp->pool_first = node;
      rtp->pool_count++;
    } else {
      kmem_cache_free(radix_tree_node_cachep, node);
    }
  }
  return 0;
}

// --- growing, shrinking, deleting nodes ---

// Adds levels on top until the tree covers index; returns the new shift one above the
// top node, or -ENOMEM.
int extend(radix_tree_root* root, unsigned long index, unsigned shift) {
  unsigned maxshift = shift;
  while (index > shift_maxindex(maxshift)) maxshift += RADIX_TREE_MAP_SHIFT;

  void* entry = root->top_entry;
  if (!entry) return static_cast<int>(maxshift + RADIX_TREE_MAP_SHIFT);

  do {
    radix_tree_node* node = node_alloc(root, nullptr, shift, 0, 1, 0);
    if (!node) return -ENOMEM;
    for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
      if (root_tag_get(root, tag)) tag_set(node, tag, 0);
    BUG_ON(shift > RADIX_TREE_INDEX_BITS);
    if (radix_tree_is_internal_node(entry))
      entry_to_node(entry)->parent = node;
    else if (radix_tree_exceptional_entry(entry))
      node->exceptional_count = 1;
    node->slots[0] = entry;
    entry = node_to_entry(node);
    rcu_assign_pointer(root->top_entry, entry);
    shift += RADIX_TREE_MAP_SHIFT;
  } while (shift <= maxshift);
  return static_cast<int>(maxshift + RADIX_TREE_MAP_SHIFT);
}

// Removes top nodes that keep only slot 0.
bool shrink(radix_tree_root* root, radix_tree_update_node_t update_node, void* priv) {
  bool shrunk = false;
  for (;;) {
    void* top = root->top_entry;
    if (!radix_tree_is_internal_node(top)) break;
    radix_tree_node* node = entry_to_node(top);
    if (node->count != 1) break;
    void* child = node->slots[0];
    if (!child) break;
    // An item may only move into the root when it stands for index 0 alone.
    if (!radix_tree_is_internal_node(child) && node->shift) break;

    if (radix_tree_is_internal_node(child)) entry_to_node(child)->parent = nullptr;
    // Readers that already reached the old top either find the moved child in slot 0
    // still or, when it was an item, the retry marker sending them back to the root.
    WRITE_ONCE(root->top_entry, child);
    node->count = 0;
    if (!radix_tree_is_internal_node(child)) {
      WRITE_ONCE(node->slots[0], RADIX_TREE_RETRY);
      if (update_node) update_node(node, priv);
    }
    WARN_ON_ONCE(!list_empty(&node->user_list));
    node_free(node);
    shrunk = true;
  }
  return shrunk;
}

bool delete_node(radix_tree_root* root, radix_tree_node* node, radix_tree_update_node_t update_node, void* priv) {
  bool deleted = false;
  do {
    if (node->count) {
      if (node == entry_to_node(root->top_entry)) deleted |= shrink(root, update_node, priv);
      return deleted;
    }
    radix_tree_node* parent = node->parent;
    if (parent) {
      WRITE_ONCE(parent->slots[node->offset], nullptr);
      parent->count--;
    } else {
      root_tag_clear_all(root);
      WRITE_ONCE(root->top_entry, nullptr);
    }
    WARN_ON_ONCE(!list_empty(&node->user_list));
    node_free(node);
    deleted = true;
    node = parent;
  } while (node);
  return deleted;
}

void replace_slot(radix_tree_root* root, radix_tree_node* node, void** slot, void* item, bool warn_typeswitch) {
  void* old = rcu_dereference_raw(*slot);
  WARN_ON_ONCE(radix_tree_is_internal_node(item));
  int count = !!item - !!old;
  int exceptional = !!radix_tree_exceptional_entry(item) - !!radix_tree_exceptional_entry(old);
  WARN_ON_ONCE(warn_typeswitch && (count || exceptional));
  if (node) {
    node->count = static_cast<u8>(node->count + count);
    node->exceptional_count = static_cast<u8>(node->exceptional_count + exceptional);
  }
  rcu_assign_pointer(*slot, item);
}

unsigned long iter_offset(const radix_tree_iter* iter) {
  return (iter->index >> iter->node->shift) & RADIX_TREE_MAP_MASK;
}

void set_iter_tags(radix_tree_iter* iter, const radix_tree_node* node, unsigned offset, unsigned tag) {
  unsigned tag_long = offset / BITS_PER_TAG_WORD;
  unsigned tag_bit = offset % BITS_PER_TAG_WORD;
  iter->tags = node->tags[tag][tag_long] >> tag_bit;
  if (tag_long < RADIX_TREE_TAG_LONGS - 1) {
    // Only one word of tags fits the walker: clip the chunk to 32 slots.
    if (tag_bit) iter->tags |= node->tags[tag][tag_long + 1] << (BITS_PER_TAG_WORD - tag_bit);
    iter->next_index = __radix_tree_iter_add(iter, BITS_PER_TAG_WORD);
  }
}

}  // namespace

// --- start-up and preloading ---

void radix_tree_init() {
  radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(radix_tree_node), 0,
                                             SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, node_ctor);
  height_to_maxnodes[0] = 0;
  for (unsigned h = 1; h <= RADIX_TREE_MAX_PATH; h++)
    height_to_maxnodes[h] = height_to_maxnodes[h - 1] * RADIX_TREE_MAP_SIZE + 1;
  int ret = __cpuhp_setup_state(CPUHP_RADIX_DEAD, "lib/radix:dead", false, nullptr, radix_tree_cpu_dead, false);
  WARN_ON(ret < 0);
}

int radix_tree_preload(gfp_t gfp) {
  WARN_ON_ONCE(!gfpflags_allow_blocking(gfp));
  return fill_pool(gfp, RADIX_TREE_PRELOAD_SIZE);
}

int radix_tree_maybe_preload(gfp_t gfp) {
  if (gfpflags_allow_blocking(gfp)) return fill_pool(gfp, RADIX_TREE_PRELOAD_SIZE);
  return 0;
}

int radix_tree_maybe_preload_order(gfp_t gfp, int order) {
  if (!gfpflags_allow_blocking(gfp)) return 0;
  if (order < 0 || order >= static_cast<int>(RADIX_TREE_INDEX_BITS)) return -EINVAL;
  // A large entry needs its subtrees whole, plus the path above them.
  unsigned long nr_subtrees = 1ul << order;
  unsigned height = 0;
  while (nr_subtrees > RADIX_TREE_MAP_SIZE) {
    nr_subtrees >>= RADIX_TREE_MAP_SHIFT;
    height++;
  }
  unsigned long nr_nodes = RADIX_TREE_PRELOAD_SIZE - height + nr_subtrees * height_to_maxnodes[height];
  return fill_pool(gfp, static_cast<unsigned>(nr_nodes));
}

int radix_tree_cpu_dead(unsigned cpu) {
  radix_tree_pool* rtp = per_cpu_ptr(radix_tree_preloads, cpu);
  while (rtp->pool_count) {
    radix_tree_node* node = rtp->pool_first;
    rtp->pool_first = static_cast<radix_tree_node*>(node->user_word);
    node->user_word = nullptr;
    kmem_cache_free(radix_tree_node_cachep, node);
    rtp->pool_count--;
  }
  return 0;
}

// --- insertion and lookup ---

int __radix_tree_create(radix_tree_root* root, unsigned long index, unsigned order, radix_tree_node** nodep,
                        void*** slotp) {
  radix_tree_node* node = nullptr;
  void* child;
  void** slot = &root->top_entry;
  unsigned long maxindex;
  unsigned offset = 0;
  unsigned long max = index | ((order < RADIX_TREE_INDEX_BITS ? 1ul << order : 0ul) - 1);

  unsigned shift = load_root(root, &child, &maxindex);
  // Make sure the tree is high enough.
  if (order > 0 && order < RADIX_TREE_INDEX_BITS && max == (1ul << order) - 1) max++;
  if (max > maxindex) {
    int error = extend(root, max, shift);
    if (error < 0) return error;
    shift = static_cast<unsigned>(error);
    child = root->top_entry;
  }

  while (shift > order) {
    shift -= RADIX_TREE_MAP_SHIFT;
    if (!child) {
      // A new node on the path, complete before it is published.
      radix_tree_node* n = node_alloc(root, node, shift, offset, 0, 0);
      if (!n) return -ENOMEM;
      child = node_to_entry(n);
      rcu_assign_pointer(*slot, child);
      if (node) node->count++;
    } else if (!radix_tree_is_internal_node(child)) {
      break;
    }
    node = entry_to_node(child);
    offset = descend(node, &child, index);
    slot = &node->slots[offset];
  }

  if (nodep) *nodep = node;
  if (slotp) *slotp = slot;
  return 0;
}

int __radix_tree_insert(radix_tree_root* root, unsigned long index, unsigned order, void* item) {
  BUG_ON(reinterpret_cast<uintptr_t>(item) & RADIX_TREE_INTERNAL_NODE);
  // A null item would count as an entry that no lookup can find or delete.
  if (!item) return -EINVAL;
  radix_tree_node* node;
  void** slot;
  int error = __radix_tree_create(root, index, order, &node, &slot);
  if (error) return error;
  if (*slot) return -EEXIST;
  rcu_assign_pointer(*slot, item);

  if (node) {
    unsigned offset = slot_offset(node, slot);
    node->count++;
    if (radix_tree_exceptional_entry(item)) node->exceptional_count++;
    BUG_ON(tag_get(node, 0, offset) || tag_get(node, 1, offset) || tag_get(node, 2, offset));
  } else {
    BUG_ON(root->alloc_flags & ~RADIX_TREE_GFP_MASK);
  }
  return 0;
}

void* __radix_tree_lookup(radix_tree_root* root, unsigned long index, radix_tree_node** nodep, void*** slotp) {
  radix_tree_node* parent;
  void** slot;
  void* node;
  unsigned long maxindex;

restart:
  parent = nullptr;
  slot = &root->top_entry;
  load_root(root, &node, &maxindex);
  if (index > maxindex) return nullptr;

  while (radix_tree_is_internal_node(node)) {
    if (node == RADIX_TREE_RETRY) goto restart;
    parent = entry_to_node(node);
    unsigned offset = descend(parent, &node, index);
    slot = parent->slots + offset;
  }

  if (nodep) *nodep = parent;
  if (slotp) *slotp = slot;
  return node;
}

void** radix_tree_lookup_slot(radix_tree_root* root, unsigned long index) {
  void** slot;
  if (!__radix_tree_lookup(root, index, nullptr, &slot)) return nullptr;
  return slot;
}

void* radix_tree_lookup(radix_tree_root* root, unsigned long index) {
  return __radix_tree_lookup(root, index, nullptr, nullptr);
}

// --- replacement and deletion ---

void __radix_tree_replace(radix_tree_root* root, radix_tree_node* node, void** slot, void* item,
                          radix_tree_update_node_t update_node, void* priv) {
  // Only the root slot may change emptiness or type without a node to account it.
  replace_slot(root, node, slot, item, !node && slot != &root->top_entry);
  if (!node) return;
  if (update_node) update_node(node, priv);
  delete_node(root, node, update_node, priv);
}

void radix_tree_replace_slot(radix_tree_root* root, void** slot, void* item) {
  replace_slot(root, nullptr, slot, item, true);
}

void radix_tree_iter_replace(radix_tree_root* root, const radix_tree_iter* iter, void** slot, void* item) {
  __radix_tree_replace(root, iter->node, slot, item, nullptr, nullptr);
}

void __radix_tree_delete_node(radix_tree_root* root, radix_tree_node* node, radix_tree_update_node_t update_node,
                              void* priv) {
  delete_node(root, node, update_node, priv);
}

void* radix_tree_delete_item(radix_tree_root* root, unsigned long index, void* item) {
  radix_tree_node* node;
  void** slot;
  void* entry = __radix_tree_lookup(root, index, &node, &slot);
  if (!entry) return nullptr;
  if (item && entry != item) return nullptr;

  if (!node) {
    root_tag_clear_all(root);
    WRITE_ONCE(root->top_entry, nullptr);
    return entry;
  }

  unsigned offset = slot_offset(node, slot);
  for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++) node_tag_clear(root, node, tag, offset);
  __radix_tree_replace(root, node, slot, nullptr, nullptr, nullptr);
  return entry;
}

void* radix_tree_delete(radix_tree_root* root, unsigned long index) {
  return radix_tree_delete_item(root, index, nullptr);
}

// --- tags ---

void* radix_tree_tag_set(radix_tree_root* root, unsigned long index, unsigned tag) {
  void* node;
  unsigned long maxindex;
  load_root(root, &node, &maxindex);
  BUG_ON(index > maxindex);
  BUG_ON(!node);  // an empty tree has no item to tag

  while (radix_tree_is_internal_node(node)) {
    radix_tree_node* parent = entry_to_node(node);
    unsigned offset = descend(parent, &node, index);
    BUG_ON(!node);
    if (!tag_get(parent, tag, offset)) tag_set(parent, tag, offset);
  }

  if (!root_tag_get(root, tag)) root_tag_set(root, tag);
  return node;
}

void* radix_tree_tag_clear(radix_tree_root* root, unsigned long index, unsigned tag) {
  void* node;
  radix_tree_node* parent = nullptr;
  unsigned long maxindex;
  unsigned offset = 0;
  load_root(root, &node, &maxindex);
  if (index > maxindex) return nullptr;

  while (radix_tree_is_internal_node(node)) {
    parent = entry_to_node(node);
    offset = descend(parent, &node, index);
  }
  if (node) node_tag_clear(root, parent, tag, offset);
  return node;
}

int radix_tree_tag_get(radix_tree_root* root, unsigned long index, unsigned tag) {
  if (!root_tag_get(root, tag)) return 0;
  void* node;
  unsigned long maxindex;
  load_root(root, &node, &maxindex);
  if (index > maxindex || !node) return 0;

  while (radix_tree_is_internal_node(node)) {
    if (node == RADIX_TREE_RETRY) break;
    radix_tree_node* parent = entry_to_node(node);
    unsigned offset = descend(parent, &node, index);
    if (!node || !tag_get(parent, tag, offset)) return 0;
  }
  return 1;
}

int radix_tree_tagged(const radix_tree_root* root, unsigned tag) { return root_tag_get(root, tag); }

void radix_tree_iter_tag_set(radix_tree_root* root, const radix_tree_iter* iter, unsigned tag) {
  node_tag_set(root, iter->node, tag, iter->node ? static_cast<unsigned>(iter_offset(iter)) : 0);
}

void radix_tree_clear_tags(radix_tree_root* root, radix_tree_node* node, void** slot) {
  if (node) {
    unsigned offset = slot_offset(node, slot);
    for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++) node_tag_clear(root, node, tag, offset);
  } else {
    root_tag_clear_all(root);
  }
}

// --- walking ---

void** radix_tree_iter_resume(void** slot, radix_tree_iter* iter) {
  unsigned long next = __radix_tree_iter_add(iter, 1);
  if (next) {
    iter->index = next;
    iter->next_index = next;
  } else {
    // The current slot was the last index: leave the walker at its end (a zero
    // next_index after a non-zero index), rather than wrapping round to index 0.
    iter->next_index = 0;
  }
  iter->tags = 0;
  return nullptr;
}

void** radix_tree_next_chunk(radix_tree_root* root, radix_tree_iter* iter, unsigned flags) {
  unsigned tag = flags & RADIX_TREE_ITER_TAG_MASK;
  if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag)) return nullptr;

  // A zero next_index after a non-zero index: the walk went past the last index.
  unsigned long index = iter->next_index;
  if (!index && iter->index) return nullptr;

  radix_tree_node* node;
  void* child;
  unsigned long maxindex;
  unsigned offset;

restart:
  load_root(root, &child, &maxindex);
  if (index > maxindex) return nullptr;
  if (!child) return nullptr;

  if (!radix_tree_is_internal_node(child)) {
    // The single item held in the root.
    iter->index = index;
    iter->next_index = maxindex + 1;
    iter->tags = 1;
    iter->node = nullptr;
    return &root->top_entry;
  }

  do {
    node = entry_to_node(child);
    offset = descend(node, &child, index);

    if ((flags & RADIX_TREE_ITER_TAGGED) ? !tag_get(node, tag, offset) : !child) {
      // A hole: move to the next slot worth visiting in this node.
      if (flags & RADIX_TREE_ITER_CONTIG) return nullptr;
      if (flags & RADIX_TREE_ITER_TAGGED) {
        offset = find_next_tagged(node, tag, offset + 1);
      } else {
        while (++offset < RADIX_TREE_MAP_SIZE)
          if (rcu_dereference_raw(node->slots[offset])) break;
      }
      index &= ~node_maxindex(node);
      index += static_cast<unsigned long>(offset) << node->shift;
      if (!index) return nullptr;  // wrapped past the last index
      if (offset == RADIX_TREE_MAP_SIZE) goto restart;
      child = rcu_dereference_raw(node->slots[offset]);
    }

    if (!child) goto restart;
    if (child == RADIX_TREE_RETRY) break;
  } while (radix_tree_is_internal_node(child));

  iter->index = (index & ~node_maxindex(node)) | (static_cast<unsigned long>(offset) << node->shift);
  iter->next_index = (index | node_maxindex(node)) + 1;
  iter->node = node;
  if (flags & RADIX_TREE_ITER_TAGGED) set_iter_tags(iter, node, offset, tag);
  return node->slots + offset;
}

namespace {

// The walk behind the gang lookups: hands every entry (item or exceptional) in index
// order to emit until max_items were taken. An internal entry met in a slot (a node
// being changed under a lock-free reader) sends the walk back to the root at that index.
template <typename Emit>
unsigned gang_lookup(radix_tree_root* root, unsigned long first_index, unsigned max_items, unsigned flags,
                     Emit emit) {
  if (unlikely(!max_items)) return 0;
  radix_tree_iter iter;
  unsigned ret = 0;
  for (void** slot = radix_tree_iter_init(&iter, first_index);
       slot || (slot = radix_tree_next_chunk(root, &iter, flags)); slot = radix_tree_next_slot(slot, &iter, flags)) {
    void* entry = rcu_dereference_raw(*slot);
    if (!entry) continue;
    if (radix_tree_is_internal_node(entry)) {
      slot = radix_tree_iter_retry(&iter);
      continue;
    }
    emit(ret, slot, entry, iter.index);
    if (++ret == max_items) break;
  }
  return ret;
}

}  // namespace

unsigned radix_tree_gang_lookup(radix_tree_root* root, void** results, unsigned long first_index, unsigned max_items) {
  return gang_lookup(root, first_index, max_items, 0,
                     [&](unsigned i, void**, void* entry, unsigned long) { results[i] = entry; });
}

unsigned radix_tree_gang_lookup_slot(radix_tree_root* root, void*** results, unsigned long* indices,
                                     unsigned long first_index, unsigned max_items) {
  return gang_lookup(root, first_index, max_items, 0, [&](unsigned i, void** slot, void*, unsigned long index) {
    results[i] = slot;
    if (indices) indices[i] = index;
  });
}

unsigned radix_tree_gang_lookup_tag(radix_tree_root* root, void** results, unsigned long first_index,
                                    unsigned max_items, unsigned tag) {
  return gang_lookup(root, first_index, max_items, RADIX_TREE_ITER_TAGGED | tag,
                     [&](unsigned i, void**, void* entry, unsigned long) { results[i] = entry; });
}

unsigned radix_tree_gang_lookup_tag_slot(radix_tree_root* root, void*** results, unsigned long first_index,
                                         unsigned max_items, unsigned tag) {
  return gang_lookup(root, first_index, max_items, RADIX_TREE_ITER_TAGGED | tag,
                     [&](unsigned i, void** slot, void*, unsigned long) { results[i] = slot; });
}

}  // namespace krevo
