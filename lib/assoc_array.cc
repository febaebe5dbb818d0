// Associative arrays.
//
// Levels are bit positions in the index key in steps of 4; the segment of a key at level
// L is (chunk >> (L mod 32)) & 15. In a node at level L a metadata pointer sits in the
// slot of the segment at L of every key below it; a leaf may sit in any slot whose
// segment does not hold a metadata pointer, so a search that reaches a node whose slot
// for the key holds a leaf or nothing scans all 16 slots.
#include <climits>

#include <krevo/assoc_array.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/slab.h>
#include <krevo/string.h>

namespace krevo {

namespace {

constexpr unsigned long ALL_ONES = ~0ul;

inline int round_up_chunk(int level) {
  return (level + ASSOC_ARRAY_KEY_CHUNK_SIZE - 1) & ~ASSOC_ARRAY_KEY_CHUNK_MASK;
}
inline int key_words_for(int level) { return round_up_chunk(level) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT; }
inline size_t shortcut_size(int nr_words) {
  return sizeof(assoc_array_shortcut) + static_cast<size_t>(nr_words) * sizeof(unsigned long);
}

inline int segment_of(unsigned long chunk, int level) {
  return static_cast<int>((chunk >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK);
}

// Frees one node or shortcut.
void free_block(assoc_array_ptr* p) {
  if (assoc_array_ptr_is_shortcut(p))
    kfree(assoc_array_ptr_to_shortcut(p));
  else
    kfree(assoc_array_ptr_to_node(p));
}

// --- walking ---

enum class walk_status { tree_empty, terminal_node, wrong_shortcut };

struct walk_result {
  struct {
    assoc_array_node* node;  // the node in which the key would go
    int level;               // its level
    int slot;                // the slot of the key's segment
  } terminal_node;
  struct {
    assoc_array_shortcut* shortcut;
    int level;  // where the shortcut was reached
    int sc_level;
    unsigned long sc_segments;
    unsigned long dissimilarity;
  } wrong_shortcut;
};

walk_status walk(const assoc_array* array, const assoc_array_ops* ops, const void* index_key, walk_result* result) {
  assoc_array_ptr* cursor = rcu_dereference_raw(const_cast<assoc_array*>(array)->root);
  if (!cursor) return walk_status::tree_empty;

  int level = 0;
  unsigned long chunk;

jumped:
  chunk = ops->get_key_chunk(index_key, level);
  if (assoc_array_ptr_is_shortcut(cursor)) goto follow_shortcut;

consider_node : {
  assoc_array_node* node = assoc_array_ptr_to_node(cursor);
  int slot = segment_of(chunk, level);
  assoc_array_ptr* ptr = rcu_dereference_raw(node->slots[slot]);
  if (!assoc_array_ptr_is_meta(ptr)) {
    result->terminal_node.node = node;
    result->terminal_node.level = level;
    result->terminal_node.slot = slot;
    return walk_status::terminal_node;
  }
  cursor = ptr;
  if (assoc_array_ptr_is_node(ptr)) {
    level += ASSOC_ARRAY_LEVEL_STEP;
    if ((level & ASSOC_ARRAY_KEY_CHUNK_MASK) != 0) goto consider_node;
    goto jumped;
  }
}

follow_shortcut : {
  // Compare the key with the shortcut's, a word at a time; the shortcut holds the key
  // from level 0, and its last word only up to skip_to.
  assoc_array_shortcut* shortcut = assoc_array_ptr_to_shortcut(cursor);
  int sc_level = level + ASSOC_ARRAY_LEVEL_STEP;
  BUG_ON(sc_level > shortcut->skip_to);
  while (sc_level < shortcut->skip_to) {
    if ((sc_level & ASSOC_ARRAY_KEY_CHUNK_MASK) == 0) chunk = ops->get_key_chunk(index_key, sc_level);
    unsigned long sc_segments = shortcut->key_words[sc_level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT];
    unsigned long dissimilarity = chunk ^ sc_segments;
    int next_sc_level;
    if (round_up_chunk(sc_level + 1) > shortcut->skip_to) {
      int shift = shortcut->skip_to & ASSOC_ARRAY_KEY_CHUNK_MASK;
      dissimilarity &= ~(ALL_ONES << shift);
      next_sc_level = shortcut->skip_to;
    } else {
      next_sc_level = round_up_chunk(sc_level + 1);
    }
    if (dissimilarity) {
      result->wrong_shortcut.shortcut = shortcut;
      result->wrong_shortcut.level = level;
      result->wrong_shortcut.sc_level = sc_level;
      result->wrong_shortcut.sc_segments = sc_segments;
      result->wrong_shortcut.dissimilarity = dissimilarity;
      return walk_status::wrong_shortcut;
    }
    sc_level = next_sc_level;
  }
  // The key matches the shortcut: go on at its target.
  cursor = rcu_dereference_raw(shortcut->next_node);
  bool new_chunk = ((level ^ sc_level) & ~ASSOC_ARRAY_KEY_CHUNK_MASK) != 0;
  level = sc_level;
  if (new_chunk) goto jumped;
  goto consider_node;
}
}

// Calls the iterator for every object below root, stopping on returning to stop (the
// root's parent). All leaves of a node are visited before its subtrees, so a node split
// by a concurrent insertion may show leaves twice but never hides one.
int subtree_iterate(const assoc_array_ptr* root, const assoc_array_ptr* stop,
                    int (*iterator)(const void* object, void* data), void* data) {
  const assoc_array_ptr* cursor = root;
  const assoc_array_node* node;
  int slot;

begin_node:
  if (assoc_array_ptr_is_shortcut(cursor))
    cursor = rcu_dereference_raw(assoc_array_ptr_to_shortcut(cursor)->next_node);
  node = assoc_array_ptr_to_node(cursor);
  {
    bool has_meta = false;
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
      assoc_array_ptr* ptr = rcu_dereference_raw(const_cast<assoc_array_node*>(node)->slots[slot]);
      if (!ptr) continue;
      if (assoc_array_ptr_is_meta(ptr)) {
        has_meta = true;
        continue;
      }
      int ret = iterator(assoc_array_ptr_to_leaf(ptr), data);
      if (ret) return ret;
    }
    if (!has_meta) goto finished_node;
    slot = 0;
  }

continue_node:
  node = assoc_array_ptr_to_node(cursor);
  for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
    assoc_array_ptr* ptr = rcu_dereference_raw(const_cast<assoc_array_node*>(node)->slots[slot]);
    if (ptr && assoc_array_ptr_is_meta(ptr)) {
      cursor = ptr;
      goto begin_node;
    }
  }

finished_node : {
  // Up to the parent node (past a shortcut) and on with its next slot.
  const assoc_array_ptr* parent = rcu_dereference_raw(const_cast<assoc_array_node*>(node)->back_link);
  slot = node->parent_slot;
  if (parent == stop) return 0;
  if (assoc_array_ptr_is_shortcut(parent)) {
    const assoc_array_shortcut* shortcut = assoc_array_ptr_to_shortcut(parent);
    cursor = parent;
    parent = rcu_dereference_raw(const_cast<assoc_array_shortcut*>(shortcut)->back_link);
    slot = shortcut->parent_slot;
    if (parent == stop) return 0;
  }
  cursor = parent;
  slot++;
  goto continue_node;
}
}

// Frees every block below root and, with ops, every object; checks on the way that each
// block's back link and parent slot name the block it was reached from.
void destroy_subtree(assoc_array_ptr* root, const assoc_array_ops* ops) {
  if (!root) return;
  assoc_array_ptr* cursor = root;
  assoc_array_ptr* parent = nullptr;
  int slot = -1;
  assoc_array_node* node;

descend:
  if (assoc_array_ptr_is_shortcut(cursor)) {
    assoc_array_shortcut* shortcut = assoc_array_ptr_to_shortcut(cursor);
    BUG_ON(shortcut->back_link != parent);
    BUG_ON(slot != -1 && shortcut->parent_slot != slot);
    parent = cursor;
    cursor = shortcut->next_node;
    slot = 0;
    if (!cursor) goto ascend;  // a copy cut short by an allocation failure
  }
  node = assoc_array_ptr_to_node(cursor);
  BUG_ON(node->back_link != parent);
  BUG_ON(slot != -1 && node->parent_slot != slot);
  slot = 0;

scan:
  for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
    assoc_array_ptr* ptr = node->slots[slot];
    if (!ptr) continue;
    if (assoc_array_ptr_is_meta(ptr)) {
      parent = cursor;
      cursor = ptr;
      goto descend;
    }
    if (ops) ops->free_object(assoc_array_ptr_to_leaf(ptr));
  }
  // This node is done: free it and go back up.
  parent = node->back_link;
  slot = node->parent_slot;
  kfree(node);
  if (cursor == root) return;

ascend:
  cursor = parent;
  if (assoc_array_ptr_is_shortcut(cursor)) {
    assoc_array_shortcut* shortcut = assoc_array_ptr_to_shortcut(cursor);
    parent = shortcut->back_link;
    slot = shortcut->parent_slot;
    kfree(shortcut);
    if (cursor == root) return;
    cursor = parent;
  }
  node = assoc_array_ptr_to_node(cursor);
  slot++;
  goto scan;
}

