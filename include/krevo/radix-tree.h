// The radix tree: a sparse map from 32-bit indexes to pointers, in 64-way nodes, with
// three tags per item summarised up the tree.
//
// Writers serialise with a lock of the user's choosing; lookups, walks and tag tests may
// run under RCU alone. Insertions under a spin lock preload this processor's node pool
// first (radix_tree_preload with blocking flags).
#pragma once
#include <krevo/compiler.h>
#include <krevo/gfp.h>
#include <krevo/list.h>
#include <krevo/rcupdate.h>
#include <krevo/smp.h>
#include <krevo/types.h>

namespace krevo {

constexpr unsigned RADIX_TREE_MAP_SHIFT = 6;
constexpr unsigned RADIX_TREE_MAP_SIZE = 1u << RADIX_TREE_MAP_SHIFT;
constexpr unsigned long RADIX_TREE_MAP_MASK = RADIX_TREE_MAP_SIZE - 1;
constexpr unsigned RADIX_TREE_MAX_TAGS = 3;
constexpr unsigned RADIX_TREE_TAG_LONGS = RADIX_TREE_MAP_SIZE / 32;
constexpr unsigned RADIX_TREE_INDEX_BITS = 32;
constexpr unsigned RADIX_TREE_MAX_PATH = (RADIX_TREE_INDEX_BITS + RADIX_TREE_MAP_SHIFT - 1) / RADIX_TREE_MAP_SHIFT;
// Nodes one insertion may need: a new path of 6 levels plus 5 levels of growth.
constexpr unsigned RADIX_TREE_PRELOAD_SIZE = RADIX_TREE_MAX_PATH * 2 - 1;
static_assert(RADIX_TREE_MAX_PATH == 6 && RADIX_TREE_PRELOAD_SIZE == 11);

// Entries, by their two low bits: 00 an item (the user's pointer), 01 an internal entry
// (node address + 1; exactly 1 is the retry marker), 10 an exceptional entry (a user
// value that is not a pointer).
constexpr uintptr_t RADIX_TREE_ENTRY_MASK = 3;
constexpr uintptr_t RADIX_TREE_INTERNAL_NODE = 1;
constexpr uintptr_t RADIX_TREE_EXCEPTIONAL_ENTRY = 2;
constexpr unsigned RADIX_TREE_EXCEPTIONAL_SHIFT = 2;
inline void* radix_tree_retry() { return reinterpret_cast<void*>(RADIX_TREE_INTERNAL_NODE); }
#define RADIX_TREE_RETRY (::krevo::radix_tree_retry())

// The root word alloc_flags: bits 0-24 the nodes' allocation flags, bits 25-27 the
// root tags (set when some item carries that tag).
constexpr unsigned ROOT_TAG_SHIFT = 25;
constexpr gfp_t RADIX_TREE_GFP_MASK = (1u << ROOT_TAG_SHIFT) - 1;

struct radix_tree_node {
  u8 shift;              // bit position of the index digit this node decodes
  u8 offset;             // slot number in the parent
  u8 count;              // non-null slots
  u8 exceptional_count;  // exceptional entries among them
  radix_tree_node* parent;
  void* user_word;  // the user's; links the nodes of a preload pool
  union {
    list_head user_list;  // the user's (empty when the node is freed)
    rcu_head rcu;         // while the node waits for a grace period
  };
  void* slots[RADIX_TREE_MAP_SIZE];
  unsigned long tags[RADIX_TREE_MAX_TAGS][RADIX_TREE_TAG_LONGS];
};
static_assert(__builtin_offsetof(radix_tree_node, parent) == 4 &&
              __builtin_offsetof(radix_tree_node, user_word) == 8 &&
              __builtin_offsetof(radix_tree_node, user_list) == 12 &&
              __builtin_offsetof(radix_tree_node, slots) == 20 &&
              __builtin_offsetof(radix_tree_node, tags) == 276 && sizeof(radix_tree_node) == 300);

struct radix_tree_root {
  gfp_t alloc_flags;
  void* top_entry;
};
static_assert(sizeof(radix_tree_root) == 8);

#define RADIX_TREE_INIT(mask) (::krevo::radix_tree_root{(mask), nullptr})
#define RADIX_TREE(name, mask) ::krevo::radix_tree_root name = RADIX_TREE_INIT(mask)
inline void INIT_RADIX_TREE(radix_tree_root* root, gfp_t mask) {
  root->alloc_flags = mask;
  root->top_entry = nullptr;
}

inline bool radix_tree_empty(const radix_tree_root* root) { return root->top_entry == nullptr; }

inline bool radix_tree_is_internal_node(const void* p) {
  return (reinterpret_cast<uintptr_t>(p) & RADIX_TREE_ENTRY_MASK) == RADIX_TREE_INTERNAL_NODE;
}
inline bool radix_tree_exceptional_entry(const void* arg) {
  return (reinterpret_cast<uintptr_t>(arg) & RADIX_TREE_EXCEPTIONAL_ENTRY) != 0;
}
// True for an exceptional entry or an internal one (a reader must look again).
inline bool radix_tree_exception(const void* arg) {
  return (reinterpret_cast<uintptr_t>(arg) & RADIX_TREE_ENTRY_MASK) != 0;
}
inline bool radix_tree_deref_retry(const void* arg) { return radix_tree_is_internal_node(arg); }
inline void* radix_tree_deref_slot(void** slot) { return rcu_dereference(*slot); }
inline void* radix_tree_deref_slot_protected(void** slot) { return *slot; }

// Per processor: nodes set aside by preloading, chained through user_word.
struct radix_tree_pool {
  unsigned pool_count;
  radix_tree_node* pool_first;
};
DECLARE_PER_CPU(radix_tree_pool, radix_tree_preloads);

// Called after the library changed a node's slots for the user.
using radix_tree_update_node_t = void (*)(radix_tree_node* node, void* priv);

void radix_tree_init();
[[nodiscard]] int radix_tree_preload(gfp_t gfp);
[[nodiscard]] int radix_tree_maybe_preload(gfp_t gfp);
[[nodiscard]] int radix_tree_maybe_preload_order(gfp_t gfp, int order);
int radix_tree_cpu_dead(unsigned cpu);

[[nodiscard]] int __radix_tree_create(radix_tree_root* root, unsigned long index, unsigned order,
                                      radix_tree_node** nodep, void*** slotp);
[[nodiscard]] int __radix_tree_insert(radix_tree_root* root, unsigned long index, unsigned order,
                                      void* item);
[[nodiscard]] inline int radix_tree_insert(radix_tree_root* root, unsigned long index, void* item) {
  return __radix_tree_insert(root, index, 0, item);
}
void* __radix_tree_lookup(radix_tree_root* root, unsigned long index, radix_tree_node** nodep,
                          void*** slotp);
void** radix_tree_lookup_slot(radix_tree_root* root, unsigned long index);
void* radix_tree_lookup(radix_tree_root* root, unsigned long index);

void __radix_tree_replace(radix_tree_root* root, radix_tree_node* node, void** slot, void* item,
                          radix_tree_update_node_t update_node, void* priv);
void radix_tree_replace_slot(radix_tree_root* root, void** slot, void* item);
struct radix_tree_iter;
void radix_tree_iter_replace(radix_tree_root* root, const radix_tree_iter* iter, void** slot, void* item);

void* radix_tree_delete_item(radix_tree_root* root, unsigned long index, void* item);
void* radix_tree_delete(radix_tree_root* root, unsigned long index);
void __radix_tree_delete_node(radix_tree_root* root, radix_tree_node* node,
                              radix_tree_update_node_t update_node, void* priv);

void* radix_tree_tag_set(radix_tree_root* root, unsigned long index, unsigned tag);
void* radix_tree_tag_clear(radix_tree_root* root, unsigned long index, unsigned tag);
int radix_tree_tag_get(radix_tree_root* root, unsigned long index, unsigned tag);
int radix_tree_tagged(const radix_tree_root* root, unsigned tag);
void radix_tree_iter_tag_set(radix_tree_root* root, const radix_tree_iter* iter, unsigned tag);
void radix_tree_clear_tags(radix_tree_root* root, radix_tree_node* node, void** slot);

unsigned radix_tree_gang_lookup(radix_tree_root* root, void** results, unsigned long first_index,
                                unsigned max_items);
unsigned radix_tree_gang_lookup_slot(radix_tree_root* root, void*** results, unsigned long* indices,
                                     unsigned long first_index, unsigned max_items);
unsigned radix_tree_gang_lookup_tag(radix_tree_root* root, void** results, unsigned long first_index,
                                    unsigned max_items, unsigned tag);
unsigned radix_tree_gang_lookup_tag_slot(radix_tree_root* root, void*** results,
                                         unsigned long first_index, unsigned max_items, unsigned tag);

// --- Walking ---

// A walker. The caller steps through a chunk (the slots of one bottom node from `index`
// up to `next_index`) itself and asks radix_tree_next_chunk for the next chunk.
struct radix_tree_iter {
  unsigned long index;       // index of the current slot
  unsigned long next_index;  // first index after the current chunk
  unsigned long tags;        // tag bits of the chunk from the current slot on (tagged walks)
  radix_tree_node* node;     // bottom node of the chunk; null for the root's single item
};

constexpr unsigned RADIX_TREE_ITER_TAG_MASK = 0xff;
constexpr unsigned RADIX_TREE_ITER_TAGGED = 0x100;
constexpr unsigned RADIX_TREE_ITER_CONTIG = 0x200;

void** radix_tree_next_chunk(radix_tree_root* root, radix_tree_iter* iter, unsigned flags);
void** radix_tree_iter_resume(void** slot, radix_tree_iter* iter);

inline void** radix_tree_iter_init(radix_tree_iter* iter, unsigned long start) {
  iter->index = 0;
  iter->next_index = start;
  iter->tags = 0;
  iter->node = nullptr;
  return nullptr;
}

// The number of indexes one slot of the current chunk stands for, as a shift.
inline unsigned radix_tree_iter_shift(const radix_tree_iter* iter) { return iter->node ? iter->node->shift : 0; }

inline unsigned long __radix_tree_iter_add(const radix_tree_iter* iter, unsigned long slots) {
  return iter->index + (slots << radix_tree_iter_shift(iter));
}

inline long radix_tree_chunk_size(const radix_tree_iter* iter) {
  return static_cast<long>((iter->next_index - iter->index) >> radix_tree_iter_shift(iter));
}

// Makes the next radix_tree_next_chunk search again from the current index (after an
// internal entry was met in a slot).
inline void** radix_tree_iter_retry(radix_tree_iter* iter) {
  iter->next_index = iter->index;
  iter->tags = 0;
  return nullptr;
}

// The next slot of the chunk for this walk, or null when the chunk is used up.
__always_inline void** radix_tree_next_slot(void** slot, radix_tree_iter* iter, unsigned flags) {
  if (flags & RADIX_TREE_ITER_TAGGED) {
    iter->tags >>= 1;
    if (unlikely(!iter->tags)) return nullptr;
    if (likely(iter->tags & 1ul)) {
      iter->index = __radix_tree_iter_add(iter, 1);
      return slot + 1;
    }
    if (!(flags & RADIX_TREE_ITER_CONTIG)) {
      unsigned offset = static_cast<unsigned>(__builtin_ctzl(iter->tags));
      iter->tags >>= offset++;
      iter->index = __radix_tree_iter_add(iter, offset);
      return slot + offset;
    }
  } else {
    long count = radix_tree_chunk_size(iter);
    while (--count > 0) {
      slot++;
      iter->index = __radix_tree_iter_add(iter, 1);
      if (likely(*slot)) return slot;
      if (flags & RADIX_TREE_ITER_CONTIG) {
        // A hole ends a contiguous walk.
        iter->next_index = 0;
        break;
      }
    }
  }
  return nullptr;
}

}  // namespace krevo

#define radix_tree_for_each_slot(slot, root, iter, start)                             \
  for (slot = ::krevo::radix_tree_iter_init(iter, start);                             \
       slot || (slot = ::krevo::radix_tree_next_chunk(root, iter, 0));                \
       slot = ::krevo::radix_tree_next_slot(slot, iter, 0))

#define radix_tree_for_each_contig(slot, root, iter, start)                           \
  for (slot = ::krevo::radix_tree_iter_init(iter, start);                             \
       slot || (slot = ::krevo::radix_tree_next_chunk(root, iter, ::krevo::RADIX_TREE_ITER_CONTIG)); \
       slot = ::krevo::radix_tree_next_slot(slot, iter, ::krevo::RADIX_TREE_ITER_CONTIG))

#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                      \
  for (slot = ::krevo::radix_tree_iter_init(iter, start);                             \
       slot || (slot = ::krevo::radix_tree_next_chunk(root, iter, ::krevo::RADIX_TREE_ITER_TAGGED | (tag))); \
       slot = ::krevo::radix_tree_next_slot(slot, iter, ::krevo::RADIX_TREE_ITER_TAGGED | (tag)))
