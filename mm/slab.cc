// The slab allocator: caches of equal objects carved from page-allocator slabs, with a
// LIFO array per CPU in front, a shared array per node behind, and the node's partial,
// full and free slab lists. Also the layout choice made when a cache is created, array
// tuning, reaping and shrinking, and start-up from the static records.
#include "slab.h"

#include <krevo/errno.h>
#include <krevo/cpuhotplug.h>
#include <krevo/cpumask.h>
#include <krevo/init.h>
#include <krevo/lock_guard.h>
#include <krevo/timer.h>
#include <krevo/workqueue.h>
#include <krevo/dump_stack.h>
#include <krevo/jiffies.h>
#include <krevo/gfp.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/memcontrol.h>
#include <krevo/percpu.h>
#include <krevo/rcupdate.h>
#include <krevo/sched.h>
#include <krevo/smp.h>
#include <krevo/sock.h>
#include <krevo/string.h>
#include <krevo/swap.h>
#include <krevo/vmstat.h>
#include "asm/irqflags.h"

namespace krevo {

slab_state_t slab_state;
LIST_HEAD(slab_caches);
DEFINE_MUTEX(slab_mutex);
kmem_cache* kmem_cache_ptr;
int slab_max_order;
bool slab_max_order_set;

namespace {

constexpr unsigned MAX_ORDER_SEARCH = 10;
constexpr unsigned SLAB_OBJ_MAX_NUM = 255;
constexpr u32 REAPTIMEOUT_NODE = 4000;
constexpr unsigned REFILL_UNTOUCHED_MAX = 16;
constexpr gfp_t GFP_SLAB_BUG_MASK = 0xFE000006u;
constexpr gfp_t GFP_CONSTRAINT_RECLAIM = 0x14F3EE0u;
constexpr gfp_t GFP_CONSTRAINT_MASK = __GFP_HARDWALL | __GFP_THISNODE;

kmem_cache kmem_cache_boot;
slab_node init_kmem_cache_node[2];
bool use_alien_caches = true;

inline bool OFF_SLAB(const kmem_cache* c) { return c->flags & CFLGS_OFF_SLAB; }
inline bool OBJFREELIST_SLAB(const kmem_cache* c) { return c->flags & CFLGS_OBJFREELIST_SLAB; }

// The slab fields of a head page record.
inline u8* slab_freelist(page* p) { return reinterpret_cast<u8*>(p->index); }
inline void set_freelist(page* p, void* f) { p->index = reinterpret_cast<unsigned long>(f); }
inline char* slab_s_mem(page* p) { return reinterpret_cast<char*>(p->mapping); }
inline int slab_active(page* p) { return p->_mapcount.counter; }
inline void set_active(page* p, int n) { p->_mapcount.counter = n; }
inline kmem_cache* slab_cache(page* p) { return reinterpret_cast<kmem_cache*>(p->private_); }

inline page* virt_to_head_page(const void* x) { return compound_head(virt_to_page(x)); }

inline obj_array* cpu_cache_get(kmem_cache* c) { return __per_cpu_ptr(c->cpu_cache, smp_processor_id()); }
inline obj_array* cpu_cache_on(kmem_cache* c, unsigned cpu) { return __per_cpu_ptr(c->cpu_cache, cpu); }

inline unsigned obj_to_index(const kmem_cache* c, page* p, const void* obj) {
  u32 offset = static_cast<u32>(static_cast<const char*>(obj) - slab_s_mem(p));
  return reciprocal_divide(offset, c->reciprocal_buffer_size);
}
inline void* index_to_obj(const kmem_cache* c, page* p, unsigned idx) { return slab_s_mem(p) + c->size * idx; }

void* slab_get_obj(kmem_cache* c, page* p) {
  int a = slab_active(p);
  void* obj = index_to_obj(c, p, slab_freelist(p)[a]);
  set_active(p, a + 1);
  return obj;
}

void slab_put_obj(kmem_cache* c, page* p, void* obj) {
  unsigned idx = obj_to_index(c, p, obj);
  int a = slab_active(p) - 1;
  set_active(p, a);
  if (!p->index) set_freelist(p, obj);
  slab_freelist(p)[a] = static_cast<u8>(idx);
}

// Puts a slab that just gave objects on the list its fill level calls for.
void fixup_slab_list(kmem_cache* c, slab_node* n, page* p) {
  list_del(&p->lru);
  if (static_cast<u32>(slab_active(p)) == c->num) {
    list_add(&p->lru, &n->slabs_full);
    if (OBJFREELIST_SLAB(c)) set_freelist(p, nullptr);
  } else {
    list_add(&p->lru, &n->slabs_partial);
  }
}

// Slabs built from the emergency reserves carry the page's "active" mark while sockets may
// use the reserves.
inline bool slab_pfmemalloc(page* p) { return PageActive(p); }

// An ordinary allocation passes over reserve slabs unless the node has free objects to
// spare: a marked slab found first goes to the tail of its list and an unmarked one is
// looked for.
page* get_valid_first_slab(slab_node* n, page* p, bool pfmemalloc) {
  if (!p || pfmemalloc || !slab_pfmemalloc(p)) return p;
  if (n->free_objects > n->free_limit) {
    ClearPageActive(p);
    return p;
  }
  list_del(&p->lru);
  if (!slab_active(p)) {
    list_add_tail(&p->lru, &n->slabs_free);
    n->free_slabs++;
  } else {
    list_add_tail(&p->lru, &n->slabs_partial);
  }
  list_for_each_entry(p, &n->slabs_partial, lru) {
    if (!slab_pfmemalloc(p)) return p;
  }
  n->free_touched = 1;
  list_for_each_entry(p, &n->slabs_free, lru) {
    if (!slab_pfmemalloc(p)) {
      n->free_slabs--;
      return p;
    }
  }
  return nullptr;
}

page* get_first_slab(slab_node* n, bool pfmemalloc) {
  page* p = nullptr;
  if (!list_empty(&n->slabs_partial)) {
    p = list_first_entry(&n->slabs_partial, page, lru);
  } else if (!list_empty(&n->slabs_free)) {
    n->free_touched = 1;
    n->free_slabs--;
    p = list_first_entry(&n->slabs_free, page, lru);
  }
  if (sk_memalloc_socks()) p = get_valid_first_slab(n, p, pfmemalloc);
  return p;
}

// The zone's (and a memory-group copy's group's) slab page counts.
void account_slab_pages(kmem_cache* c, page* p, long nr) {
  bool reclaimable = c->flags & SLAB_RECLAIM_ACCOUNT;
  mod_zone_page_state(page_zone(p), reclaimable ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE, nr);
  if (!is_root_cache(c)) memcg_slab_stat_add(c->memcg_params.memcg, reclaimable, nr);
}

void kmem_freepages(kmem_cache* c, page* p) {
  unsigned long nr = 1ul << c->gfporder;
  account_slab_pages(c, p, -static_cast<long>(nr));
  BUG_ON(!PageSlab(p));
  ClearPageActive(p);
  ClearPageSlab(p);
  atomic_set(&p->_mapcount, -1);
  p->mapping = nullptr;
  p->index = 0;
  p->private_ = 0;
  if (current->reclaim_state_) current->reclaim_state_->reclaimed_slab += nr;
  if (!is_root_cache(c)) memcg_kmem_uncharge(p, static_cast<int>(c->gfporder));
  __free_pages(p, c->gfporder);
}

void kmem_rcu_free(rcu_head* head) {
  page* p = container_of(reinterpret_cast<list_head*>(head), page, lru);
  kmem_freepages(slab_cache(p), p);
}

void slab_destroy(kmem_cache* c, page* p) {
  void* freelist = slab_freelist(p);
  if (c->flags & SLAB_DESTROY_BY_RCU) {
    static_assert(sizeof(rcu_head) <= sizeof(list_head));
    call_rcu(reinterpret_cast<rcu_head*>(&p->lru), kmem_rcu_free);
  } else {
    kmem_freepages(c, p);
  }
  if (OFF_SLAB(c)) slab_free(c->freelist_cache, freelist);
}

void slabs_destroy(kmem_cache* c, list_head* list) {
  while (!list_empty(list)) {
    page* p = list_first_entry(list, page, lru);
    list_del(&p->lru);
    slab_destroy(c, p);
  }
}

}  // namespace

// Frees nr objects into their slabs; whole free slabs past the free limit move to list.
// The node's list lock is held.
void free_block(kmem_cache* c, void** objpp, unsigned nr, list_head* list) {
  slab_node* n = c->node[0];
  n->free_objects += nr;
  for (unsigned i = 0; i < nr; i++) {
    void* obj = objpp[i];
    page* p = virt_to_head_page(obj);
    list_del(&p->lru);
    slab_put_obj(c, p, obj);
    if (slab_active(p) == 0) {
      list_add(&p->lru, &n->slabs_free);
      n->free_slabs++;
    } else {
      list_add_tail(&p->lru, &n->slabs_partial);
    }
  }
  while (n->free_objects > n->free_limit && !list_empty(&n->slabs_free)) {
    page* p = list_last_entry(&n->slabs_free, page, lru);
    list_move(&p->lru, list);
    n->free_objects -= c->num;
    n->free_slabs--;
    n->total_slabs--;
  }
}

namespace {

// Frees every object of a CPU's array into the slabs (the CPU is this one with
// interrupts off, or one that has gone, or the array is no longer installed); the node's
// list lock is held.
void free_cpu_array(kmem_cache* c, obj_array* ac, list_head* list) {
  free_block(c, ac->entry(), ac->avail, list);
  ac->avail = 0;
}

// Grows the cache by one slab, not yet on any list (interrupts disabled on entry and exit).
page* cache_grow_begin(kmem_cache* c, gfp_t flags) {
  if (unlikely(flags & GFP_SLAB_BUG_MASK)) {
    gfp_t invalid = flags & GFP_SLAB_BUG_MASK;
    flags &= ~GFP_SLAB_BUG_MASK;
    pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n", invalid, &invalid,
            flags, &flags);
    dump_stack();
  }
  gfp_t local_flags = flags & GFP_CONSTRAINT_RECLAIM;
  bool enable = gfpflags_allow_blocking(local_flags);
  if (enable) local_irq_enable();