// The link that points at a block: the root, the parent node's slot, or the parent
// shortcut's next_node.
assoc_array_ptr** link_to(assoc_array* array, assoc_array_ptr* back_link, int parent_slot) {
  if (!back_link) return &array->root;
  BUG_ON(assoc_array_ptr_is_leaf(back_link));
  if (assoc_array_ptr_is_node(back_link)) return &assoc_array_ptr_to_node(back_link)->slots[parent_slot];
  return &assoc_array_ptr_to_shortcut(back_link)->next_node;
}

// --- insertion ---

// New blocks of an edit, recorded in new_blocks[block] so that cancelling frees them.
assoc_array_node* new_node(assoc_array_edit* edit, int block) {
  auto* node = static_cast<assoc_array_node*>(kzalloc(sizeof(assoc_array_node), GFP_KERNEL));
  if (node) edit->new_blocks[block] = assoc_array_node_to_ptr(node);
  return node;
}

assoc_array_shortcut* new_shortcut(assoc_array_edit* edit, int block, int skip_to, assoc_array_ptr* back_link,
                                   int parent_slot, assoc_array_ptr* next_node) {
  auto* s = static_cast<assoc_array_shortcut*>(kzalloc(shortcut_size(key_words_for(skip_to)), GFP_KERNEL));
  if (!s) return nullptr;
  edit->new_blocks[block] = assoc_array_shortcut_to_ptr(s);
  s->back_link = back_link;
  s->parent_slot = parent_slot;
  s->next_node = next_node;
  s->skip_to = skip_to;
  return s;
}

