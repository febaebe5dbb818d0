// The kmalloc size classes and the general allocation calls; cache creation, merging
// and destruction; the /proc/slabinfo text.
#include "slab.h"

#include <krevo/errno.h>
#include <krevo/dump_stack.h>
#include <krevo/rcupdate.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/memcontrol.h>
#include <krevo/mm.h>
#include <krevo/proc_fs.h>
#include <krevo/init.h>
#include <krevo/seq_file.h>
#include <krevo/smp.h>
#include <krevo/cpuhotplug.h>
#include "asm/uaccess.h"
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

// The memory-group part of a new cache: a root with an empty array of copies, or a copy
// of root in memcg.
int init_memcg_params(kmem_cache* s, mem_cgroup* memcg, kmem_cache* root) {
  INIT_LIST_HEAD(&s->memcg_params.list);
  if (root) {
    s->memcg_params.is_root_cache = false;
    s->memcg_params.memcg = memcg;
    s->memcg_params.root_cache = root;
    return 0;
  }
  s->memcg_params.is_root_cache = true;
  s->memcg_params.memcg_caches = nullptr;
  if (!memcg_nr_cache_ids) return 0;
  auto* arr = static_cast<memcg_cache_array*>(
      kzalloc(sizeof(memcg_cache_array) + memcg_nr_cache_ids * sizeof(void*), GFP_KERNEL));
  if (!arr) return -ENOMEM;
  s->memcg_params.memcg_caches = arr;
  return 0;
}

void destroy_memcg_params(kmem_cache* s) {
  if (is_root_cache(s)) kfree(s->memcg_params.memcg_caches);
}

kmem_cache* create_cache(const char* name, size_t object_size, size_t size, size_t align, unsigned long flags,
                         void (*ctor)(void*), mem_cgroup* memcg, kmem_cache* root, int* err) {
  auto* s = static_cast<kmem_cache*>(kmem_cache_zalloc(kmem_cache_ptr, GFP_KERNEL));
  if (!s) {
    *err = -ENOMEM;
    return nullptr;
  }
  s->name = name;
  s->object_size = static_cast<int>(object_size);
  s->size = static_cast<u32>(size);
  s->align = static_cast<int>(align);
  s->ctor = ctor;
  *err = init_memcg_params(s, memcg, root);
  if (!*err) *err = __kmem_cache_create(s, static_cast<u32>(flags));
  if (*err) {
    destroy_memcg_params(s);
    kmem_cache_free(kmem_cache_ptr, s);
    return nullptr;
  }
  s->refcount = 1;
  list_add(&s->list, &slab_caches);
  return s;
}

// Shuts a cache down for release: -EBUSY while slabs are in use, else the cache moves to
// the release list (and a copy leaves its root's list).
int shutdown_cache(kmem_cache* s, list_head* release, bool* need_rcu_barrier) {
  if (__kmem_cache_shutdown(s) != 0) return -EBUSY;
  if (s->flags & SLAB_DESTROY_BY_RCU) *need_rcu_barrier = true;
  list_move(&s->list, release);
  if (!is_root_cache(s)) list_del(&s->memcg_params.list);
  return 0;
}

void release_caches(list_head* release, bool need_rcu_barrier) {
  // Slabs freed after a grace period must be gone before their caches are.
  if (need_rcu_barrier) rcu_barrier();
  kmem_cache* s;
  kmem_cache* s2;
  list_for_each_entry_safe(s, s2, release, list) slab_kmem_cache_release(s);
}

// The copies of a root being destroyed: those of online groups out of the array, then
// those of offline ones; 0 when none is left.
int shutdown_memcg_caches(kmem_cache* s, list_head* release, bool* need_rcu_barrier) {
  BUG_ON(!is_root_cache(s));
  LIST_HEAD(busy);
  memcg_cache_array* arr = s->memcg_params.memcg_caches;
  for (int i = 0; arr && i < memcg_nr_cache_ids; i++) {
    kmem_cache* c = arr->entries[i];
    if (!c) continue;
    BUG_ON(is_root_cache(c));
    if (shutdown_cache(c, release, need_rcu_barrier)) list_move(&c->memcg_params.list, &busy);
    else arr->entries[i] = nullptr;
  }
  kmem_cache* c;
  kmem_cache* c2;
  list_for_each_entry_safe(c, c2, &s->memcg_params.list, memcg_params.list) {
    BUG_ON(is_root_cache(c));
    (void)shutdown_cache(c, release, need_rcu_barrier);
  }
  list_splice(&busy, &s->memcg_params.list);
  return list_empty(&s->memcg_params.list) ? 0 : -EBUSY;
}

// The group's name for the name of a copy, "root(serial:group)"; under slab_mutex.
char memcg_name_buf[256];