  page* p = nullptr;
  gfp_t pf = local_flags | c->allocflags | __GFP_NOTRACK;
  if (c->flags & SLAB_RECLAIM_ACCOUNT) pf |= __GFP_RECLAIMABLE;
  p = alloc_pages(pf, c->gfporder);
  if (p && memcg_kmem_enabled() && !is_root_cache(c) &&
      memcg_kmem_charge_memcg(p, local_flags, static_cast<int>(c->gfporder), c->memcg_params.memcg)) {
    __free_pages(p, c->gfporder);
    p = nullptr;
  }
  if (p) {
    account_slab_pages(c, p, 1l << c->gfporder);
    SetPageSlab(p);
    // The page allocator leaves -1 in the index word of pages from the reserves.
    if (sk_memalloc_socks() && p->index == ~0ul) SetPageActive(p);

    slab_node* n = c->node[0];
    u32 offset;
    {
      SpinLockIrqSave g(n->list_lock);
      n->colour_next++;
      if (n->colour_next >= c->colour) n->colour_next = 0;
      offset = n->colour_next;
    }
    if (offset >= c->colour) offset = 0;
    offset *= c->colour_off;

    char* addr = static_cast<char*>(page_address(p));
    void* freelist = nullptr;
    bool ok = true;
    if (OFF_SLAB(c)) {
      freelist = slab_alloc(c->freelist_cache, local_flags & ~GFP_CONSTRAINT_MASK);
      ok = freelist != nullptr;
    } else if (!OBJFREELIST_SLAB(c)) {
      freelist = addr + (PAGE_SIZE << c->gfporder) - c->freelist_size;
    }
    if (!ok) {
      kmem_freepages(c, p);
      p = nullptr;
    } else {
      p->mapping = reinterpret_cast<address_space*>(addr + offset);
      set_active(p, 0);
      p->private_ = reinterpret_cast<unsigned long>(c);
      set_freelist(p, freelist);
      INIT_LIST_HEAD(&p->lru);
      if (OBJFREELIST_SLAB(c)) set_freelist(p, index_to_obj(c, p, c->num - 1));
      for (u32 i = 0; i < c->num; i++) {
        if (c->ctor) c->ctor(index_to_obj(c, p, i));
      }
      u8* fl = slab_freelist(p);
      for (u32 i = 0; i < c->num; i++) fl[i] = static_cast<u8>(i);
    }
  }
  if (enable) local_irq_disable();
  return p;
}

// Hands a new slab to its node.
void cache_grow_end(kmem_cache* c, page* p) {
  if (!p) return;
  slab_node* n = c->node[0];
  spin_lock(&n->list_lock);
  n->total_slabs++;
  if (slab_active(p) == 0) {
    list_add_tail(&p->lru, &n->slabs_free);
    n->free_slabs++;
  } else {
    fixup_slab_list(c, n, p);
  }
  n->free_objects += c->num - slab_active(p);
  spin_unlock(&n->list_lock);
}

unsigned transfer_objects(obj_array* to, obj_array* from, unsigned max) {
  unsigned nr = min(min(from->avail, max), to->limit - to->avail);
  if (!nr) return 0;
  memcpy(to->entry() + to->avail, from->entry() + from->avail - nr, sizeof(void*) * nr);
  from->avail -= nr;
  to->avail += nr;
  return nr;
}

// Moves objects of slab p to the array until the slab is full or batch runs out; returns
// what is left of batch.
unsigned alloc_block(kmem_cache* c, obj_array* ac, page* p, unsigned batch) {
  while (static_cast<u32>(slab_active(p)) < c->num && batch) {
    batch--;
    ac->entry()[ac->avail++] = slab_get_obj(c, p);
  }
  return batch;
}

// One object from any slab, reserve slabs included, for a request that may use the
// reserves; null otherwise or when the node has none.
void* cache_alloc_pfmemalloc(kmem_cache* c, slab_node* n, gfp_t flags) {
  if (!gfp_pfmemalloc_allowed(flags)) return nullptr;
  SpinLockGuard g(n->list_lock);
  page* p = get_first_slab(n, true);
  if (!p) return nullptr;
  void* obj = slab_get_obj(c, p);
  n->free_objects--;
  fixup_slab_list(c, n, p);
  return obj;
}

void* cache_alloc_refill(kmem_cache* c, gfp_t flags) {
  obj_array* ac = cpu_cache_get(c);
  unsigned batch = ac->batchcount;
  if (!ac->touched && batch > REFILL_UNTOUCHED_MAX) batch = REFILL_UNTOUCHED_MAX;
  slab_node* n = c->node[0];
  BUG_ON(ac->avail > 0 || !n);
  obj_array* shared = READ_ONCE(n->shared);
  if (n->free_objects || (shared && shared->avail)) {
    spin_lock(&n->list_lock);
    shared = n->shared;
    if (shared && transfer_objects(ac, shared, batch)) {
      shared->touched = 1;
    } else {
      while (batch > 0) {
        page* p = get_first_slab(n, false);
        if (!p) break;
        batch = alloc_block(c, ac, p, batch);
        fixup_slab_list(c, n, p);
      }
      n->free_objects -= ac->avail;
    }
    spin_unlock(&n->list_lock);
  }
  if (unlikely(!ac->avail)) {
    if (sk_memalloc_socks()) {
      void* obj = cache_alloc_pfmemalloc(c, n, flags);
      if (obj) return obj;
    }
    page* p = cache_grow_begin(c, flags & ~__GFP_NOFAIL);
    ac = cpu_cache_get(c);
    if (!ac->avail && p) (void)alloc_block(c, ac, p, batch);
    cache_grow_end(c, p);
    if (!ac->avail) return nullptr;
  }
  ac->touched = 1;
  return ac->entry()[--ac->avail];
}

void cache_flusharray(kmem_cache* c, obj_array* ac) {
  unsigned batch = ac->batchcount;
  slab_node* n = c->node[0];
  LIST_HEAD(list);
  spin_lock(&n->list_lock);
  obj_array* shared = n->shared;
  unsigned room = shared ? shared->limit - shared->avail : 0;
  if (room) {
    batch = min(batch, room);
    memcpy(shared->entry() + shared->avail, ac->entry(), sizeof(void*) * batch);
    shared->avail += batch;
  } else {
    free_block(c, ac->entry(), batch, &list);
  }
  spin_unlock(&n->list_lock);
  slabs_destroy(c, &list);
  ac->avail -= batch;
  memmove(ac->entry(), ac->entry() + batch, sizeof(void*) * ac->avail);
}

// The owner of obj when the caller's cache is to be checked, else c.
kmem_cache* cache_from_obj(kmem_cache* c, void* obj) {
  if (!memcg_kmem_enabled() && !(c->flags & SLAB_CONSISTENCY_CHECKS)) return c;
  kmem_cache* owner = slab_cache(virt_to_head_page(obj));
  if (owner == c) return c;
  if (!owner->memcg_params.is_root_cache && owner->memcg_params.root_cache == c) return owner;
  pr_err("%s: Wrong slab cache. %s but object is from %s\n", "cache_from_obj", c->name, owner->name);
  WARN_ONCE(true, "mm/slab:369");
  // Released into the cache it came from: the named cache's slabs do not hold it.
  return owner;
}

}  // namespace