// Clears the key bits at and above skip_to in the shortcut's last word.
void clip_key_words(assoc_array_shortcut* s) {
  if (s->skip_to & ASSOC_ARRAY_KEY_CHUNK_MASK)
    s->key_words[key_words_for(s->skip_to) - 1] &= ~(ALL_ONES << (s->skip_to & ASSOC_ARRAY_KEY_CHUNK_MASK));
}

bool insert_in_empty_tree(assoc_array_edit* edit) {
  assoc_array_node* node = new_node(edit, 0);
  if (!node) return false;
  edit->leaf_slot = &node->slots[0];
  edit->count_node = node;
  edit->link_fixes[0].ptr = &edit->array->root;
  edit->link_fixes[0].to = assoc_array_node_to_ptr(node);
  return true;
}

// Splits a full node into A (in its place) and B (in A's slot s, holding every entry of
// segment s); edit->segments holds the segments of the node's 16 slots and of the new
// key at A's level. A's back link and parent slot are already set.
void split_node(assoc_array_edit* edit, assoc_array_node* node, assoc_array_node* a, assoc_array_node* b) {
  assoc_array_ptr* a_ptr = assoc_array_node_to_ptr(a);
  a->leaf_count = node->leaf_count;
  b->back_link = a_ptr;
  b->leaf_count = 0;

  // The first segment that occurs twice among the old leaves and the new key.
  int s = -1;
  for (int i = 0; i < ASSOC_ARRAY_FAN_OUT && s < 0; i++) {
    if (edit->segments[i] == 0xff) continue;
    for (int j = i + 1; j <= ASSOC_ARRAY_FAN_OUT; j++)
      if (edit->segments[j] == edit->segments[i]) {
        s = edit->segments[i];
        break;
      }
  }
  BUG_ON(s < 0);
  b->parent_slot = static_cast<u8>(s);

  // A keeps the metadata where it was; their back links will name A.
  for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
    if (edit->segments[i] != 0xff) continue;
    assoc_array_ptr* ptr = node->slots[i];
    a->slots[i] = ptr;
    if (assoc_array_ptr_is_node(ptr))
      edit->backlink_fixes[i] = &assoc_array_ptr_to_node(ptr)->back_link;
    else
      edit->backlink_fixes[i] = &assoc_array_ptr_to_shortcut(ptr)->back_link;
  }
  edit->backlink_target = a_ptr;
  BUG_ON(a->slots[s]);
  a->slots[s] = assoc_array_node_to_ptr(b);

  int b_next = 0, a_next = 0;
  for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
    if (edit->segments[i] == 0xff) continue;
    if (edit->segments[i] == s) {
      b->slots[b_next++] = node->slots[i];
      b->leaf_count++;
    } else {
      while (a->slots[a_next]) a_next++;
      a->slots[a_next++] = node->slots[i];
    }
  }
  if (edit->segments[ASSOC_ARRAY_FAN_OUT] == s) {
    edit->leaf_slot = &b->slots[b_next++];
    edit->count_node = b;
  } else {
    while (a->slots[a_next]) a_next++;
    BUG_ON(a_next >= ASSOC_ARRAY_FAN_OUT);
    edit->leaf_slot = &a->slots[a_next];
    edit->count_node = a;
  }
  BUG_ON(b_next < 2);
  edit->old_block = assoc_array_node_to_ptr(node);
}

