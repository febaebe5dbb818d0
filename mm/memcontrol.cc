// Memory control groups (interim): only what the slab allocator's per-group cache copies
// need. A caller brings a group's kernel memory online (a cache id, accounting on) and
// chooses the group tasks run in; slab pages of a group's copies are charged to it (a
// count, no limit), other charges pass. Missing copies are created through the system
// work queue, as the controller's own queue would.
#include <krevo/memcontrol.h>

#include <krevo/errno.h>
#include <krevo/mm.h>
#include <krevo/rwsem.h>
#include <krevo/slab.h>
#include <krevo/workqueue.h>
#include "slab.h"

namespace krevo {

int memcg_kmem_enabled_key;
int memcg_nr_cache_ids;

namespace {

DECLARE_RWSEM(memcg_cache_ids_sem);
constexpr int MEMCG_CACHES_MIN_SIZE = 4;
constexpr int MEMCG_CACHES_MAX_SIZE = 64;
u64 cache_ids_used;  // bit per id, under memcg_cache_ids_sem (write)
mem_cgroup* current_group;

struct memcg_kmem_cache_create_work {
  mem_cgroup* memcg;
  kmem_cache* cachep;
  work_struct work;
};

void memcg_kmem_cache_create_func(work_struct* w) {
  auto* cw = container_of(w, memcg_kmem_cache_create_work, work);
  memcg_create_kmem_cache(cw->memcg, cw->cachep);
  kfree(cw);
}

void memcg_schedule_kmem_cache_create(mem_cgroup* memcg, kmem_cache* cachep) {
  auto* cw = static_cast<memcg_kmem_cache_create_work*>(
      kmalloc(sizeof(memcg_kmem_cache_create_work), GFP_NOWAIT | __GFP_NOWARN));
  if (!cw) return;
  cw->memcg = memcg;
  cw->cachep = cachep;
  INIT_WORK(&cw->work, memcg_kmem_cache_create_func);
  (void)schedule_work(&cw->work);
}

}  // namespace

int memcg_kmem_charge(page*, gfp_t, int) { return 0; }

int memcg_kmem_charge_memcg(page* p, gfp_t, int order, mem_cgroup* memcg) {
  __atomic_add_fetch(&memcg->kmem_pages, 1l << order, __ATOMIC_RELAXED);
  p->mem_cgroup_ = memcg;
  return 0;
}

void memcg_kmem_uncharge(page* p, int order) {
  mem_cgroup* memcg = p->mem_cgroup_;
  if (!memcg) return;
  __atomic_sub_fetch(&memcg->kmem_pages, 1l << order, __ATOMIC_RELAXED);
  p->mem_cgroup_ = nullptr;
}

void memcg_slab_stat_add(mem_cgroup* memcg, bool reclaimable, long pages) {
  __atomic_add_fetch(reclaimable ? &memcg->slab_reclaimable : &memcg->slab_unreclaimable, pages,
                     __ATOMIC_RELAXED);
}

kmem_cache* memcg_kmem_get_cache(kmem_cache* c, gfp_t) {
  mem_cgroup* memcg = READ_ONCE(current_group);
  if (!memcg || !c->memcg_params.is_root_cache) return c;
  if (READ_ONCE(memcg->kmem_state) != KMEM_ONLINE) return c;
  int id = READ_ONCE(memcg->kmemcg_id);
  if (id < 0) return c;
  rcu_read_lock();
  memcg_cache_array* arr = READ_ONCE(c->memcg_params.memcg_caches);
  kmem_cache* copy = arr ? READ_ONCE(arr->entries[id]) : nullptr;
  rcu_read_unlock();
  if (copy) return copy;
  // The root serves until the copy exists.
  memcg_schedule_kmem_cache_create(memcg, c);
  return c;
}

void memcg_kmem_put_cache(kmem_cache*) {}

void memcg_get_cache_ids() { down_read(&memcg_cache_ids_sem); }
void memcg_put_cache_ids() { up_read(&memcg_cache_ids_sem); }

int memcg_online_kmem(mem_cgroup* memcg) {
  down_write(&memcg_cache_ids_sem);
  int id = 0;
  while (id < MEMCG_CACHES_MAX_SIZE && (cache_ids_used >> id & 1)) id++;
  if (id == MEMCG_CACHES_MAX_SIZE) {
    up_write(&memcg_cache_ids_sem);
    return -ENOSPC;
  }
  if (id >= memcg_nr_cache_ids) {
    int size = 2 * (id + 1);
    if (size < MEMCG_CACHES_MIN_SIZE) size = MEMCG_CACHES_MIN_SIZE;
    if (size > MEMCG_CACHES_MAX_SIZE) size = MEMCG_CACHES_MAX_SIZE;
    int err = memcg_update_all_caches(size);
    if (err) {
      up_write(&memcg_cache_ids_sem);
      return err;
    }
    memcg_nr_cache_ids = size;
  }
  cache_ids_used |= u64{1} << id;
  up_write(&memcg_cache_ids_sem);
  memcg->kmemcg_id = id;
  WRITE_ONCE(memcg->kmem_state, KMEM_ONLINE);
  memcg_kmem_enabled_key++;
  return 0;
}

void memcg_offline_kmem(mem_cgroup* memcg) {
  if (memcg->kmem_state != KMEM_ONLINE) return;
  WRITE_ONCE(memcg->kmem_state, KMEM_ALLOCATED);
  memcg_deactivate_kmem_caches(memcg);
  down_write(&memcg_cache_ids_sem);
  cache_ids_used &= ~(u64{1} << memcg->kmemcg_id);
  up_write(&memcg_cache_ids_sem);
  memcg->kmemcg_id = -1;
}

void memcg_free_kmem(mem_cgroup* memcg) {
  if (memcg->kmem_state == KMEM_ONLINE) memcg_offline_kmem(memcg);
  if (memcg->kmem_state != KMEM_ALLOCATED) return;
  memcg_destroy_kmem_caches(memcg);
  memcg_kmem_enabled_key--;
  memcg->kmem_state = KMEM_NONE;
}

void memcg_set_current(mem_cgroup* memcg) { WRITE_ONCE(current_group, memcg); }
mem_cgroup* memcg_current() { return READ_ONCE(current_group); }

}  // namespace krevo
