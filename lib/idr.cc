// ID trees and ID allocators.
//
// With L layers a tree holds the IDs 0 to idr_max(L) = 2^min(6L, 31) - 1; the slot of an
// ID in a layer is (ID >> 6 x layer) & 63. A layer's bitmap marks its full slots: in a
// leaf an allocated ID, above it a subtree without a free ID.
#include <krevo/idr.h>
#include <krevo/kernel.h>
#include <krevo/preempt.h>
#include <krevo/slab.h>
#include <krevo/string.h>

namespace krevo {

DEFINE_PER_CPU(idr_layer*, idr_preload_head);
DEFINE_PER_CPU(int, idr_preload_cnt);

namespace {

kmem_cache* idr_layer_cache;
DEFINE_SPINLOCK(simple_ida_lock);

constexpr int MAX_ID = 0x7FFFFFFF;

// --- bit helpers on arrays of 32-bit words ---

inline bool test_bit_in(const unsigned long* map, int nr) { return (map[nr / 32] >> (nr % 32)) & 1; }
inline void set_bit_in(unsigned long* map, int nr) { map[nr / 32] |= 1ul << (nr % 32); }
inline void clear_bit_in(unsigned long* map, int nr) { map[nr / 32] &= ~(1ul << (nr % 32)); }

// The first clear bit at or after start among size bits, or size.
int next_zero_bit(const unsigned long* map, int size, int start) {
  while (start < size) {
    unsigned long word = ~map[start / 32] >> (start % 32);
    if (word) {
      int bit = start + __builtin_ctzl(word);
      return bit < size ? bit : size;
    }
    start = (start + 32) & ~31;
  }
  return size;
}

inline bool layer_full(const idr_layer* p) { return (p->bitmap[0] & p->bitmap[1]) == ~0ul; }
inline void layer_bitmap_clear(idr_layer* p) { p->bitmap[0] = p->bitmap[1] = 0; }

// The largest ID a tree of this many layers holds.
inline int idr_max(int layers) {
  int bits = min(layers * IDR_BITS, MAX_IDR_SHIFT);
  return static_cast<int>((1u << bits) - 1);
}

// The ID bits above what a layer at this height covers.
inline int idr_layer_prefix_mask(int layer) { return ~idr_max(layer + 1); }

// --- spare layers ---

idr_layer* get_from_free_list(idr* idp) {
  SpinLockIrqSave g(idp->lock);
  idr_layer* p = idp->spare_list;
  if (p) {
    idp->spare_list = p->slots[0];
    idp->spare_count--;
    p->slots[0] = nullptr;
  }
  return p;
}

void __move_to_free_list(idr* idp, idr_layer* p) {
  p->slots[0] = idp->spare_list;
  idp->spare_list = p;
  idp->spare_count++;
}

void move_to_free_list(idr* idp, idr_layer* p) {
  SpinLockIrqSave g(idp->lock);
  __move_to_free_list(idp, p);
}

// A zeroed layer: for an ID allocator from its own free list only; for an ID tree from
// the cache, then this processor's preloaded layers.
idr_layer* layer_alloc(gfp_t gfp, idr* layer_idr) {
  if (layer_idr) return get_from_free_list(layer_idr);

  auto* p = static_cast<idr_layer*>(kmem_cache_zalloc(idr_layer_cache, gfp | __GFP_NOWARN));
  if (p) return p;
  if (!in_interrupt()) {
    p = this_cpu_read(idr_preload_head);
    if (p) {
      this_cpu_write(idr_preload_head, p->slots[0]);
      (*this_cpu_ptr(idr_preload_cnt))--;
      p->slots[0] = nullptr;
      return p;
    }
  }
  return static_cast<idr_layer*>(kmem_cache_zalloc(idr_layer_cache, gfp));
}

void layer_rcu_free(rcu_head* head) {
  idr_layer* p = container_of(head, idr_layer, rcu);
  kmem_cache_free(idr_layer_cache, p);
}

void free_layer(idr* idp, idr_layer* p) {
  if (idp->hint == p) RCU_INIT_POINTER(idp->hint, static_cast<idr_layer*>(nullptr));
  call_rcu_sched(&p->rcu, layer_rcu_free);
}

// Marks id allocated in its leaf pa[0] and every layer above that became full.
void mark_full(idr_layer** pa, int id) {
  idr_layer* p = pa[0];
  int l = 0;
  set_bit_in(p->bitmap, id & IDR_MASK);
  while (layer_full(p)) {
    if (!(p = pa[++l])) break;
    id >>= IDR_BITS;
    set_bit_in(p->bitmap, id & IDR_MASK);
  }
}

// Finds the lowest free ID at or above start, growing the tree and creating the layers
// down to its leaf. pa receives the path (pa[0] the leaf). The ID, or -ENOMEM, -ENOSPC.
int get_empty_slot(idr* idp, int start, idr_layer** pa, gfp_t gfp, idr* layer_idr) {
  s64 id = start;

grow:
  {
    idr_layer* p = idp->top;
    int layers = idp->layers;
    if (unlikely(!p)) {
      p = layer_alloc(gfp, layer_idr);
      if (!p) return -ENOMEM;
      p->layer = 0;
      layers = 1;
    }
    // Add layers on top while the ID sought is beyond the tree.
    while (id > idr_max(layers)) {
      layers++;
      if (!p->count) {
        // An empty top is raised in place instead of getting a layer above it.
        p->layer++;
        WARN_ON_ONCE(p->prefix);
        continue;
      }
      idr_layer* n = layer_alloc(gfp, layer_idr);
      if (!n) {
        // Give back what this call added: from p down to the old top.
        SpinLockIrqSave g(idp->lock);
        for (idr_layer* q = p; q && q != idp->top; q = p) {
          p = p->slots[0];
          q->slots[0] = nullptr;
          q->count = 0;
          layer_bitmap_clear(q);
          __move_to_free_list(idp, q);
        }
        return -ENOMEM;
      }
      n->slots[0] = p;
      n->count = 1;
      n->layer = layers - 1;
      n->prefix = static_cast<int>(id) & idr_layer_prefix_mask(n->layer);
      if (layer_full(p)) set_bit_in(n->bitmap, 0);
      p = n;
    }
    rcu_assign_pointer(idp->top, p);
    idp->layers = layers;
  }

  // Descend from the top towards the lowest free ID.
restart:
  {
    idr_layer* p = idp->top;
    int l = idp->layers;
    pa[l--] = nullptr;
    for (;;) {
      int n = static_cast<int>((id >> (IDR_BITS * l)) & IDR_MASK);
      int m = next_zero_bit(p->bitmap, IDR_SIZE, n);
      if (m == IDR_SIZE) {
        // Nothing free at or after n here: step up to the next subtree.
        l++;
        s64 oid = id;
        id = (id | ((s64{1} << (IDR_BITS * l)) - 1)) + 1;
        if (id > idr_max(idp->layers)) {
          if (id > MAX_ID) return -ENOSPC;
          goto grow;
        }
        p = pa[l];
        BUG_ON(!p);
        int sh = IDR_BITS * (l + 1);
        if (oid >> sh == id >> sh) continue;
        goto restart;
      }
      if (m != n) {
        int sh = IDR_BITS * l;
        id = ((id >> sh) ^ n ^ m) << sh;
      }
      if (id > MAX_ID || id < 0) return -ENOSPC;
      if (l == 0) {
        pa[0] = p;
        return static_cast<int>(id);
      }
      if (!p->slots[m]) {
        idr_layer* n = layer_alloc(gfp, layer_idr);
        if (!n) return -ENOMEM;
        n->layer = l - 1;
        n->prefix = static_cast<int>(id) & idr_layer_prefix_mask(n->layer);
        rcu_assign_pointer(p->slots[m], n);
        p->count++;
      }
      pa[l--] = p;
      p = p->slots[m];
    }
  }
}

void remove_warning(int id) { WARN(true, "idr_remove called for id=%d which is not allocated.\n", id); }

// Removes id from the tree and frees the layers it leaves empty.
void sub_remove(idr* idp, int shift, int id) {
  idr_layer** links[MAX_IDR_LEVEL + 2];
  int depth = 0;
  links[depth++] = nullptr;
  links[depth++] = &idp->top;

  // Find the leaf first: removing an ID that is not allocated changes nothing.
  idr_layer* p = idp->top;
  for (int sh = shift; sh > 0 && p; sh -= IDR_BITS) p = p->slots[(id >> sh) & IDR_MASK];
  int n = id & IDR_MASK;
  if (!p || !test_bit_in(p->bitmap, n)) {
    remove_warning(id);
    return;
  }

  // Clear the full bits on the way down and remember each link taken.
  p = idp->top;
  for (int sh = shift; sh > 0; sh -= IDR_BITS) {
    int slot = (id >> sh) & IDR_MASK;
    clear_bit_in(p->bitmap, slot);
    links[depth++] = &p->slots[slot];
    p = p->slots[slot];
  }
  clear_bit_in(p->bitmap, n);
  RCU_INIT_POINTER(p->slots[n], static_cast<idr_layer*>(nullptr));

  // Go back up: free each layer whose count drops to 0 and clear its link.
  idr_layer* to_free = nullptr;
  idr_layer*** paa = &links[depth - 1];
  while (*paa && !--((**paa)->count)) {
    if (to_free) free_layer(idp, to_free);
    to_free = **paa;
    **paa = nullptr;
    paa--;
  }
  if (!*paa) idp->layers = 0;
  if (to_free) free_layer(idp, to_free);
}

// Calls fn for each non-null leaf entry below p (whose IDs start at base) in order, from
// the ID start on; stops at the first non-zero result.
int walk_from(idr_layer* p, u32 base, u32 start, int (*fn)(int id, void* ptr, void* data), void* data) {
  int layer = p->layer;
  unsigned shift = static_cast<unsigned>(layer * IDR_BITS);
  int first = start > base ? static_cast<int>(((start - base) >> shift) & IDR_MASK) : 0;
  if (start > base && ((start - base) >> shift) > static_cast<u32>(IDR_MASK)) return 0;
  for (int i = first; i < IDR_SIZE; i++) {
    u64 id = base + (static_cast<u64>(i) << shift);
    if (id > static_cast<u64>(MAX_ID)) break;
    idr_layer* child = rcu_dereference_raw(p->slots[i]);
    if (!child) continue;
    int ret = layer == 0 ? fn(static_cast<int>(id), child, data)
                         : walk_from(child, static_cast<u32>(id), start, fn, data);
    if (ret) return ret;
  }
  return 0;
}

int for_each_from(idr* idp, int start, int (*fn)(int id, void* ptr, void* data), void* data) {
  idr_layer* top = rcu_dereference_raw(idp->top);
  if (!top) return 0;
  return walk_from(top, 0, static_cast<u32>(start), fn, data);
}

// Walks every layer below p depth first, giving each to fn (children first).
void walk_layers(idr_layer* p, void (*fn)(idr_layer* p, void* data), void* data) {
  if (p->layer > 0)
    for (int i = 0; i < IDR_SIZE; i++)
      if (p->slots[i]) walk_layers(p->slots[i], fn, data);
  fn(p, data);
}

void ida_free_bitmap(ida* ida, ida_bitmap* bitmap) {
  {
    SpinLockIrqSave g(ida->tree.lock);
    if (!ida->spare_bitmap) {
      ida->spare_bitmap = bitmap;
      bitmap = nullptr;
    }
  }
  kfree(bitmap);
}

void ida_remove_warning(int id) { WARN(true, "ida_remove called for id=%d which is not allocated.\n", id); }

}  // namespace

// --- ID trees ---

void idr_init_cache() {
  idr_layer_cache = kmem_cache_create("idr_layer_cache", sizeof(idr_layer), 0, SLAB_PANIC, nullptr);
}

void idr_init(idr* idp) {
  memset(idp, 0, sizeof(*idp));
  spin_lock_init(&idp->lock);
}

void idr_preload(gfp_t gfp) {
  WARN_ON_ONCE(in_interrupt());
  while (this_cpu_read(idr_preload_cnt) < MAX_IDR_FREE) {
    auto* p = static_cast<idr_layer*>(kmem_cache_zalloc(idr_layer_cache, gfp));
    if (!p) break;
    p->slots[0] = this_cpu_read(idr_preload_head);
    this_cpu_write(idr_preload_head, p);
    (*this_cpu_ptr(idr_preload_cnt))++;
  }
}

int idr_alloc(idr* idp, void* ptr, int start, int end, gfp_t gfp) {
  if (WARN_ON_ONCE(start < 0)) return -EINVAL;
  int max = end > 0 ? end - 1 : MAX_ID;
  if (unlikely(max < start)) return -ENOSPC;

  idr_layer* pa[MAX_IDR_LEVEL + 1];
  int id = get_empty_slot(idp, start, pa, gfp, nullptr);
  if (unlikely(id < 0)) return id;
  if (unlikely(id > max)) return -ENOSPC;

  // The hint first, then the pointer, each after a write barrier.
  rcu_assign_pointer(idp->hint, pa[0]);
  rcu_assign_pointer(pa[0]->slots[id & IDR_MASK], static_cast<idr_layer*>(ptr));
  pa[0]->count++;
  mark_full(pa, id);
  return id;
}

int idr_alloc_cyclic(idr* idp, void* ptr, int start, int end, gfp_t gfp) {
  int id = idr_alloc(idp, ptr, max(start, idp->next_cyclic), end, gfp);
  if (id == -ENOSPC) id = idr_alloc(idp, ptr, start, end, gfp);
  if (likely(id >= 0)) idp->next_cyclic = id < MAX_ID ? id + 1 : 0;
  return id;
}

void* idr_find_slowpath(idr* idp, int id) {
  if (id < 0) return nullptr;
  idr_layer* p = rcu_dereference_raw(idp->top);
  if (!p) return nullptr;
  int n = (p->layer + 1) * IDR_BITS;
  if (id > idr_max(p->layer + 1)) return nullptr;
  BUG_ON(n == 0);
  while (n > 0 && p) {
    n -= IDR_BITS;
    BUG_ON(n != p->layer * IDR_BITS);
    p = rcu_dereference_raw(p->slots[(id >> n) & IDR_MASK]);
  }
  return p;
}

void* idr_replace(idr* idp, void* ptr, int id) {
  if (id < 0) return ERR_PTR(-EINVAL);
  idr_layer* p = idp->top;
  if (!p || id > idr_max(p->layer + 1)) return ERR_PTR(-ENOENT);
  for (int n = p->layer * IDR_BITS; n > 0 && p; n -= IDR_BITS) p = p->slots[(id >> n) & IDR_MASK];
  int n = id & IDR_MASK;
  if (unlikely(!p || !test_bit_in(p->bitmap, n))) return ERR_PTR(-ENOENT);
  void* old = p->slots[n];
  rcu_assign_pointer(p->slots[n], static_cast<idr_layer*>(ptr));
  return old;
}

void idr_remove(idr* idp, int id) {
  if (id < 0) return;
  if (id > idr_max(idp->layers)) {
    remove_warning(id);
    return;
  }
  sub_remove(idp, (idp->layers - 1) * IDR_BITS, id);

  // Drop one layer when the top keeps only slot 0.
  idr_layer* top = idp->top;
  if (top && top->count == 1 && idp->layers > 1 && top->slots[0]) {
    rcu_assign_pointer(idp->top, top->slots[0]);
    idp->layers--;
    top->count = 0;
    layer_bitmap_clear(top);
    free_layer(idp, top);
  }
}

int idr_for_each(idr* idp, int (*fn)(int id, void* p, void* data), void* data) {
  return for_each_from(idp, 0, fn, data);
}

void* idr_get_next(idr* idp, int* nextid) {
  struct found {
    int id;
    void* ptr;
  } f = {0, nullptr};
  if (*nextid < 0) return nullptr;
  for_each_from(idp, *nextid, [](int id, void* p, void* data) {
    auto* r = static_cast<found*>(data);
    r->id = id;
    r->ptr = p;
    return 1;
  }, &f);
  if (f.ptr) *nextid = f.id;
  return f.ptr;
}

bool idr_is_empty(idr* idp) {
  // Layers may outlive their IDs (a failed search keeps what it built): look at the
  // leaves' allocation bits.
  idr_layer* top = idp->top;
  if (!top) return true;
  bool empty = true;
  walk_layers(top, [](idr_layer* p, void* data) {
    if (p->layer == 0 && (p->bitmap[0] || p->bitmap[1])) *static_cast<bool*>(data) = false;
  }, &empty);
  return empty;
}

void idr_destroy(idr* idp) {
  idr_layer* top = idp->top;
  if (top) {
    RCU_INIT_POINTER(idp->top, static_cast<idr_layer*>(nullptr));
    walk_layers(top, [](idr_layer* p, void* data) {
      auto* tree = static_cast<idr*>(data);
      layer_bitmap_clear(p);
      free_layer(tree, p);
    }, idp);
  }
  idp->layers = 0;
  while (idp->spare_count) kmem_cache_free(idr_layer_cache, get_from_free_list(idp));
}

// --- ID allocators ---

void ida_init(ida* ida) {
  memset(ida, 0, sizeof(*ida));
  idr_init(&ida->tree);
}

int ida_pre_get(ida* ida, gfp_t gfp) {
  while (ida->tree.spare_count < MAX_IDR_FREE) {
    auto* p = static_cast<idr_layer*>(kmem_cache_zalloc(idr_layer_cache, gfp));
    if (!p) return 0;
    move_to_free_list(&ida->tree, p);
  }
  if (!ida->spare_bitmap) {
    auto* bitmap = static_cast<ida_bitmap*>(kmalloc(sizeof(ida_bitmap), gfp));
    if (!bitmap) return 0;
    ida_free_bitmap(ida, bitmap);
  }
  return 1;
}

int ida_get_new_above(ida* ida, int start, int* p_id) {
  if (start < 0) return -EINVAL;
  idr_layer* pa[MAX_IDR_LEVEL + 1];
  int idr_id = start / IDA_BITMAP_BITS;
  int offset = start % IDA_BITMAP_BITS;

  for (;;) {
    int t = get_empty_slot(&ida->tree, idr_id, pa, 0, &ida->tree);
    if (t < 0) return t == -ENOMEM ? -EAGAIN : t;
    if (static_cast<s64>(t) * IDA_BITMAP_BITS > MAX_ID) return -ENOSPC;
    if (t != idr_id) offset = 0;
    idr_id = t;

    auto* bitmap = reinterpret_cast<ida_bitmap*>(pa[0]->slots[t & IDR_MASK]);
    if (!bitmap) {
      {
        SpinLockIrqSave g(ida->tree.lock);
        bitmap = ida->spare_bitmap;
        ida->spare_bitmap = nullptr;
      }
      if (!bitmap) return -EAGAIN;
      memset(bitmap, 0, sizeof(*bitmap));
      rcu_assign_pointer(pa[0]->slots[t & IDR_MASK], reinterpret_cast<idr_layer*>(bitmap));
      pa[0]->count++;
    }

    int bit = next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, offset);
    if (bit == IDA_BITMAP_BITS) {
      // Nothing free after offset in this chunk: go on with the next one.
      idr_id++;
      offset = 0;
      continue;
    }

    s64 id = static_cast<s64>(idr_id) * IDA_BITMAP_BITS + bit;
    if (id > MAX_ID) return -ENOSPC;
    set_bit_in(bitmap->bitmap, bit);
    if (++bitmap->busy_count == IDA_BITMAP_BITS) mark_full(pa, idr_id);
    *p_id = static_cast<int>(id);

    // Keep the memory footprint small: give back one spare layer per allocation once
    // spare memory exists.
    if (ida->tree.spare_count || ida->spare_bitmap) {
      idr_layer* p = get_from_free_list(&ida->tree);
      if (p) kmem_cache_free(idr_layer_cache, p);
    }
    return 0;
  }
}