void free_memcg_cache_array(rcu_head* head) { kfree(container_of(head, memcg_cache_array, rcu)); }

}  // namespace

void slab_kmem_cache_release(kmem_cache* s) {
  __kmem_cache_release(s);
  destroy_memcg_params(s);
  kfree_const(s->name);
  kmem_cache_free(kmem_cache_ptr, s);
}

kmem_cache* kmem_cache_create(const char* name, size_t size, size_t align, unsigned long flags,
                              void (*ctor)(void* obj)) {
  kmem_cache* s = nullptr;
  int err = 0;
  get_online_cpus();
  memcg_get_cache_ids();
  mutex_lock(&slab_mutex);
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
        s = create_cache(cache_name, size, size, calculate_alignment(flags, align, size), flags, ctor, nullptr,
                         nullptr, &err);
        if (!s) kfree_const(cache_name);
      }
    }
  }
  mutex_unlock(&slab_mutex);
  memcg_put_cache_ids();
  put_online_cpus();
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
  LIST_HEAD(release);
  get_online_cpus();
  mutex_lock(&slab_mutex);
  s->refcount--;
  if (!s->refcount) {
    int err = shutdown_memcg_caches(s, &release, &need_rcu_barrier);
    if (!err) err = shutdown_cache(s, &release, &need_rcu_barrier);
    if (err) {
      pr_err("kmem_cache_destroy %s: Slab cache still has objects\n", s->name);
      dump_stack();
    }
  }
  mutex_unlock(&slab_mutex);
  put_online_cpus();
  release_caches(&release, need_rcu_barrier);
}

// ---- Memory-group copies ----

int memcg_update_all_caches(int num_memcgs) {
  MutexGuard g(slab_mutex);
  kmem_cache* s;
  list_for_each_entry(s, &slab_caches, list) {
    if (!is_root_cache(s)) continue;
    auto* arr = static_cast<memcg_cache_array*>(
        kzalloc(sizeof(memcg_cache_array) + static_cast<size_t>(num_memcgs) * sizeof(void*), GFP_KERNEL));
    if (!arr) return -ENOMEM;
    memcg_cache_array* old = s->memcg_params.memcg_caches;
    if (old) memcpy(arr->entries, old->entries, static_cast<size_t>(memcg_nr_cache_ids) * sizeof(void*));
    smp_wmb();
    WRITE_ONCE(s->memcg_params.memcg_caches, arr);
    if (old) call_rcu(&old->rcu, free_memcg_cache_array);
  }
  return 0;
}

void memcg_create_kmem_cache(mem_cgroup* memcg, kmem_cache* root) {
  get_online_cpus();
  mutex_lock(&slab_mutex);
  int idx = memcg->kmemcg_id;
  memcg_cache_array* arr = root->memcg_params.memcg_caches;
  if (memcg->kmem_state == KMEM_ONLINE && idx >= 0 && arr && !arr->entries[idx]) {
    strlcpy(memcg_name_buf, memcg->name ? memcg->name : "", sizeof(memcg_name_buf));
    char* cache_name = kasprintf(GFP_KERNEL, "%s(%llu:%s)", root->name,
                                 static_cast<unsigned long long>(memcg->serial_nr), memcg_name_buf);
    if (cache_name) {
      int err;
      kmem_cache* s = create_cache(cache_name, static_cast<size_t>(root->object_size), root->size,
                                   static_cast<size_t>(root->align), root->flags & SLAB_CACHE_CREATE_MASK,
                                   root->ctor, memcg, root, &err);
      if (!s) {
        kfree(cache_name);
      } else {
        list_add(&s->memcg_params.list, &root->memcg_params.list);
        smp_wmb();
        WRITE_ONCE(arr->entries[idx], s);
      }
    }
  }
  mutex_unlock(&slab_mutex);
  put_online_cpus();
}

void memcg_deactivate_kmem_caches(mem_cgroup* memcg) {
  int idx = memcg->kmemcg_id;
  get_online_cpus();
  MutexGuard g(slab_mutex);
  kmem_cache* s;
  list_for_each_entry(s, &slab_caches, list) {
    if (!is_root_cache(s) || idx < 0) continue;
    memcg_cache_array* arr = s->memcg_params.memcg_caches;
    kmem_cache* c = arr ? arr->entries[idx] : nullptr;
    if (!c) continue;
    (void)__kmem_cache_shrink(c);
    arr->entries[idx] = nullptr;
  }
  put_online_cpus();
}