bool insert_into_terminal_node(assoc_array_edit* edit, const assoc_array_ops* ops, const void* index_key,
                               const walk_result* result) {
  assoc_array_node* node = result->terminal_node.node;
  int level = result->terminal_node.level;

  // The same key already present: replace the object. Else the highest free slot.
  int free_slot = -1;
  for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
    assoc_array_ptr* ptr = node->slots[i];
    if (!ptr) {
      free_slot = i;
      continue;
    }
    if (assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) {
      edit->leaf_slot = &node->slots[i];
      edit->dead_leaf = ptr;
      return true;
    }
  }
  if (free_slot >= 0) {
    edit->leaf_slot = &node->slots[free_slot];
    edit->count_node = node;
    return true;
  }

  // The node is full: it is replaced by A, with B below it.
  assoc_array_node* a = new_node(edit, 0);
  if (!a) return false;
  assoc_array_node* b = new_node(edit, 1);
  if (!b) return false;
  assoc_array_ptr* a_ptr = assoc_array_node_to_ptr(a);

  bool has_meta = false;
  for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
    assoc_array_ptr* ptr = node->slots[i];
    if (assoc_array_ptr_is_meta(ptr)) {
      edit->segments[i] = 0xff;
      has_meta = true;
    } else {
      edit->segments[i] =
          static_cast<u8>(segment_of(ops->get_object_key_chunk(assoc_array_ptr_to_leaf(ptr), level), level));
    }
  }
  edit->segments[ASSOC_ARRAY_FAN_OUT] = static_cast<u8>(segment_of(ops->get_key_chunk(index_key, level), level));
  edit->link_fixes[0].ptr = link_to(edit->array, node->back_link, node->parent_slot);
  edit->link_fixes[0].to = a_ptr;

  bool all_same = !has_meta;
  for (int i = 1; i < ASSOC_ARRAY_FAN_OUT && all_same; i++)
    if (edit->segments[i] != edit->segments[0]) all_same = false;

  if (!all_same) {
    a->back_link = node->back_link;
    a->parent_slot = node->parent_slot;
    split_node(edit, node, a, b);
    return true;
  }

  int common = edit->segments[0];
  if (edit->segments[ASSOC_ARRAY_FAN_OUT] != common) {
    // The old leaves all go one way, the new key another: they move down into B.
    a->back_link = node->back_link;
    a->parent_slot = node->parent_slot;
    a->leaf_count = node->leaf_count;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) b->slots[i] = node->slots[i];
    b->back_link = a_ptr;
    b->parent_slot = static_cast<u8>(common);
    b->leaf_count = node->leaf_count;
    a->slots[common] = assoc_array_node_to_ptr(b);
    edit->leaf_slot = &a->slots[edit->segments[ASSOC_ARRAY_FAN_OUT]];
    edit->count_node = a;
    edit->old_block = assoc_array_node_to_ptr(node);
    return true;
  }

  // All 17 keys agree at this level: a shortcut skips to where they first differ. Keys
  // that differ among themselves at bit x differ from the new key at x or before, so
  // comparing the new key with each old one finds that place.
  int diff = INT_MAX;
  for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
    int x = ops->diff_objects(assoc_array_ptr_to_leaf(node->slots[i]), index_key);
    BUG_ON(x < 0);
    if (x < diff) diff = x;
  }
  BUG_ON(diff < level + ASSOC_ARRAY_LEVEL_STEP);
  int skip_to = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
  BUG_ON(skip_to <= 0);

  assoc_array_shortcut* s0 = new_shortcut(edit, 2, skip_to, node->back_link, node->parent_slot, a_ptr);
  if (!s0) return false;
  assoc_array_ptr* s0_ptr = assoc_array_shortcut_to_ptr(s0);
  edit->link_fixes[0].to = s0_ptr;
  for (int i = 0; i < key_words_for(skip_to); i++)
    s0->key_words[i] = ops->get_key_chunk(index_key, i * ASSOC_ARRAY_KEY_CHUNK_SIZE);
  clip_key_words(s0);
  a->back_link = s0_ptr;
  a->parent_slot = 0;

  // A decodes at skip_to: split there.
  for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
    edit->segments[i] = static_cast<u8>(
        segment_of(ops->get_object_key_chunk(assoc_array_ptr_to_leaf(node->slots[i]), skip_to), skip_to));
  edit->segments[ASSOC_ARRAY_FAN_OUT] = static_cast<u8>(segment_of(ops->get_key_chunk(index_key, skip_to), skip_to));
  split_node(edit, node, a, b);
  return true;
}