void* slab_alloc(kmem_cache* c, gfp_t flags) {
  flags &= gfp_allowed_mask;
  kmem_cache* cc = c;
  if (memcg_kmem_enabled() && ((flags & __GFP_ACCOUNT) || (c->flags & SLAB_ACCOUNT))) {
    cc = memcg_kmem_get_cache(c, flags);
    if (!cc) return nullptr;
  }
  unsigned long irq;
  local_irq_save(irq);
  obj_array* ac = cpu_cache_get(cc);
  void* obj;
  if (likely(ac->avail)) {
    ac->touched = 1;
    obj = ac->entry()[--ac->avail];
  } else {
    obj = cache_alloc_refill(cc, flags);
  }
  local_irq_restore(irq);
  if (unlikely(flags & __GFP_ZERO) && obj) memset(obj, 0, cc->object_size);
  if (cc != c) memcg_kmem_put_cache(cc);
  return obj;
}

void slab_free(kmem_cache* c, void* obj) {
  unsigned long irq;
  local_irq_save(irq);
  obj_array* ac = cpu_cache_get(c);
  if (unlikely(ac->avail >= ac->limit)) cache_flusharray(c, ac);
  if (unlikely(sk_memalloc_socks()) && slab_pfmemalloc(virt_to_head_page(obj))) {
    // Reserve memory goes straight back to its slab, never into an array.
    slab_node* n = c->node[0];
    LIST_HEAD(list);
    spin_lock(&n->list_lock);
    free_block(c, &obj, 1, &list);
    spin_unlock(&n->list_lock);
    slabs_destroy(c, &list);
  } else {
    ac->entry()[ac->avail++] = obj;
  }
  local_irq_restore(irq);
}

