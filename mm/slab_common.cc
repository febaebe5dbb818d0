// The kmalloc size classes and the general allocation calls; cache creation, merging
// and destruction; the /proc/slabinfo text.
#include "slab.h"

#include <krevo/errno.h>
#include <krevo/dump_stack.h>
#include <krevo/rcupdate.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/mm.h>
#include <krevo/string.h>

namespace krevo {

int slab_nomerge;
kmem_cache* kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];

const kmalloc_info_row kmalloc_info[27] = {
    {nullptr, 0},
    {"kmalloc-96", 96},
    {"kmalloc-192", 192},
    {"kmalloc-8", 8},
    {"kmalloc-16", 16},
    {"kmalloc-32", 32},
    {"kmalloc-64", 64},
    {"kmalloc-128", 128},
    {"kmalloc-256", 256},
    {"kmalloc-512", 512},
    {"kmalloc-1024", 1024},
    {"kmalloc-2048", 2048},
    {"kmalloc-4096", 4096},
    {"kmalloc-8192", 8192},
    {"kmalloc-16384", 16384},
    {"kmalloc-32768", 32768},
    {"kmalloc-65536", 65536},
    {"kmalloc-131072", 131072},
    {"kmalloc-262144", 262144},
    {"kmalloc-524288", 524288},
    {"kmalloc-1048576", 1048576},
    {"kmalloc-2097152", 2097152},
    {"kmalloc-4194304", 4194304},
    {"kmalloc-8388608", 8388608},
    {"kmalloc-16777216", 16777216},
    {"kmalloc-33554432", 33554432},
    {"kmalloc-67108864", 67108864},
};

u8 size_index[24] = {3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2};

namespace {

constexpr unsigned long SLAB_CREATE_PERMITTED = 0x4BF6D00ul;
constexpr unsigned long SLAB_CACHE_CREATE_MASK = 0x49E6000ul;
constexpr unsigned long SLAB_NEVER_MERGE = 0xA90C00ul;
constexpr unsigned long SLAB_MERGE_SAME = 0x4024000ul;
constexpr size_t CACHE_LINE = 64;

bool kmalloc_warned;

}  // namespace

bool slab_is_available() { return slab_state >= UP; }

int slab_nomerge_setup(char*) {
  slab_nomerge = 1;
  return 1;
}

kmem_cache* kmalloc_slab(size_t size, gfp_t flags) {
  if (unlikely(size > KMALLOC_MAX_SIZE)) {
    if (!(flags & __GFP_NOWARN) && !kmalloc_warned) {
      kmalloc_warned = true;
      WARN(true, "mm/slab_common:890");
    }
    return nullptr;
  }
  if (!size) return static_cast<kmem_cache*>(ZERO_SIZE_PTR);
  unsigned index = size <= 192 ? size_index[(size - 1) / 8] : static_cast<unsigned>(fls(static_cast<u32>(size - 1)));
  return kmalloc_caches[index];
}

void* __kmalloc(size_t size, gfp_t flags) {
  kmem_cache* c = kmalloc_slab(size, flags);
  if (unlikely(ZERO_OR_NULL_PTR(c))) return c;
  return slab_alloc(c, flags);
}

void* __kmalloc_track_caller(size_t size, gfp_t flags, unsigned long) { return __kmalloc(size, flags); }

void* kmalloc_order(size_t size, gfp_t flags, unsigned order) {
  (void)size;
  page* p = alloc_pages(flags | __GFP_COMP, order);
  return p ? page_address(p) : nullptr;
}

void kzfree(const void* p) {
  if (unlikely(ZERO_OR_NULL_PTR(p))) return;
  memset(const_cast<void*>(p), 0, ksize(p));
  kfree(p);
}

void* __krealloc(const void* p, size_t new_size, gfp_t flags) {
  if (unlikely(!new_size)) return ZERO_SIZE_PTR;
  size_t ks = p ? ksize(p) : 0;
  if (ks >= new_size) return const_cast<void*>(p);
  void* ret = __kmalloc_track_caller(new_size, flags, 0);
  if (ret && p) memcpy(ret, p, ks);
  return ret;
}

void* krealloc(const void* p, size_t new_size, gfp_t flags) {
  if (unlikely(!new_size)) {
    kfree(p);
    return ZERO_SIZE_PTR;
  }
  void* ret = __krealloc(p, new_size, flags);
  if (ret && p != ret) kfree(p);
  return ret;
}