// The key leaves a shortcut's path part-way: a new node A goes where they part, with the
// rest of the old path (a shortcut S1, or the old target itself) in one slot and the new
// object in another; a shortcut S0 in front of A covers what is left before it.
bool insert_mid_shortcut(assoc_array_edit* edit, const walk_result* result) {
  assoc_array_shortcut* shortcut = result->wrong_shortcut.shortcut;
  int level = result->wrong_shortcut.level;
  int sc_level = result->wrong_shortcut.sc_level;
  unsigned long sc_segments = result->wrong_shortcut.sc_segments;

  int diff = __builtin_ctzl(result->wrong_shortcut.dissimilarity) & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
  diff += sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK;

  if (!shortcut->back_link) {
    edit->link_fixes[0].ptr = &edit->array->root;
  } else {
    BUG_ON(!assoc_array_ptr_is_node(shortcut->back_link));  // a shortcut above a shortcut
    edit->link_fixes[0].ptr = &assoc_array_ptr_to_node(shortcut->back_link)->slots[shortcut->parent_slot];
  }
  edit->old_block = assoc_array_shortcut_to_ptr(shortcut);

  assoc_array_node* a = new_node(edit, 0);
  if (!a) return false;
  assoc_array_ptr* a_ptr = assoc_array_node_to_ptr(a);
  edit->count_node = a;
  assoc_array_node* side = assoc_array_ptr_to_node(shortcut->next_node);
  a->leaf_count = side->leaf_count;

  // A node put straight into the link decodes at the level one below the parent node,
  // or at level 0 in the root.
  int direct_level = shortcut->back_link ? level + ASSOC_ARRAY_LEVEL_STEP : 0;
  if (diff > direct_level) {
    assoc_array_shortcut* s0 = new_shortcut(edit, 1, diff, shortcut->back_link, shortcut->parent_slot, a_ptr);
    if (!s0) return false;
    assoc_array_ptr* s0_ptr = assoc_array_shortcut_to_ptr(s0);
    edit->link_fixes[0].to = s0_ptr;
    memcpy(s0->key_words, shortcut->key_words, static_cast<size_t>(key_words_for(diff)) * sizeof(unsigned long));
    clip_key_words(s0);
    a->back_link = s0_ptr;
    a->parent_slot = 0;
  } else {
    edit->link_fixes[0].to = a_ptr;
    a->back_link = shortcut->back_link;
    a->parent_slot = static_cast<u8>(shortcut->parent_slot);
  }

  // The old path's slot in A.
  int t = segment_of(sc_segments, diff);

  if (diff + ASSOC_ARRAY_LEVEL_STEP < shortcut->skip_to) {
    assoc_array_shortcut* s1 = new_shortcut(edit, 2, shortcut->skip_to, a_ptr, t, shortcut->next_node);
    if (!s1) return false;
    assoc_array_ptr* s1_ptr = assoc_array_shortcut_to_ptr(s1);
    memcpy(s1->key_words, shortcut->key_words,
           static_cast<size_t>(key_words_for(shortcut->skip_to)) * sizeof(unsigned long));
    a->slots[t] = s1_ptr;
    edit->link_fixes[1].ptr = &side->back_link;
    edit->link_fixes[1].to = s1_ptr;
  } else {
    // The old target hangs straight below A; its slot number changes before its back
    // link (which readers follow), and the old shortcut does not care about either.
    edit->slot_fix[0].p = &side->parent_slot;
    edit->slot_fix[0].to = static_cast<u8>(t);
    edit->link_fixes[1].ptr = &side->back_link;
    edit->link_fixes[1].to = a_ptr;
    a->slots[t] = shortcut->next_node;
  }

  edit->leaf_slot = &a->slots[t == 0 ? 1 : 0];
  return true;
}

// --- deletion ---

struct collapse_ctx {
  assoc_array_node* node;
  const void* skip_leaf;
  int slot;
};

int collapse_iterator(const void* leaf, void* data) {
  auto* c = static_cast<collapse_ctx*>(data);
  if (leaf == c->skip_leaf) return 0;
  BUG_ON(c->slot >= ASSOC_ARRAY_FAN_OUT);
  c->node->slots[c->slot++] = assoc_array_leaf_to_ptr(leaf);
  return 0;
}

void rcu_cleanup(rcu_head* head) {
  auto* edit = container_of(head, assoc_array_edit, rcu);
  if (edit->dead_leaf && edit->ops->free_object) edit->ops->free_object(assoc_array_ptr_to_leaf(edit->dead_leaf));
  if (edit->old_block) free_block(edit->old_block);
  if (edit->old_subtree) {
    assoc_array_ptr* top = edit->old_subtree;
    if (assoc_array_ptr_is_shortcut(top))
      assoc_array_ptr_to_shortcut(top)->back_link = nullptr;
    else
      assoc_array_ptr_to_node(top)->back_link = nullptr;
    destroy_subtree(top, edit->subtree_ops);
  }
  kfree(edit);
}

assoc_array_edit* new_edit(assoc_array* array, const assoc_array_ops* ops) {
  auto* edit = static_cast<assoc_array_edit*>(kzalloc(sizeof(assoc_array_edit), GFP_KERNEL));
  if (!edit) return nullptr;
  edit->array = array;
  edit->ops = ops;
  return edit;
}

}  // namespace

void* assoc_array_find(const assoc_array* array, const assoc_array_ops* ops, const void* index_key) {
  walk_result result;
  if (walk(array, ops, index_key, &result) != walk_status::terminal_node) return nullptr;
  assoc_array_node* node = result.terminal_node.node;
  for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
    assoc_array_ptr* ptr = rcu_dereference_raw(node->slots[slot]);
    if (!ptr || assoc_array_ptr_is_meta(ptr)) continue;
    void* leaf = assoc_array_ptr_to_leaf(ptr);
    if (ops->compare_object(leaf, index_key)) return leaf;
  }
  return nullptr;
}