void* kmem_cache_alloc(kmem_cache* c, gfp_t flags) { return slab_alloc(c, flags); }

void kmem_cache_free(kmem_cache* c, void* obj) {
  c = cache_from_obj(c, obj);
  slab_free(c, obj);
}

void kfree(const void* p) {
  if (unlikely(reinterpret_cast<uintptr_t>(p) <= 16)) return;
  void* obj = const_cast<void*>(p);
  slab_free(slab_cache(virt_to_head_page(obj)), obj);
}

size_t ksize(const void* p) {
  BUG_ON(!p);
  if (unlikely(reinterpret_cast<uintptr_t>(p) <= 16)) return 0;
  return static_cast<size_t>(slab_cache(virt_to_head_page(p))->object_size);
}

size_t kmem_cache_size(kmem_cache* c) { return static_cast<size_t>(c->object_size); }

int kmem_cache_alloc_bulk(kmem_cache* c, gfp_t flags, size_t count, void** p) {
  local_irq_disable();
  size_t i;
  for (i = 0; i < count; i++) {
    void* obj = kmem_cache_alloc(c, flags);
    if (!obj) break;
    p[i] = obj;
  }
  local_irq_enable();
  if (i < count) {
    kmem_cache_free_bulk(c, i, p);
    return 0;
  }
  return static_cast<int>(count);
}

void kmem_cache_free_bulk(kmem_cache* c, size_t count, void** p) {
  local_irq_disable();
  for (size_t i = 0; i < count; i++) {
    if (c) kmem_cache_free(c, p[i]);
    else kfree(p[i]);
  }
  local_irq_enable();
}

// ---- Layout of a new cache ----

size_t calculate_slab_order(kmem_cache* c, size_t size, u32 flags) {
  size_t left_over = 0;
  c->num = 0;
  for (unsigned order = 0; order <= MAX_ORDER_SEARCH; order++) {
    size_t slab = PAGE_SIZE << order;
    size_t num, rem;
    if (flags & (CFLGS_OBJFREELIST_SLAB | CFLGS_OFF_SLAB)) {
      num = slab / size;
      rem = slab % size;
    } else {
      num = slab / (size + 1);
      rem = slab % (size + 1);
    }
    if (!num) continue;
    if (num > SLAB_OBJ_MAX_NUM) break;
    if (flags & CFLGS_OFF_SLAB) {
      kmem_cache* fc = kmalloc_slab(num, 0);
      if (!fc || reinterpret_cast<uintptr_t>(fc) <= 16 || OFF_SLAB(fc) || fc->size > c->size / 2) continue;
    }
    c->num = static_cast<u32>(num);
    c->gfporder = order;
    left_over = rem;
    if (flags & SLAB_RECLAIM_ACCOUNT) break;
    if (order >= static_cast<unsigned>(slab_max_order)) break;
    if (left_over * 8 <= slab) break;
  }
  return left_over;
}

