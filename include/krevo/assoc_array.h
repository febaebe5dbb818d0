// Associative arrays: a 16-way trie over variable-length index keys, read without locks
// under RCU.
//
// The trie stores no keys except inside shortcuts: the user's operations give 32-bit
// chunks of a search key or of an object's key, compare an object with a key and tell
// the first bit at which they differ. Every change is first prepared as an edit (all
// memory allocated, nothing visible yet) and then applied in one pass of stores separated
// by write barriers; what it replaced is freed after a grace period. The user serialises
// edits (preparation and application) with its own lock.
#pragma once
#include <krevo/rcupdate.h>
#include <krevo/types.h>

namespace krevo {

constexpr int ASSOC_ARRAY_FAN_OUT = 16;
constexpr int ASSOC_ARRAY_FAN_MASK = ASSOC_ARRAY_FAN_OUT - 1;
constexpr int ASSOC_ARRAY_LEVEL_STEP = 4;
constexpr int ASSOC_ARRAY_LEVEL_STEP_MASK = ASSOC_ARRAY_LEVEL_STEP - 1;
constexpr int ASSOC_ARRAY_KEY_CHUNK_SIZE = 32;
constexpr int ASSOC_ARRAY_KEY_CHUNK_MASK = ASSOC_ARRAY_KEY_CHUNK_SIZE - 1;
constexpr int ASSOC_ARRAY_KEY_CHUNK_SHIFT = 5;

// A tagged pointer: bit 0 clear, the user's object itself (a leaf); bit 0 set, a
// metadata block: bit 1 clear a node (address + 1), bit 1 set a shortcut (address + 3).
struct assoc_array_ptr;

struct assoc_array {
  assoc_array_ptr* root;     // top node or shortcut; null when empty
  unsigned long leaf_count;  // objects in the array
};

#define ASSOC_ARRAY_INIT (::krevo::assoc_array{nullptr, 0})

struct assoc_array_node {
  assoc_array_ptr* back_link;  // parent node or shortcut; null at the top
  u8 parent_slot;              // slot in the parent node; 0 below a shortcut
  assoc_array_ptr* slots[ASSOC_ARRAY_FAN_OUT];
  unsigned long leaf_count;  // objects in the subtree
};

struct assoc_array_shortcut {
  assoc_array_ptr* back_link;
  int parent_slot;
  int skip_to;  // the level at which the target node decodes (a multiple of 4)
  assoc_array_ptr* next_node;
  // The index key from level 0 up to skip_to, in round-up(skip_to, 32) / 32 words; the
  // bits at and above skip_to in the last word are zero.
  unsigned long key_words[];
};

// The user's operations. A level is a bit position in the index key; a chunk is the
// 32-bit word of the key holding that level (word level / 32).
struct assoc_array_ops {
  unsigned long (*get_key_chunk)(const void* index_key, int level);
  unsigned long (*get_object_key_chunk)(const void* object, int level);
  // True when the object has the key.
  bool (*compare_object)(const void* object, const void* index_key);
  // The first bit at which the object's key and the index key differ (never negative
  // for distinct keys).
  int (*diff_objects)(const void* object, const void* index_key);
  void (*free_object)(void* object);
};

// A prepared change, applied or cancelled exactly once.
struct assoc_array_edit {
  rcu_head rcu;
  assoc_array* array;
  const assoc_array_ops* ops;
  const assoc_array_ops* subtree_ops;  // frees the objects of old_subtree (null: kept)
  assoc_array_ptr* leaf;               // the object to store
  assoc_array_ptr** leaf_slot;         // where to store it
  assoc_array_ptr* dead_leaf;          // object replaced or removed
  assoc_array_ptr* new_blocks[3];      // freed if the edit is cancelled
  assoc_array_ptr* old_block;          // one block replaced by the edit
  assoc_array_ptr* old_subtree;        // a whole subtree cut off by the edit
  assoc_array_ptr** backlink_fixes[ASSOC_ARRAY_FAN_OUT];
  assoc_array_ptr* backlink_target;
  assoc_array_node* count_node;  // node whose leaf_count (and its ancestors') changes
  int count_change;
  struct {
    assoc_array_ptr** ptr;
    assoc_array_ptr* to;
  } link_fixes[2];
  struct {
    u8* p;
    u8 to;
  } slot_fix[1];
  u8 segments[ASSOC_ARRAY_FAN_OUT + 1];
};

void* assoc_array_find(const assoc_array* array, const assoc_array_ops* ops, const void* index_key);
int assoc_array_iterate(const assoc_array* array, int (*iterator)(const void* object, void* data), void* data);
// Each returns an edit, an error pointer (-ENOMEM) or, for delete and clear, null when
// there is nothing to do.
assoc_array_edit* assoc_array_insert(assoc_array* array, const assoc_array_ops* ops, const void* index_key,
                                     void* object);
void assoc_array_insert_set_object(assoc_array_edit* edit, void* object);
assoc_array_edit* assoc_array_delete(assoc_array* array, const assoc_array_ops* ops, const void* index_key);
assoc_array_edit* assoc_array_clear(assoc_array* array, const assoc_array_ops* ops);
void assoc_array_apply_edit(assoc_array_edit* edit);
void assoc_array_cancel_edit(assoc_array_edit* edit);
// Rebuilds the array with the objects for which keep returns true (keep takes its own
// reference on them: every old object goes through free_object). 0 or -ENOMEM.
int assoc_array_gc(assoc_array* array, const assoc_array_ops* ops, bool (*keep)(void* object, void* data),
                   void* data);
// Frees everything at once (no grace period), objects through free_object.
void assoc_array_destroy(assoc_array* array, const assoc_array_ops* ops);

// --- tagged pointers ---

constexpr uintptr_t ASSOC_ARRAY_PTR_TYPE_MASK = 3;
constexpr uintptr_t ASSOC_ARRAY_PTR_LEAF_TYPE = 0;
constexpr uintptr_t ASSOC_ARRAY_PTR_META_TYPE = 1;
constexpr uintptr_t ASSOC_ARRAY_PTR_SUBTYPE_MASK = 2;
constexpr uintptr_t ASSOC_ARRAY_PTR_NODE_SUBTYPE = 0;
constexpr uintptr_t ASSOC_ARRAY_PTR_SHORTCUT_SUBTYPE = 2;

inline uintptr_t assoc_array_ptr_bits(const assoc_array_ptr* x) { return reinterpret_cast<uintptr_t>(x); }
inline bool assoc_array_ptr_is_meta(const assoc_array_ptr* x) {
  return assoc_array_ptr_bits(x) & ASSOC_ARRAY_PTR_META_TYPE;
}
inline bool assoc_array_ptr_is_leaf(const assoc_array_ptr* x) { return !assoc_array_ptr_is_meta(x); }
inline bool assoc_array_ptr_is_shortcut(const assoc_array_ptr* x) {
  return assoc_array_ptr_bits(x) & ASSOC_ARRAY_PTR_SUBTYPE_MASK;
}
inline bool assoc_array_ptr_is_node(const assoc_array_ptr* x) { return !assoc_array_ptr_is_shortcut(x); }
inline void* assoc_array_ptr_to_leaf(const assoc_array_ptr* x) { return const_cast<assoc_array_ptr*>(x); }
inline assoc_array_node* assoc_array_ptr_to_node(const assoc_array_ptr* x) {
  return reinterpret_cast<assoc_array_node*>(assoc_array_ptr_bits(x) & ~ASSOC_ARRAY_PTR_TYPE_MASK);
}
inline assoc_array_shortcut* assoc_array_ptr_to_shortcut(const assoc_array_ptr* x) {
  return reinterpret_cast<assoc_array_shortcut*>(assoc_array_ptr_bits(x) & ~ASSOC_ARRAY_PTR_TYPE_MASK);
}
inline assoc_array_ptr* assoc_array_leaf_to_ptr(const void* p) {
  return static_cast<assoc_array_ptr*>(const_cast<void*>(p));
}
inline assoc_array_ptr* assoc_array_node_to_ptr(const assoc_array_node* p) {
  return reinterpret_cast<assoc_array_ptr*>(reinterpret_cast<uintptr_t>(p) | ASSOC_ARRAY_PTR_META_TYPE |
                                            ASSOC_ARRAY_PTR_NODE_SUBTYPE);
}
inline assoc_array_ptr* assoc_array_shortcut_to_ptr(const assoc_array_shortcut* p) {
  return reinterpret_cast<assoc_array_ptr*>(reinterpret_cast<uintptr_t>(p) | ASSOC_ARRAY_PTR_META_TYPE |
                                            ASSOC_ARRAY_PTR_SHORTCUT_SUBTYPE);
}

}  // namespace krevo