int assoc_array_iterate(const assoc_array* array, int (*iterator)(const void* object, void* data), void* data) {
  assoc_array_ptr* root = rcu_dereference_raw(const_cast<assoc_array*>(array)->root);
  if (!root) return 0;
  return subtree_iterate(root, nullptr, iterator, data);
}

assoc_array_edit* assoc_array_insert(assoc_array* array, const assoc_array_ops* ops, const void* index_key,
                                     void* object) {
  BUG_ON(assoc_array_ptr_is_meta(assoc_array_leaf_to_ptr(object)));
  assoc_array_edit* edit = new_edit(array, ops);
  if (!edit) return ERR_PTR<assoc_array_edit>(-ENOMEM);
  edit->leaf = assoc_array_leaf_to_ptr(object);
  edit->count_change = 1;

  walk_result result;
  bool ok = false;
  switch (walk(array, ops, index_key, &result)) {
    case walk_status::tree_empty: ok = insert_in_empty_tree(edit); break;
    case walk_status::terminal_node: ok = insert_into_terminal_node(edit, ops, index_key, &result); break;
    case walk_status::wrong_shortcut: ok = insert_mid_shortcut(edit, &result); break;
  }
  if (!ok) {
    assoc_array_cancel_edit(edit);
    return ERR_PTR<assoc_array_edit>(-ENOMEM);
  }
  return edit;
}

void assoc_array_insert_set_object(assoc_array_edit* edit, void* object) {
  BUG_ON(!object);
  edit->leaf = assoc_array_leaf_to_ptr(object);
}

assoc_array_edit* assoc_array_delete(assoc_array* array, const assoc_array_ops* ops, const void* index_key) {
  assoc_array_edit* edit = new_edit(array, ops);
  if (!edit) return ERR_PTR<assoc_array_edit>(-ENOMEM);
  edit->count_change = -1;

  walk_result result;
  if (walk(array, ops, index_key, &result) != walk_status::terminal_node) {
    kfree(edit);
    return nullptr;
  }
  assoc_array_node* node = result.terminal_node.node;
  int slot;
  for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
    assoc_array_ptr* ptr = node->slots[slot];
    if (ptr && assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) break;
  }
  if (slot == ASSOC_ARRAY_FAN_OUT) {
    kfree(edit);
    return nullptr;
  }

  edit->dead_leaf = node->slots[slot];
  edit->link_fixes[0].ptr = &node->slots[slot];
  edit->link_fixes[0].to = nullptr;
  edit->count_node = node;

  // The last object: the whole tree goes.
  BUG_ON(array->leaf_count == 0);
  if (array->leaf_count == 1) {
    edit->link_fixes[1].ptr = &array->root;
    edit->link_fixes[1].to = nullptr;
    edit->count_node = nullptr;
    edit->old_subtree = array->root;
    return edit;
  }

  // Collapse the highest subtree on the path that fits one node once the object is gone.
  if (node->leaf_count <= ASSOC_ARRAY_FAN_OUT + 1) {
    bool has_meta = false;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
      if (assoc_array_ptr_is_meta(node->slots[i])) has_meta = true;

    assoc_array_node* top = node;
    for (;;) {
      assoc_array_ptr* ptr = top->back_link;
      if (!ptr) break;
      if (assoc_array_ptr_is_shortcut(ptr)) {
        ptr = assoc_array_ptr_to_shortcut(ptr)->back_link;
        if (!ptr) break;
      }
      assoc_array_node* p = assoc_array_ptr_to_node(ptr);
      if (p->leaf_count > ASSOC_ARRAY_FAN_OUT + 1) break;
      top = p;
    }

    if (has_meta || top != node) {
      assoc_array_node* a = new_node(edit, 0);
      if (!a) {
        kfree(edit);
        return ERR_PTR<assoc_array_edit>(-ENOMEM);
      }
      a->back_link = top->back_link;
      a->parent_slot = top->parent_slot;
      a->leaf_count = top->leaf_count;
      edit->count_node = a;

      collapse_ctx c = {a, assoc_array_ptr_to_leaf(edit->dead_leaf), 0};
      subtree_iterate(assoc_array_node_to_ptr(top), top->back_link, collapse_iterator, &c);
      BUG_ON(static_cast<unsigned long>(c.slot) != a->leaf_count - 1);

      edit->link_fixes[1].ptr = link_to(array, top->back_link, top->parent_slot);
      edit->link_fixes[1].to = assoc_array_node_to_ptr(a);
      edit->old_subtree = assoc_array_node_to_ptr(top);
    }
  }
  return edit;
}

