// Memory control group charging as the page and slab allocators call it.
#pragma once
#include <krevo/types.h>

namespace krevo {

struct page;
struct kmem_cache;

// A memory control group as the slab allocator sees it: its directory's serial number
// and name (the names of its cache copies carry both), its kernel-memory state and cache
// id, and its slab page counts.
constexpr int KMEM_NONE = 0, KMEM_ALLOCATED = 1, KMEM_ONLINE = 2;
struct mem_cgroup {
  u64 serial_nr;
  const char* name;
  int kmem_state;
  int kmemcg_id;  // -1: none
  long kmem_pages;  // pages charged
  long slab_reclaimable, slab_unreclaimable;
};

// Positive while kernel-memory accounting is on.
extern int memcg_kmem_enabled_key;
inline bool memcg_kmem_enabled() { return memcg_kmem_enabled_key > 0; }
// 0 when the page may be charged, else -ENOMEM.
int memcg_kmem_charge(page* p, gfp_t gfp, int order);
int memcg_kmem_charge_memcg(page* p, gfp_t gfp, int order, mem_cgroup* memcg);
void memcg_kmem_uncharge(page* p, int order);
// Adds pages to a group's reclaimable or unreclaimable slab count.
void memcg_slab_stat_add(mem_cgroup* memcg, bool reclaimable, long pages);
// The current task's copy of a root cache (or the cache itself), and its release.
kmem_cache* memcg_kmem_get_cache(kmem_cache* c, gfp_t gfp);
void memcg_kmem_put_cache(kmem_cache* c);

// Reclaims what the current task's group uses over its high limit, on the way back to
// user mode (interim: no group has a limit, so there is nothing to do).
inline void mem_cgroup_handle_over_high() {}

// The number of cache ids handed out so far, and the read hold that keeps it still.
extern int memcg_nr_cache_ids;
void memcg_get_cache_ids();
void memcg_put_cache_ids();

// The controller's side of the groups (interim: a group is brought online by the caller;
// tasks run in the group set by memcg_set_current, none by default).
[[nodiscard]] int memcg_online_kmem(mem_cgroup* memcg);
void memcg_offline_kmem(mem_cgroup* memcg);
void memcg_free_kmem(mem_cgroup* memcg);
void memcg_set_current(mem_cgroup* memcg);
mem_cgroup* memcg_current();

// The slab allocator's calls for the controller (mm/slab_common.cc).
[[nodiscard]] int memcg_update_all_caches(int num_memcgs);
void memcg_create_kmem_cache(mem_cgroup* memcg, kmem_cache* root);
void memcg_deactivate_kmem_caches(mem_cgroup* memcg);
void memcg_destroy_kmem_caches(mem_cgroup* memcg);

}  // namespace krevo