namespace {

bool set_layout(kmem_cache* c, size_t size, u32 mode, size_t* left) {
  *left = calculate_slab_order(c, size, c->flags | mode);
  return c->num != 0;
}

void free_kmem_cache_cpus(kmem_cache* c) {
  free_percpu(c->cpu_cache);
  c->cpu_cache = nullptr;
}

obj_array* alloc_kmem_cache_cpus(u32 entries, u32 batchcount) {
  size_t size = sizeof(obj_array) + sizeof(void*) * entries;
  auto* cpu_cache = static_cast<obj_array*>(__alloc_percpu_gfp(size, sizeof(void*), GFP_KERNEL));
  if (!cpu_cache) return nullptr;
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
    obj_array* a = __per_cpu_ptr(cpu_cache, cpu);
    a->avail = 0;
    a->limit = entries;
    a->batchcount = batchcount;
    a->touched = 0;
  }
  return cpu_cache;
}

void kmem_cache_node_init(slab_node* n) {
  spin_lock_init(&n->list_lock);
  INIT_LIST_HEAD(&n->slabs_partial);
  INIT_LIST_HEAD(&n->slabs_full);
  INIT_LIST_HEAD(&n->slabs_free);
  n->total_slabs = n->free_slabs = n->free_objects = 0;
  n->free_limit = 0;
  n->colour_next = 0;
  n->shared = nullptr;
  n->alien = nullptr;
  n->next_reap = 0;
  n->free_touched = 0;
}

inline unsigned long first_reap(const kmem_cache* c) {
  return jiffies + REAPTIMEOUT_NODE + reinterpret_cast<uintptr_t>(c) % REAPTIMEOUT_NODE;
}

// Makes sure the cache has its node; recomputes the free limit of an existing one.
int init_cache_node(kmem_cache* c, gfp_t gfp) {
  slab_node* n = c->node[0];
  if (n) {
    SpinLockIrqSave g(n->list_lock);
    n->free_limit = (1 + num_online_cpus()) * c->batchcount + c->num;
    return 0;
  }
  n = static_cast<slab_node*>(kmalloc(sizeof(slab_node), gfp));
  if (!n) return -ENOMEM;
  kmem_cache_node_init(n);
  n->next_reap = first_reap(c);
  n->free_limit = (1 + num_online_cpus()) * c->batchcount + c->num;
  c->node[0] = n;
  return 0;
}

obj_array* alloc_arraycache(u32 entries, u32 batchcount, gfp_t gfp) {
  // Sized in 64 bits: a tuned capacity must never wrap into a tiny block.
  u64 bytes = sizeof(obj_array) + u64{sizeof(void*)} * entries;
  if (bytes > KMALLOC_MAX_SIZE) return nullptr;
  auto* a = static_cast<obj_array*>(kmalloc(static_cast<size_t>(bytes), gfp));
  if (!a) return nullptr;
  a->avail = 0;
  a->limit = entries;
  a->batchcount = batchcount;
  a->touched = 0;
  return a;
}

int setup_kmem_cache_node(kmem_cache* c, gfp_t gfp, bool force_change) {
  obj_array* new_shared = nullptr;
  if (c->shared) {
    u64 cap = u64{c->shared} * c->batchcount;
    if (cap > KMALLOC_MAX_SIZE / sizeof(void*)) return -ENOMEM;
    new_shared = alloc_arraycache(static_cast<u32>(cap), 0xbaadf00d, gfp);
    if (!new_shared) return -ENOMEM;
  }
  int ret = init_cache_node(c, gfp);
  if (ret) {
    kfree(new_shared);
    return ret;
  }
  slab_node* n = c->node[0];
  obj_array* old_shared = nullptr;
  LIST_HEAD(list);
  {
    SpinLockIrqSave g(n->list_lock);
    if (n->shared && force_change) {
      free_block(c, n->shared->entry(), n->shared->avail, &list);
      n->shared->avail = 0;
    }
    if (!n->shared || force_change) {
      old_shared = n->shared;
      n->shared = new_shared;
      new_shared = nullptr;
    }
  }
  slabs_destroy(c, &list);
  if (old_shared && force_change) synchronize_sched();
  kfree(old_shared);
  kfree(new_shared);
  return 0;
}

// During start-up: arrays of capacity 1 and the static or a kmalloc'd node.
int setup_cpu_cache(kmem_cache* c, gfp_t gfp) {
  if (slab_state >= FULL) return enable_cpucache(c, gfp);
  c->cpu_cache = alloc_kmem_cache_cpus(1, 1);
  if (!c->cpu_cache) return -ENOMEM;
  if (slab_state == DOWN) {
    c->node[0] = &init_kmem_cache_node[0];
    kmem_cache_node_init(c->node[0]);
  } else if (slab_state == PARTIAL) {
    c->node[0] = &init_kmem_cache_node[1];
    kmem_cache_node_init(c->node[0]);
  } else {
    auto* n = static_cast<slab_node*>(kmalloc(sizeof(slab_node), gfp));
    BUG_ON(!n);
    kmem_cache_node_init(n);
    c->node[0] = n;
  }
  c->node[0]->next_reap = first_reap(c);
  c->batchcount = 1;
  c->limit = 1;
  return 0;
}

}  // namespace