void ida_remove(ida* ida, int id) {
  if (id < 0) {
    ida_remove_warning(id);
    return;
  }
  int idr_id = id / IDA_BITMAP_BITS;
  int offset = id % IDA_BITMAP_BITS;
  if (idr_id > idr_max(ida->tree.layers)) {
    ida_remove_warning(id);
    return;
  }

  // Find the bitmap first: removing an ID that is not allocated changes nothing.
  idr_layer* p = ida->tree.top;
  int top_shift = (ida->tree.layers - 1) * IDR_BITS;
  for (int sh = top_shift; sh > 0 && p; sh -= IDR_BITS) p = p->slots[(idr_id >> sh) & IDR_MASK];
  int n = idr_id & IDR_MASK;
  auto* bitmap = p ? reinterpret_cast<ida_bitmap*>(p->slots[n]) : nullptr;
  if (!bitmap || !test_bit_in(bitmap->bitmap, offset)) {
    ida_remove_warning(id);
    return;
  }

  // Clear the full bits of the path, then the ID's bit.
  p = ida->tree.top;
  for (int sh = top_shift; sh > 0; sh -= IDR_BITS) {
    int slot = (idr_id >> sh) & IDR_MASK;
    clear_bit_in(p->bitmap, slot);
    p = p->slots[slot];
  }
  clear_bit_in(p->bitmap, n);
  clear_bit_in(bitmap->bitmap, offset);
  if (--bitmap->busy_count == 0) {
    set_bit_in(p->bitmap, n);  // idr_remove takes the slot as allocated
    idr_remove(&ida->tree, idr_id);
    ida_free_bitmap(ida, bitmap);
  }
}