void create_kmalloc_caches(u32 flags) {
  for (unsigned i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++) {
    if (!kmalloc_caches[i]) kmalloc_caches[i] = create_kmalloc_cache(kmalloc_info[i].name, kmalloc_info[i].size, flags);
  }
  slab_state = UP;
}

// ---- Creation, merging, destruction ----

size_t calculate_alignment(unsigned long flags, size_t align, size_t size) {
  if (flags & SLAB_HWCACHE_ALIGN) {
    size_t ralign = CACHE_LINE;
    while (size <= ralign / 2) ralign /= 2;
    align = max(align, ralign);
  }
  if (align < 8) align = 8;
  return (align + 3) & ~size_t{3};
}

int slab_unmergeable(kmem_cache* s) {
  if (slab_nomerge || (s->flags & SLAB_NEVER_MERGE)) return 1;
  if (!s->memcg_params.is_root_cache) return 1;
  if (s->ctor) return 1;
  if (s->refcount < 0) return 1;
  return 0;
}

kmem_cache* find_mergeable(size_t size, size_t align, unsigned long flags, const char*, void (*ctor)(void*)) {
  if (slab_nomerge || (flags & SLAB_NEVER_MERGE) || ctor) return nullptr;
  size = (size + 3) & ~size_t{3};
  align = calculate_alignment(flags, align, size);
  size = (size + align - 1) & ~(align - 1);
  kmem_cache* s;
  list_for_each_entry_reverse(s, &slab_caches, list) {
    if (slab_unmergeable(s)) continue;
    if (size > s->size) continue;
    if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME)) continue;
    if (s->size & (align - 1)) continue;
    if (s->size - size >= 4) continue;
    if (align > static_cast<size_t>(s->align) || static_cast<size_t>(s->align) % align) continue;
    return s;
  }
  return nullptr;
}

kmem_cache* __kmem_cache_alias(const char* name, size_t size, size_t align, unsigned long flags,
                               void (*ctor)(void*)) {
  kmem_cache* s = find_mergeable(size, align, flags, name, ctor);
  if (s) {
    s->refcount++;
    s->object_size = max(s->object_size, static_cast<int>(size));
  }
  return s;
}

namespace {

kmem_cache* create_cache(const char* name, size_t size, size_t align, unsigned long flags, void (*ctor)(void*),
                         int* err) {
  auto* s = static_cast<kmem_cache*>(kmem_cache_zalloc(kmem_cache_ptr, GFP_KERNEL));
  if (!s) {
    *err = -ENOMEM;
    return nullptr;
  }
  s->name = name;
  s->object_size = static_cast<int>(size);
  s->size = static_cast<u32>(size);
  s->align = static_cast<int>(align);
  s->ctor = ctor;
  s->memcg_params.is_root_cache = true;
  INIT_LIST_HEAD(&s->memcg_params.list);
  *err = __kmem_cache_create(s, static_cast<u32>(flags));
  if (*err) {
    kmem_cache_free(kmem_cache_ptr, s);
    return nullptr;
  }
  s->refcount = 1;
  list_add(&s->list, &slab_caches);
  return s;
}

}  // namespace

void slab_kmem_cache_release(kmem_cache* s) {
  __kmem_cache_release(s);
  kfree_const(s->name);
  kmem_cache_free(kmem_cache_ptr, s);
}

kmem_cache* kmem_cache_create(const char* name, size_t size, size_t align, unsigned long flags,
                              void (*ctor)(void* obj)) {
  kmem_cache* s = nullptr;
  int err = 0;
  {
    LockGuard<mutex_kind> g(slab_mutex);
    if (flags & ~SLAB_CREATE_PERMITTED) {
      err = -EINVAL;
    } else {
      flags &= SLAB_CACHE_CREATE_MASK;
      s = __kmem_cache_alias(name, size, align, flags, ctor);
      if (!s) {
        const char* cache_name = kstrdup_const(name, GFP_KERNEL);
        if (!cache_name) {
          err = -ENOMEM;
        } else {
          s = create_cache(cache_name, size, calculate_alignment(flags, align, size), flags, ctor, &err);
          if (!s) kfree_const(cache_name);
        }
      }
    }
  }
  if (err) {
    if (flags & SLAB_PANIC) panic("kmem_cache_create: Failed to create slab '%s'. Error %d\n", name, err);
    pr_warn("kmem_cache_create(%s) failed with error %d\n", name, err);
    dump_stack();
    return nullptr;
  }
  return s;
}