int __kmem_cache_create(kmem_cache* c, u32 flags) {
  size_t size = (static_cast<size_t>(c->size) + 3) & ~size_t{3};
  if (c->align < 4) c->align = 4;
  size_t align = static_cast<size_t>(c->align);
  c->colour_off = static_cast<u32>(max<size_t>(64, align));
  gfp_t gfp = slab_is_available() ? GFP_KERNEL : GFP_NOWAIT;
  size = (size + align - 1) & ~(align - 1);
  if (size < 16) size = (16 + align - 1) & ~(align - 1);
  c->flags = flags;

  size_t left = 0;
  u32 mode = 0;
  kmem_cache probe = *c;
  bool found = false;
  if (!c->ctor && !(flags & SLAB_DESTROY_BY_RCU) && set_layout(c, size, CFLGS_OBJFREELIST_SLAB, &left) &&
      c->num <= static_cast<u32>(c->object_size)) {
    mode = CFLGS_OBJFREELIST_SLAB;
    found = true;
  }
  if (!found && !(flags & SLAB_NOLEAKTRACE)) {
    *c = probe;
    if (set_layout(c, size, CFLGS_OFF_SLAB, &left) && left < c->num) {
      mode = CFLGS_OFF_SLAB;
      found = true;
    }
  }
  if (!found) {
    *c = probe;
    if (!set_layout(c, size, 0, &left)) return -E2BIG;
  }
  c->colour = static_cast<u32>(left / c->colour_off);
  c->freelist_size = c->num;
  c->flags = flags | mode;
  c->allocflags = __GFP_COMP;
  if (flags & SLAB_CACHE_DMA) c->allocflags |= GFP_DMA;
  c->size = static_cast<u32>(size);
  c->reciprocal_buffer_size = reciprocal_value(c->size);
  if (OFF_SLAB(c)) c->freelist_cache = kmalloc_slab(c->freelist_size, 0);

  int err = setup_cpu_cache(c, gfp);
  if (err) {
    __kmem_cache_release(c);
    return err;
  }
  return 0;
}

// ---- Tuning, reaping, shrinking ----

namespace {

int __do_tune_cpucache(kmem_cache* c, int limit, int batchcount, int shared, gfp_t gfp) {
  // Both array sizes in 64 bits, before anything changes: a capacity whose byte size
  // would wrap 32 bits must not become a tiny block with a huge capacity. Past what the
  // allocators give the tuning fails and the old arrays stay.
  u64 cpu_bytes = sizeof(obj_array) + u64{sizeof(void*)} * static_cast<u32>(limit);
  u64 shared_bytes = sizeof(obj_array) + u64{sizeof(void*)} * static_cast<u32>(shared) * static_cast<u32>(batchcount);
  if (cpu_bytes > PCPU_MIN_UNIT_SIZE || (shared && shared_bytes > KMALLOC_MAX_SIZE)) return -ENOMEM;
  obj_array* cpu_cache = alloc_kmem_cache_cpus(static_cast<u32>(limit), static_cast<u32>(batchcount));
  if (!cpu_cache) return -ENOMEM;
  obj_array* prev = c->cpu_cache;
  {
    // Installed with interrupts off, so this CPU moves to the new arrays at once; the other
    // processor reaches them at its next interrupt-disabled section.
    unsigned long irq;
    local_irq_save(irq);
    WRITE_ONCE(c->cpu_cache, cpu_cache);
    local_irq_restore(irq);
  }
  synchronize_sched();
  c->batchcount = static_cast<u32>(batchcount);
  c->limit = static_cast<u32>(limit);
  c->shared = static_cast<u32>(shared);
  if (prev) {
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
      if (!cpu_online(cpu)) continue;
      obj_array* ac = __per_cpu_ptr(prev, cpu);
      slab_node* n = c->node[0];
      LIST_HEAD(list);
      {
        SpinLockIrqSave g(n->list_lock);
        free_cpu_array(c, ac, &list);
      }
      slabs_destroy(c, &list);
    }
    free_percpu(prev);
  }
  return setup_kmem_cache_node(c, gfp, true);
}

}  // namespace

int do_tune_cpucache(kmem_cache* c, int limit, int batchcount, int shared, gfp_t gfp) {
  int ret = __do_tune_cpucache(c, limit, batchcount, shared, gfp);
  if (slab_state < FULL || ret || !is_root_cache(c)) return ret;
  // A root's copies follow it; their results do not count.
  kmem_cache* copy;
  for_each_memcg_cache(copy, c) (void)__do_tune_cpucache(copy, limit, batchcount, shared, gfp);
  return ret;
}

int enable_cpucache(kmem_cache* c, gfp_t gfp) {
  int limit, shared = 0;
  if (c->size > 131072) limit = 1;
  else if (c->size > PAGE_SIZE) limit = 8;
  else if (c->size > 1024) limit = 24;
  else if (c->size > 256) limit = 54;
  else limit = 120;
  if (c->size <= PAGE_SIZE && num_possible_cpus() > 1) shared = 8;
  int batchcount = (limit + 1) / 2;
  // A memory group's copy takes its root's tunables.
  kmem_cache* root = memcg_root_cache(c);
  if (root != c && root->limit && root->batchcount && root->shared) {
    limit = static_cast<int>(root->limit);
    batchcount = static_cast<int>(root->batchcount);
    shared = static_cast<int>(root->shared);
  }
  int err = do_tune_cpucache(c, limit, batchcount, shared, gfp);
  if (err) pr_err("enable_cpucache failed for %s, error %d\n", c->name, -err);
  return err;
}