void memcg_destroy_kmem_caches(mem_cgroup* memcg) {
  LIST_HEAD(release);
  bool need_rcu_barrier = false;
  get_online_cpus();
  mutex_lock(&slab_mutex);
  kmem_cache* s;
  kmem_cache* s2;
  list_for_each_entry_safe(s, s2, &slab_caches, list) {
    if (is_root_cache(s) || s->memcg_params.memcg != memcg) continue;
    // A group is freed only once its copies have emptied.
    BUG_ON(shutdown_cache(s, &release, &need_rcu_barrier));
  }
  mutex_unlock(&slab_mutex);
  put_online_cpus();
  release_caches(&release, need_rcu_barrier);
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

namespace {

void* slab_start(seq_file* m, loff_t* pos) {
  (void)m;
  mutex_lock(&slab_mutex);
  return seq_list_start(&slab_caches, *pos);
}

void* slab_next(seq_file*, void* p, loff_t* pos) { return seq_list_next(p, &slab_caches, pos); }

void slab_stop(seq_file*, void*) { mutex_unlock(&slab_mutex); }

void print_slabinfo_header(seq_file* m) {
  seq_puts(m, "slabinfo - version: 2.1\n");
  seq_puts(m, "# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab>");
  seq_puts(m, " : tunables <limit> <batchcount> <sharedfactor>");
  seq_puts(m, " : slabdata <active_slabs> <num_slabs> <sharedavail>");
  seq_putc(m, '\n');
}

void cache_show(kmem_cache* s, seq_file* m, const slabinfo& info, const char* name) {
  seq_printf(m, "%-17s %6lu %6lu %6u %4u %4d", name, info.active_objs, info.num_objs, s->size,
             info.objects_per_slab, 1 << info.cache_order);
  seq_printf(m, " : tunables %4u %4u %4u", info.limit, info.batchcount, info.shared);
  seq_printf(m, " : slabdata %6lu %6lu %6lu", info.active_slabs, info.num_slabs, info.shared_avail);
  seq_putc(m, '\n');
}

int slab_show(seq_file* m, void* p) {
  kmem_cache* s = list_entry(static_cast<list_head*>(p), kmem_cache, list);
  if (p == slab_caches.next) print_slabinfo_header(m);
  if (!is_root_cache(s)) return 0;
  slabinfo info{};
  get_slabinfo(s, &info);
  // A root's line holds its copies' figures too.
  kmem_cache* c;
  for_each_memcg_cache(c, s) {
    slabinfo sinfo{};
    get_slabinfo(c, &sinfo);
    info.active_slabs += sinfo.active_slabs;
    info.num_slabs += sinfo.num_slabs;
    info.shared_avail += sinfo.shared_avail;
    info.active_objs += sinfo.active_objs;
    info.num_objs += sinfo.num_objs;
  }
  cache_show(s, m, info, s->name);
  return 0;
}

}  // namespace

const seq_operations slabinfo_op = {slab_start, slab_stop, slab_next, slab_show};

int memcg_slab_show(seq_file* m, void* p) {
  kmem_cache* s = list_entry(static_cast<list_head*>(p), kmem_cache, list);
  auto* memcg = static_cast<mem_cgroup*>(m->priv);
  if (p == slab_caches.next) print_slabinfo_header(m);
  if (!is_root_cache(s) && s->memcg_params.memcg == memcg) {
    slabinfo info{};
    get_slabinfo(s, &info);
    cache_show(s, m, info, memcg_root_cache(s)->name);
  }
  return 0;
}

const seq_operations memcg_slabinfo_op = {slab_start, slab_stop, slab_next, memcg_slab_show};

ssize_t slabinfo_write(filp*, const char __user* buffer, size_t count, loff_t*) {
  if (count > 128) return -EINVAL;
  char kbuf[129];
  if (copy_from_user(kbuf, buffer, count)) return -EFAULT;
  kbuf[count] = '\0';
  char* tmp = strchr(kbuf, ' ');
  if (!tmp) return -EINVAL;
  *tmp++ = '\0';
  int limit, batchcount, shared;
  if (sscanf(tmp, " %d %d %d", &limit, &batchcount, &shared) != 3) return -EINVAL;
  MutexGuard g(slab_mutex);
  kmem_cache* c;
  list_for_each_entry(c, &slab_caches, list) {
    if (strcmp(c->name, kbuf)) continue;
    if (limit < 1 || batchcount < 1 || batchcount > limit || shared < 0) return static_cast<ssize_t>(count);
    if (do_tune_cpucache(c, limit, batchcount, shared, GFP_KERNEL)) return -ENOMEM;
    return static_cast<ssize_t>(count);
  }
  return -EINVAL;
}

namespace {

int slabinfo_open(inode*, filp* f) { return seq_open(f, &slabinfo_op); }

const file_operations proc_slabinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = slabinfo_write,
    .open = slabinfo_open,
    .release = seq_release,
};

}  // namespace

// /proc/slabinfo, readable and writable by its owner only.
int slab_proc_init() {
  (void)proc_create("slabinfo", 0600, nullptr, &proc_slabinfo_operations);
  return 0;
}
device_initcall(slab_proc_init);

}  // namespace krevo