void kmem_cache_destroy(kmem_cache* s) {
  if (unlikely(!s)) return;
  bool need_rcu_barrier = false;
  bool release = false;
  {
    LockGuard<mutex_kind> g(slab_mutex);
    s->refcount--;
    if (s->refcount) return;
    BUG_ON(!s->memcg_params.is_root_cache);
    if (list_empty(&s->memcg_params.list) && !__kmem_cache_shutdown(s)) {
      if (s->flags & SLAB_DESTROY_BY_RCU) need_rcu_barrier = true;
      list_del(&s->list);
      release = true;
    } else {
      pr_err("kmem_cache_destroy %s: Slab cache still has objects\n", s->name);
      dump_stack();
    }
  }
  if (need_rcu_barrier) rcu_barrier();
  if (release) slab_kmem_cache_release(s);
}

// ---- /proc/slabinfo ----

void get_slabinfo(kmem_cache* c, slabinfo* info) {
  slab_node* n = c->node[0];
  unsigned long total = 0, free_slabs = 0, free_objs = 0, shared_avail = 0;
  if (n) {
    SpinLockIrqSave g(n->list_lock);
    total = n->total_slabs;
    free_slabs = n->free_slabs;
    free_objs = n->free_objects;
    if (n->shared) shared_avail = n->shared->avail;
  }
  info->num_slabs = total;
  info->active_slabs = total - free_slabs;
  info->num_objs = total * c->num;
  info->active_objs = info->num_objs - free_objs;
  info->shared_avail = shared_avail;
  info->limit = c->limit;
  info->batchcount = c->batchcount;
  info->shared = c->shared;
  info->objects_per_slab = c->num;
  info->cache_order = c->gfporder;
}

size_t slabinfo_show_all(char* buf, size_t size) {
  size_t len = 0;
  auto put = [&](const char* fmt, auto... args) {
    if (len < size) len += static_cast<size_t>(scnprintf(buf + len, size - len, fmt, args...));
  };
  LockGuard<mutex_kind> g(slab_mutex);
  put("%s", "slabinfo - version: 2.1\n");
  put("%s", "# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab>");
  put("%s", " : tunables <limit> <batchcount> <sharedfactor>");
  put("%s", " : slabdata <active_slabs> <num_slabs> <sharedavail>");
  put("%s", "\n");
  kmem_cache* c;
  list_for_each_entry(c, &slab_caches, list) {
    if (!c->memcg_params.is_root_cache) continue;
    slabinfo s{};
    get_slabinfo(c, &s);
    put("%-17s %6lu %6lu %6u %4u %4d", c->name, s.active_objs, s.num_objs, c->size, s.objects_per_slab,
        1 << s.cache_order);
    put(" : tunables %4u %4u %4u", s.limit, s.batchcount, s.shared);
    put(" : slabdata %6lu %6lu %6lu", s.active_slabs, s.num_slabs, s.shared_avail);
    put("%s", "\n");
  }
  return len;
}

long slabinfo_write_kernel(const char* buffer, size_t count) {
  if (count > 128) return -EINVAL;
  char kbuf[129];
  memcpy(kbuf, buffer, count);
  kbuf[count] = '\0';
  char* tmp = strchr(kbuf, ' ');
  if (!tmp) return -EINVAL;
  *tmp++ = '\0';
  int limit, batchcount, shared;
  if (sscanf(tmp, " %d %d %d", &limit, &batchcount, &shared) != 3) return -EINVAL;
  LockGuard<mutex_kind> g(slab_mutex);
  kmem_cache* c;
  list_for_each_entry(c, &slab_caches, list) {
    if (strcmp(c->name, kbuf)) continue;
    if (limit < 1 || batchcount < 1 || batchcount > limit || shared < 0) return static_cast<long>(count);
    if (do_tune_cpucache(c, limit, batchcount, shared, GFP_KERNEL)) return -ENOMEM;
    return static_cast<long>(count);
  }
  return -EINVAL;
}

}  // namespace krevo