namespace {

// Frees objects from the bottom of an array into their slabs.
void drain_array_locked(kmem_cache* c, obj_array* ac, unsigned tofree, list_head* list) {
  tofree = min(tofree, ac->avail);
  free_block(c, ac->entry(), tofree, list);
  ac->avail -= tofree;
  memmove(ac->entry(), ac->entry() + tofree, sizeof(void*) * ac->avail);
}

void drain_array(kmem_cache* c, slab_node* n, obj_array* ac) {
  if (!ac || !ac->avail) return;
  if (ac->touched) {
    ac->touched = 0;
    return;
  }
  LIST_HEAD(list);
  {
    SpinLockIrqSave g(n->list_lock);
    unsigned tofree = (ac->limit + 4) / 5;
    if (tofree > ac->avail) tofree = (ac->avail + 1) / 2;
    drain_array_locked(c, ac, tofree, &list);
  }
  slabs_destroy(c, &list);
}

unsigned drain_freelist(kmem_cache* c, slab_node* n, unsigned tofree) {
  unsigned nr = 0;
  while (nr < tofree && !list_empty(&n->slabs_free)) {
    page* p;
    {
      SpinLockIrqSave g(n->list_lock);
      if (list_empty(&n->slabs_free)) break;
      p = list_last_entry(&n->slabs_free, page, lru);
      list_del(&p->lru);
      n->free_slabs--;
      n->total_slabs--;
      n->free_objects -= c->num;
    }
    slab_destroy(c, p);
    nr++;
  }
  return nr;
}

void do_drain(void* arg) {
  auto* c = static_cast<kmem_cache*>(arg);
  obj_array* ac = cpu_cache_get(c);
  slab_node* n = c->node[0];
  LIST_HEAD(list);
  spin_lock(&n->list_lock);
  free_cpu_array(c, ac, &list);
  spin_unlock(&n->list_lock);
  slabs_destroy(c, &list);
}

}  // namespace

int __kmem_cache_shrink(kmem_cache* c) {
  on_each_cpu(do_drain, c, 1);
  slab_node* n = c->node[0];
  if (!n) return 0;
  if (n->shared) {
    LIST_HEAD(list);
    {
      SpinLockIrqSave g(n->list_lock);
      drain_array_locked(c, n->shared, n->shared->avail, &list);
    }
    slabs_destroy(c, &list);
  }
  drain_freelist(c, n, ~0u);
  return (!list_empty(&n->slabs_full) || !list_empty(&n->slabs_partial)) ? 1 : 0;
}

int __kmem_cache_shutdown(kmem_cache* c) { return __kmem_cache_shrink(c); }

int kmem_cache_shrink(kmem_cache* c) { return __kmem_cache_shrink(c); }

void __kmem_cache_release(kmem_cache* c) {
  free_kmem_cache_cpus(c);
  slab_node* n = c->node[0];
  if (n) {
    kfree(n->shared);
    if (n != &init_kmem_cache_node[0] && n != &init_kmem_cache_node[1]) kfree(n);
    c->node[0] = nullptr;
  }
}

namespace {

constexpr unsigned long REAPTIMEOUT_AC = 2 * HZ;

DEFINE_PER_CPU(delayed_work, slab_reap_work);

}  // namespace

delayed_work* slab_reap_work_of(unsigned cpu) { return &per_cpu(slab_reap_work, cpu); }

void cache_reap(work_struct* w) {
  delayed_work* work = to_delayed_work(w);
  if (mutex_trylock(&slab_mutex)) {
    kmem_cache* c;
    list_for_each_entry(c, &slab_caches, list) {
      slab_node* n = c->node[0];
      drain_array(c, n, cpu_cache_get(c));
      if (time_after(n->next_reap, jiffies)) continue;
      n->next_reap = jiffies + REAPTIMEOUT_NODE;
      drain_array(c, n, n->shared);
      if (n->free_touched) {
        n->free_touched = 0;
      } else {
        unsigned per = 5 * c->num;
        (void)drain_freelist(c, n, (n->free_limit + per - 1) / per);
      }
    }
    mutex_unlock(&slab_mutex);
  }
  (void)schedule_delayed_work_on(static_cast<int>(smp_processor_id()), work, round_jiffies_relative(REAPTIMEOUT_AC));
}

// ---- Processor hot-plug ----

namespace {

void cpuup_canceled(unsigned cpu) {
  kmem_cache* c;
  list_for_each_entry(c, &slab_caches, list) {
    slab_node* n = c->node[0];
    if (!n) continue;
    LIST_HEAD(list);
    obj_array* shared = nullptr;
    {
      SpinLockIrqSave g(n->list_lock);
      n->free_limit -= c->batchcount;
      free_cpu_array(c, cpu_cache_on(c, cpu), &list);
      if (!num_online_cpus()) {
        shared = n->shared;
        if (shared) {
          free_block(c, shared->entry(), shared->avail, &list);
          n->shared = nullptr;
        }
        n->alien = nullptr;
      }
    }
    slabs_destroy(c, &list);
    kfree(shared);
  }
  list_for_each_entry(c, &slab_caches, list) {
    if (c->node[0]) (void)drain_freelist(c, c->node[0], ~0u);
  }
}

}  // namespace

int slab_prepare_cpu(unsigned cpu) {
  MutexGuard g(slab_mutex);
  kmem_cache* c;
  list_for_each_entry(c, &slab_caches, list) {
    if (init_cache_node(c, GFP_KERNEL)) goto bad;
  }
  list_for_each_entry(c, &slab_caches, list) {
    if (setup_kmem_cache_node(c, GFP_KERNEL, false)) goto bad;
  }
  return 0;
bad:
  cpuup_canceled(cpu);
  return -ENOMEM;
}