assoc_array_edit* assoc_array_clear(assoc_array* array, const assoc_array_ops* ops) {
  if (!array->root) return nullptr;
  assoc_array_edit* edit = new_edit(array, ops);
  if (!edit) return ERR_PTR<assoc_array_edit>(-ENOMEM);
  edit->subtree_ops = ops;
  edit->link_fixes[1].ptr = &array->root;
  edit->link_fixes[1].to = nullptr;
  edit->old_subtree = array->root;
  return edit;
}

void assoc_array_apply_edit(assoc_array_edit* edit) {
  smp_wmb();
  if (edit->leaf_slot) WRITE_ONCE(*edit->leaf_slot, edit->leaf);

  smp_wmb();
  for (auto& f : edit->slot_fix)
    if (f.p) WRITE_ONCE(*f.p, f.to);

  smp_wmb();
  for (auto* p : edit->backlink_fixes)
    if (p) WRITE_ONCE(*p, edit->backlink_target);

  smp_wmb();
  for (auto& f : edit->link_fixes)
    if (f.ptr) WRITE_ONCE(*f.ptr, f.to);

  assoc_array* array = edit->array;
  if (!array->root) {
    array->leaf_count = 0;
  } else if (edit->count_node) {
    // The counts of the node and of every node above it (shortcuts hold none).
    assoc_array_node* node = edit->count_node;
    for (;;) {
      node->leaf_count += edit->count_change;
      assoc_array_ptr* ptr = node->back_link;
      if (!ptr) break;
      if (assoc_array_ptr_is_shortcut(ptr)) {
        ptr = assoc_array_ptr_to_shortcut(ptr)->back_link;
        if (!ptr) break;
      }
      BUG_ON(!assoc_array_ptr_is_node(ptr) || assoc_array_ptr_is_leaf(ptr));
      node = assoc_array_ptr_to_node(ptr);
    }
    array->leaf_count += edit->count_change;
  }

  call_rcu_sched(&edit->rcu, rcu_cleanup);
}

void assoc_array_cancel_edit(assoc_array_edit* edit) {
  for (auto* p : edit->new_blocks)
    if (p) free_block(p);
  kfree(edit);
}

void assoc_array_destroy(assoc_array* array, const assoc_array_ops* ops) {
  destroy_subtree(array->root, ops);
  array->root = nullptr;
  array->leaf_count = 0;
}

// --- garbage collection ---

