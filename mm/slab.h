// The slab allocator's records, shared by the allocator core (mm/slab.cc), cache
// creation and the kmalloc classes (mm/slab_common.cc) and their tests.
#pragma once
#include <krevo/list.h>
#include <krevo/mutex.h>
#include <krevo/rcupdate.h>
#include <krevo/reciprocal_div.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>
#include <krevo/types.h>

namespace krevo {

struct mem_cgroup;
struct page;

// A per-CPU array or a node's shared array: a LIFO stack of object pointers behind a
// four-word header.
struct obj_array {
  u32 avail;
  u32 limit;
  u32 batchcount;
  u32 touched;
  void** entry() { return reinterpret_cast<void**>(this + 1); }
};
static_assert(sizeof(obj_array) == 16);

// One cache's slabs on one memory node.
struct slab_node {
  spinlock_t list_lock;
  list_head slabs_partial;
  list_head slabs_full;
  list_head slabs_free;
  u32 total_slabs;
  u32 free_slabs;
  u32 free_objects;
  u32 free_limit;
  u32 colour_next;
  obj_array* shared;
  obj_array** alien;
  unsigned long next_reap;
  int free_touched;
};

// A root cache's copies, indexed by memory-group cache id; replaced as a whole, the old
// array freed after a grace period.
struct memcg_cache_array {
  rcu_head rcu;
  kmem_cache* entries[];
};
static_assert(sizeof(memcg_cache_array) == 8);

struct memcg_cache_params {
  bool is_root_cache;
  list_head list;
  union {
    memcg_cache_array* memcg_caches;
    struct {
      mem_cgroup* memcg;
      kmem_cache* root_cache;
    };
  };
};

struct kmem_cache {
  obj_array* cpu_cache;  // per-CPU pointer
  u32 batchcount;
  u32 limit;
  u32 shared;
  u32 size;  // stride
  struct reciprocal_value reciprocal_buffer_size;
  u32 flags;
  u32 num;
  u32 gfporder;
  gfp_t allocflags;
  u32 colour;
  u32 colour_off;
  kmem_cache* freelist_cache;
  u32 freelist_size;
  void (*ctor)(void* obj);
  const char* name;
  list_head list;
  int refcount;
  int object_size;
  int align;
  memcg_cache_params memcg_params;
  slab_node* node[1];
};

// Internal management-mode flags.
constexpr u32 CFLGS_OBJFREELIST_SLAB = 0x40000000u;
constexpr u32 CFLGS_OFF_SLAB = 0x80000000u;

enum slab_state_t { DOWN = 0, PARTIAL = 1, PARTIAL_NODE = 2, UP = 3, FULL = 4 };
extern slab_state_t slab_state;
extern list_head slab_caches;
extern mutex slab_mutex;
extern kmem_cache* kmem_cache_ptr;  // the cache of cache records ("kmem_cache")
extern int slab_max_order;
extern bool slab_max_order_set;
extern int slab_nomerge;

constexpr unsigned KMALLOC_SHIFT_LOW = 7, KMALLOC_SHIFT_HIGH = 22;
constexpr size_t KMALLOC_MAX_SIZE = size_t{1} << KMALLOC_SHIFT_HIGH;
constexpr size_t KMALLOC_MIN_ALIGN = 128;
extern kmem_cache* kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];
struct kmalloc_info_row {
  const char* name;
  unsigned long size;
};
extern const kmalloc_info_row kmalloc_info[27];
extern u8 size_index[24];

// Allocator core (mm/slab.cc).
[[nodiscard]] int __kmem_cache_create(kmem_cache* c, u32 flags);
size_t calculate_slab_order(kmem_cache* c, size_t size, u32 flags);
[[nodiscard]] int __kmem_cache_shrink(kmem_cache* c);
[[nodiscard]] int __kmem_cache_shutdown(kmem_cache* c);
void __kmem_cache_release(kmem_cache* c);
[[nodiscard]] int enable_cpucache(kmem_cache* c, gfp_t gfp);
[[nodiscard]] int do_tune_cpucache(kmem_cache* c, int limit, int batchcount, int shared, gfp_t gfp);
// The per-CPU reaper: one pass over every cache, then queued again on this CPU.
struct work_struct;
void cache_reap(work_struct* w);
struct delayed_work;
delayed_work* slab_reap_work_of(unsigned cpu);
// Processor hot-plug.
[[nodiscard]] int slab_prepare_cpu(unsigned cpu);
int slab_dead_cpu(unsigned cpu);
int slab_online_cpu(unsigned cpu);
int slab_offline_cpu(unsigned cpu);
int cpucache_init();
void create_boot_cache(kmem_cache* c, const char* name, size_t size, u32 flags);
kmem_cache* create_kmalloc_cache(const char* name, size_t size, u32 flags);
void create_kmalloc_caches(u32 flags);
void* slab_alloc(kmem_cache* c, gfp_t flags);
void slab_free(kmem_cache* c, void* obj);

// Cache creation (mm/slab_common.cc).
size_t calculate_alignment(unsigned long flags, size_t align, size_t size);
kmem_cache* find_mergeable(size_t size, size_t align, unsigned long flags, const char* name,
                           void (*ctor)(void*));
kmem_cache* __kmem_cache_alias(const char* name, size_t size, size_t align, unsigned long flags,
                               void (*ctor)(void*));
int slab_unmergeable(kmem_cache* s);
void slab_kmem_cache_release(kmem_cache* s);

inline bool is_root_cache(const kmem_cache* s) { return s->memcg_params.is_root_cache; }
inline kmem_cache* memcg_root_cache(kmem_cache* s) {
  return is_root_cache(s) ? s : s->memcg_params.root_cache;
}
// Every copy of a root cache, with the slab mutex held.
#define for_each_memcg_cache(iter, root) \
  list_for_each_entry(iter, &(root)->memcg_params.list, memcg_params.list)

// The figures of one /proc/slabinfo line.
struct slabinfo {
  unsigned long active_objs, num_objs, active_slabs, num_slabs, shared_avail;
  unsigned limit, batchcount, shared, objects_per_slab, cache_order;
};
void get_slabinfo(kmem_cache* c, slabinfo* info);
// /proc/slabinfo: the sequence operations of a read, and a write of limit, batchcount and
// sharedfactor for a named cache (the bytes come from user memory).
struct seq_operations;
struct seq_file;
struct filp;
extern const seq_operations slabinfo_op;
ssize_t slabinfo_write(filp* f, const char __user* buffer, size_t count, loff_t* ppos);
// The show routine of a memory group's "kmem.slabinfo" (the group is the file's private
// data).
int memcg_slab_show(seq_file* m, void* p);
extern const seq_operations memcg_slabinfo_op;
int slab_proc_init();

}  // namespace krevo