void ida_destroy(ida* ida) {
  // The bitmaps still hung in the tree belong to the allocator, not to its user.
  if (ida->tree.top) {
    walk_layers(ida->tree.top, [](idr_layer* p, void*) {
      if (p->layer) return;
      for (int i = 0; i < IDR_SIZE; i++) {
        kfree(p->slots[i]);
        p->slots[i] = nullptr;
      }
    }, nullptr);
  }
  idr_destroy(&ida->tree);
  kfree(ida->spare_bitmap);
  ida->spare_bitmap = nullptr;
}

int ida_simple_get(ida* ida, unsigned start, unsigned end, gfp_t gfp) {
  BUG_ON(static_cast<int>(start) < 0);
  BUG_ON(static_cast<int>(end) < 0);
  unsigned max;
  if (end == 0) {
    max = 0x80000000u;
  } else {
    BUG_ON(end < start);
    max = end - 1;
  }

  int ret;
  do {
    if (!ida_pre_get(ida, gfp)) return -ENOMEM;
    SpinLockIrqSave g(simple_ida_lock);
    int id;
    ret = ida_get_new_above(ida, static_cast<int>(start), &id);
    if (!ret) {
      if (static_cast<unsigned>(id) > max) {
        ida_remove(ida, id);
        ret = -ENOSPC;
      } else {
        ret = id;
      }
    }
  } while (unlikely(ret == -EAGAIN));
  return ret;
}

void ida_simple_remove(ida* ida, unsigned id) {
  BUG_ON(static_cast<int>(id) < 0);
  SpinLockIrqSave g(simple_ida_lock);
  ida_remove(ida, static_cast<int>(id));
}

}  // namespace krevo