int assoc_array_gc(assoc_array* array, const assoc_array_ops* ops, bool (*keep)(void* object, void* data),
                   void* data) {
  if (!array->root) return 0;
  assoc_array_edit* edit = new_edit(array, ops);
  if (!edit) return -ENOMEM;
  edit->subtree_ops = ops;
  edit->link_fixes[0].ptr = &array->root;
  edit->old_subtree = array->root;

  assoc_array_ptr* new_root = nullptr;
  assoc_array_ptr* new_parent = nullptr;
  assoc_array_ptr** new_ptr_pp = &new_root;
  assoc_array_ptr* cursor = array->root;
  assoc_array_node* node;   // the old node being copied
  assoc_array_node* new_n;  // its copy
  assoc_array_ptr* ptr;
  unsigned long nr_leaves_on_tree = 0;
  int slot, nr_free, next_slot;

descend:
  // A shortcut is copied whole, then its target.
  if (assoc_array_ptr_is_shortcut(cursor)) {
    assoc_array_shortcut* shortcut = assoc_array_ptr_to_shortcut(cursor);
    size_t size = shortcut_size(key_words_for(shortcut->skip_to));
    auto* new_s = static_cast<assoc_array_shortcut*>(kmalloc(size, GFP_KERNEL));
    if (!new_s) goto enomem;
    memcpy(new_s, shortcut, size);
    new_s->back_link = new_parent;
    new_s->parent_slot = shortcut->parent_slot;
    new_s->next_node = nullptr;  // until its target is copied
    *new_ptr_pp = new_parent = assoc_array_shortcut_to_ptr(new_s);
    new_ptr_pp = &new_s->next_node;
    cursor = shortcut->next_node;
  }

  node = assoc_array_ptr_to_node(cursor);
  new_n = static_cast<assoc_array_node*>(kzalloc(sizeof(assoc_array_node), GFP_KERNEL));
  if (!new_n) goto enomem;
  new_n->back_link = new_parent;
  new_n->parent_slot = node->parent_slot;
  *new_ptr_pp = new_parent = assoc_array_node_to_ptr(new_n);
  new_ptr_pp = nullptr;
  slot = 0;

continue_node:
  // Keep the leaves the user wants (in the same slots) and copy the subtrees.
  for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
    ptr = node->slots[slot];
    if (!ptr) continue;
    if (assoc_array_ptr_is_leaf(ptr)) {
      if (keep(assoc_array_ptr_to_leaf(ptr), data)) new_n->slots[slot] = ptr;
      continue;
    }
    new_ptr_pp = &new_n->slots[slot];
    cursor = ptr;
    goto descend;
  }

  // The copy is complete below: count it and fold in the children that now fit.
  new_n->leaf_count = 0;
  nr_free = 0;
  for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
    ptr = new_n->slots[slot];
    if (!ptr)
      nr_free++;
    else if (assoc_array_ptr_is_leaf(ptr))
      new_n->leaf_count++;
  }

  next_slot = 0;
  for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
    ptr = new_n->slots[slot];
    if (!ptr || assoc_array_ptr_is_leaf(ptr)) continue;
    assoc_array_shortcut* s = nullptr;
    if (assoc_array_ptr_is_shortcut(ptr)) {
      s = assoc_array_ptr_to_shortcut(ptr);
      ptr = s->next_node;
    }
    assoc_array_node* child = assoc_array_ptr_to_node(ptr);
    new_n->leaf_count += child->leaf_count;
    if (child->leaf_count <= static_cast<unsigned long>(nr_free + 1)) {
      // A shortcut in front of so small a node was removed on the way back up.
      BUG_ON(s);
      new_n->slots[slot] = nullptr;
      nr_free++;
      if (slot < next_slot) next_slot = slot;
      for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        assoc_array_ptr* p = child->slots[i];
        if (!p) continue;
        BUG_ON(assoc_array_ptr_is_meta(p));
        while (new_n->slots[next_slot]) next_slot++;
        BUG_ON(next_slot >= ASSOC_ARRAY_FAN_OUT);
        new_n->slots[next_slot++] = p;
        nr_free--;
      }
      kfree(child);
    }
  }
  nr_leaves_on_tree = new_n->leaf_count;

  // A node holding nothing but one shortcut gives way to it (and so does a shortcut
  // right above the node).
  if (nr_free == ASSOC_ARRAY_FAN_OUT - 1) {
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++)
      if ((ptr = new_n->slots[slot])) break;
    if (assoc_array_ptr_is_meta(ptr) && assoc_array_ptr_is_shortcut(ptr)) {
      assoc_array_shortcut* new_s = assoc_array_ptr_to_shortcut(ptr);
      assoc_array_ptr* up = new_n->back_link;
      int up_slot = new_n->parent_slot;
      kfree(new_n);
      if (up && assoc_array_ptr_is_shortcut(up)) {
        assoc_array_shortcut* s = assoc_array_ptr_to_shortcut(up);
        up = s->back_link;
        up_slot = s->parent_slot;
        kfree(s);
      }
      new_s->back_link = up;
      new_s->parent_slot = up ? up_slot : 0;
      if (!up) {
        new_root = ptr;
        goto gc_complete;
      }
      new_n = assoc_array_ptr_to_node(up);
      new_n->slots[up_slot] = ptr;
      goto ascend_old_tree;
    }
  }

  // A shortcut above a node that now holds at most 16 objects is removed.
  ptr = new_n->back_link;
  if (!ptr) {
    new_root = assoc_array_node_to_ptr(new_n);
    goto gc_complete;
  }
  if (assoc_array_ptr_is_shortcut(ptr)) {
    assoc_array_shortcut* new_s = assoc_array_ptr_to_shortcut(ptr);
    new_parent = new_s->back_link;
    int up_slot = new_s->parent_slot;
    if (new_n->leaf_count <= ASSOC_ARRAY_FAN_OUT) {
      new_n->back_link = new_parent;
      new_n->parent_slot = static_cast<u8>(new_parent ? up_slot : 0);
      kfree(new_s);
      if (!new_parent) {
        new_root = assoc_array_node_to_ptr(new_n);
        goto gc_complete;
      }
      assoc_array_ptr_to_node(new_parent)->slots[up_slot] = assoc_array_node_to_ptr(new_n);
    } else if (!new_parent) {
      new_root = ptr;
      goto gc_complete;
    }
  } else {
    new_parent = ptr;
  }
  new_n = assoc_array_ptr_to_node(new_parent);

ascend_old_tree:
  // Back up the old tree to the next slot of the old parent node.
  ptr = node->back_link;
  if (assoc_array_ptr_is_shortcut(ptr)) {
    assoc_array_shortcut* shortcut = assoc_array_ptr_to_shortcut(ptr);
    slot = shortcut->parent_slot;
    cursor = shortcut->back_link;
  } else {
    slot = node->parent_slot;
    cursor = ptr;
  }
  BUG_ON(!cursor);
  node = assoc_array_ptr_to_node(cursor);
  slot++;
  goto continue_node;

gc_complete:
  if (nr_leaves_on_tree == 0) {
    // Nothing kept: the array becomes empty.
    destroy_subtree(new_root, nullptr);
    new_root = nullptr;
  }
  edit->link_fixes[0].to = new_root;
  assoc_array_apply_edit(edit);
  array->leaf_count = nr_leaves_on_tree;
  return 0;

enomem:
  // Drop the partial copy; the references the iterator took go with it.
  destroy_subtree(new_root, edit->ops);
  kfree(edit);
  return -ENOMEM;
}

}  // namespace krevo
