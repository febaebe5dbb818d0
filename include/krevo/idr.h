// ID allocators. An ID tree (idr) hands out integer IDs in a requested range and maps
// each to a pointer; an ID allocator (ida) hands out bare IDs, one bit each, in bitmaps
// hung in an ID tree. Both use 64-way layers whose per-slot "full" bits let the search
// for a free ID skip full subtrees.
//
// The owner serialises allocation, replacement and removal; lookups (idr_find,
// idr_get_next, idr_for_each) may run under RCU alone.
#pragma once
#include <krevo/compiler.h>
#include <krevo/gfp.h>
#include <krevo/rcupdate.h>
#include <krevo/smp.h>
#include <krevo/spinlock.h>
#include <krevo/types.h>

namespace krevo {

constexpr int IDR_BITS = 6;
constexpr int IDR_SIZE = 1 << IDR_BITS;
constexpr int IDR_MASK = IDR_SIZE - 1;
constexpr int MAX_IDR_SHIFT = 31;  // IDs run from 0 to 2^31 - 1
constexpr int MAX_IDR_LEVEL = (MAX_IDR_SHIFT + IDR_BITS - 1) / IDR_BITS;
// Spare layers kept per processor and per ID allocator.
constexpr int MAX_IDR_FREE = MAX_IDR_LEVEL * 2;
static_assert(MAX_IDR_LEVEL == 6 && MAX_IDR_FREE == 12);

struct idr_layer {
  int prefix;  // the ID bits above the range this layer covers
  int layer;   // distance from the leaves
  idr_layer* slots[IDR_SIZE];  // child layers; in a leaf, the user's pointers
  int count;                   // non-null slots
  union {
    unsigned long bitmap[IDR_SIZE / 32];  // bit i: slot i is full
    rcu_head rcu;                         // while the layer waits for a grace period
  };
};
static_assert(__builtin_offsetof(idr_layer, slots) == 8 && __builtin_offsetof(idr_layer, count) == 264 &&
              __builtin_offsetof(idr_layer, bitmap) == 268 && sizeof(idr_layer) == 276);

struct idr {
  idr_layer* hint;  // leaf of the most recent allocation
  idr_layer* top;
  int layers;
  int next_cyclic;  // where the next cyclic allocation starts
  spinlock_t lock;  // guards the free list
  int spare_count;
  idr_layer* spare_list;  // chained through slots[0]
};
static_assert(__builtin_offsetof(idr, lock) == 16 && sizeof(idr) == 28);

#define IDR_INIT(name) (::krevo::idr{nullptr, nullptr, 0, 0, {}, 0, nullptr})
#define DEFINE_IDR(name) ::krevo::idr name = IDR_INIT(name)

// The per-processor preload list.
DECLARE_PER_CPU(idr_layer*, idr_preload_head);
DECLARE_PER_CPU(int, idr_preload_cnt);

void idr_init_cache();
void idr_init(idr* idp);
void idr_preload(gfp_t gfp);
[[nodiscard]] int idr_alloc(idr* idp, void* ptr, int start, int end, gfp_t gfp);
[[nodiscard]] int idr_alloc_cyclic(idr* idp, void* ptr, int start, int end, gfp_t gfp);
void* idr_replace(idr* idp, void* ptr, int id);
void idr_remove(idr* idp, int id);
int idr_for_each(idr* idp, int (*fn)(int id, void* p, void* data), void* data);
void* idr_get_next(idr* idp, int* nextid);
bool idr_is_empty(idr* idp);
void idr_destroy(idr* idp);
void* idr_find_slowpath(idr* idp, int id);

// The pointer stored for id, or null.
inline void* idr_find(idr* idp, int id) {
  idr_layer* hint = rcu_dereference_raw(idp->hint);
  if (hint && (id & ~IDR_MASK) == hint->prefix) return rcu_dereference_raw(hint->slots[id & IDR_MASK]);
  return idr_find_slowpath(idp, id);
}

// --- bare IDs ---

constexpr int IDA_CHUNK_SIZE = 128;
constexpr int IDA_BITMAP_LONGS = IDA_CHUNK_SIZE / 4 - 1;
constexpr int IDA_BITMAP_BITS = IDA_BITMAP_LONGS * 32;
static_assert(IDA_BITMAP_BITS == 992);

struct ida_bitmap {
  long busy_count;  // IDs set
  unsigned long bitmap[IDA_BITMAP_LONGS];
};
static_assert(sizeof(ida_bitmap) == IDA_CHUNK_SIZE);

struct ida {
  idr tree;
  ida_bitmap* spare_bitmap;
};

#define IDA_INIT(name) (::krevo::ida{IDR_INIT(name), nullptr})
#define DEFINE_IDA(name) ::krevo::ida name = IDA_INIT(name)

void ida_init(ida* ida);
int ida_pre_get(ida* ida, gfp_t gfp);
[[nodiscard]] int ida_get_new_above(ida* ida, int start, int* id);
void ida_remove(ida* ida, int id);
void ida_destroy(ida* ida);
[[nodiscard]] int ida_simple_get(ida* ida, unsigned start, unsigned end, gfp_t gfp);
void ida_simple_remove(ida* ida, unsigned id);

}  // namespace krevo