int slab_dead_cpu(unsigned cpu) {
  MutexGuard g(slab_mutex);
  cpuup_canceled(cpu);
  return 0;
}

int slab_online_cpu(unsigned cpu) {
  delayed_work* w = &per_cpu(slab_reap_work, cpu);
  if (!w->work.func) {
    INIT_DEFERRABLE_WORK(w, cache_reap);
    (void)schedule_delayed_work_on(static_cast<int>(cpu), w, __round_jiffies_relative(HZ, cpu));
  }
  return 0;
}

int slab_offline_cpu(unsigned cpu) {
  delayed_work* w = &per_cpu(slab_reap_work, cpu);
  (void)cancel_delayed_work_sync(w);
  w->work.func = nullptr;
  return 0;
}

int cpucache_init() {
  int err = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "SLAB online", slab_online_cpu, slab_offline_cpu);
  WARN(err < 0, "mm/slab:1352");
  slab_state = FULL;
  return 0;
}
device_initcall(cpucache_init);

// ---- Start-up ----

void create_boot_cache(kmem_cache* c, const char* name, size_t size, u32 flags) {
  c->name = name;
  c->size = c->object_size = static_cast<int>(size);
  c->align = static_cast<int>(calculate_alignment(flags, KMALLOC_MIN_ALIGN, size));
  c->memcg_params.is_root_cache = true;
  INIT_LIST_HEAD(&c->memcg_params.list);
  int err = __kmem_cache_create(c, flags);
  if (err) panic("Creation of kmalloc slab %s size=%zu failed. Reason %d\n", name, size, err);
  c->refcount = -1;
}

kmem_cache* create_kmalloc_cache(const char* name, size_t size, u32 flags) {
  auto* c = static_cast<kmem_cache*>(slab_alloc(kmem_cache_ptr, GFP_NOWAIT | __GFP_ZERO));
  if (!c) panic("Out of memory when creating slab %s\n", name);
  create_boot_cache(c, name, size, flags);
  list_add(&c->list, &slab_caches);
  c->refcount = 1;
  return c;
}

namespace {

void set_up_node(kmem_cache* c, int index) {
  auto* n = static_cast<slab_node*>(kmalloc(sizeof(slab_node), GFP_NOWAIT));
  BUG_ON(!n);
  slab_node* old = &init_kmem_cache_node[index];
  memcpy(static_cast<void*>(n), old, sizeof(slab_node));
  spin_lock_init(&n->list_lock);
  INIT_LIST_HEAD(&n->slabs_partial);
  INIT_LIST_HEAD(&n->slabs_full);
  INIT_LIST_HEAD(&n->slabs_free);
  list_splice(&old->slabs_partial, &n->slabs_partial);
  list_splice(&old->slabs_full, &n->slabs_full);
  list_splice(&old->slabs_free, &n->slabs_free);
  c->node[0] = n;
}

}  // namespace

void kmem_cache_init() {
  kmem_cache_ptr = &kmem_cache_boot;
  memset(static_cast<void*>(&kmem_cache_boot), 0, sizeof(kmem_cache_boot));
  kmem_cache_boot.batchcount = 1;
  kmem_cache_boot.limit = 1;
  kmem_cache_boot.shared = 1;
  use_alien_caches = false;
  for (slab_node& n : init_kmem_cache_node) kmem_cache_node_init(&n);
  INIT_LIST_HEAD(&slab_caches);
  for (auto& k : kmalloc_caches) k = nullptr;
  slab_state = DOWN;
  if (!slab_max_order_set && totalram_pages > (32u << 20) >> PAGE_SHIFT) slab_max_order = 1;

  create_boot_cache(kmem_cache_ptr, "kmem_cache", sizeof(kmem_cache), SLAB_HWCACHE_ALIGN);
  list_add(&kmem_cache_ptr->list, &slab_caches);
  slab_state = PARTIAL;

  kmalloc_caches[KMALLOC_SHIFT_LOW] =
      create_kmalloc_cache("kmalloc-node", kmalloc_info[KMALLOC_SHIFT_LOW].size, SLAB_HWCACHE_ALIGN);
  slab_state = PARTIAL_NODE;
  for (unsigned i = 0; i < 16; i++) size_index[i] = KMALLOC_SHIFT_LOW;
  for (unsigned i = 16; i < 24; i++) size_index[i] = KMALLOC_SHIFT_LOW + 1;

  set_up_node(kmem_cache_ptr, 0);
  set_up_node(kmalloc_caches[KMALLOC_SHIFT_LOW], 1);

  create_kmalloc_caches(SLAB_HWCACHE_ALIGN);
}

void kmem_cache_init_late() {
  slab_state = UP;
  // Processors that come later get their nodes and shared arrays first.
  if (cpuhp_setup_state_nocalls(CPUHP_SLAB_PREPARE, "slab:prepare", slab_prepare_cpu, slab_dead_cpu)) BUG();
  {
    LockGuard<mutex_kind> g(slab_mutex);
    kmem_cache* c;
    list_for_each_entry(c, &slab_caches, list) {
      if (enable_cpucache(c, GFP_NOWAIT)) BUG();
    }
  }
  slab_state = FULL;
}

int slab_max_order_setup(char* str) {
  int v = 0;
  (void)get_option(&str, &v);
  slab_max_order = v < 0 ? 0 : (v > static_cast<int>(MAX_ORDER_SEARCH) ? static_cast<int>(MAX_ORDER_SEARCH) : v);
  slab_max_order_set = true;
  return 1;
}

int noaliencache_setup(char*) {
  use_alien_caches = false;
  return 1;
}

}  // namespace krevo
