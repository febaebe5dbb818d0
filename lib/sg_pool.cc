// Reserve pools of scatter-list arrays for the storage path: five pools of 8 to 128
// entries, each a slab cache with a memory pool of two arrays in reserve.
#include <krevo/init.h>
#include <krevo/mempool.h>
#include <krevo/scatterlist.h>
#include <krevo/slab.h>

namespace krevo {

namespace {

constexpr int SG_MEMPOOL_SIZE = 2;

struct sg_pool {
  unsigned int size;
  const char* name;
  kmem_cache* slab;
  mempool_t* pool;
};

sg_pool sg_pools[] = {
    {8, "sgpool-8", nullptr, nullptr},   {16, "sgpool-16", nullptr, nullptr},
    {32, "sgpool-32", nullptr, nullptr}, {64, "sgpool-64", nullptr, nullptr},
    {128, "sgpool-128", nullptr, nullptr},
};
static_assert(sizeof(sg_pools) / sizeof(sg_pools[0]) == 5 && SG_CHUNK_SIZE == 128);

sg_pool& sg_pool_for(unsigned int nents) {
  BUG_ON(nents > SG_CHUNK_SIZE);
  if (nents <= 8) return sg_pools[0];
  // The smallest power of two not below nents: 9-16 -> 16, ..., 65-128 -> 128.
  unsigned int index = static_cast<unsigned>(32 - __builtin_clz(nents - 1)) - 3;
  return sg_pools[index];
}

}  // namespace

scatterlist* sg_pool_alloc(unsigned int nents, gfp_t gfp) {
  return static_cast<scatterlist*>(mempool_alloc(sg_pool_for(nents).pool, gfp));
}

void sg_pool_free(scatterlist* sgl, unsigned int nents) { mempool_free(sgl, sg_pool_for(nents).pool); }

void sg_free_table_chained(sg_table* table, bool first_chunk) {
  if (first_chunk && table->alloc_nents <= SG_CHUNK_SIZE) return;
  __sg_free_table(table, SG_CHUNK_SIZE, first_chunk, sg_pool_free);
}

int sg_alloc_table_chained(sg_table* table, int nents, scatterlist* first_chunk) {
  BUG_ON(nents <= 0);
  unsigned int n = static_cast<unsigned>(nents);
  if (first_chunk && n <= SG_CHUNK_SIZE) {
    table->nents = table->alloc_nents = n;
    sg_init_table(table->sgl, n);
    return 0;
  }
  int ret = __sg_alloc_table(table, n, SG_CHUNK_SIZE, first_chunk, GFP_ATOMIC, sg_pool_alloc);
  if (unlikely(ret)) sg_free_table_chained(table, first_chunk != nullptr);
  return ret;
}

static void sg_pools_destroy() {
  for (sg_pool& sgp : sg_pools) {
    mempool_destroy(sgp.pool);
    if (sgp.slab) kmem_cache_destroy(sgp.slab);
    sgp.pool = nullptr;
    sgp.slab = nullptr;
  }
}

int sg_pool_init() {
  for (sg_pool& sgp : sg_pools) {
    sgp.slab = kmem_cache_create(sgp.name, sgp.size * sizeof(scatterlist), 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!sgp.slab) {
      printk(KERN_ERR "SG_POOL: can't init sg slab %s\n", sgp.name);
      sg_pools_destroy();
      return -ENOMEM;
    }
    sgp.pool = mempool_create_slab_pool(SG_MEMPOOL_SIZE, sgp.slab);
    if (!sgp.pool) {
      printk(KERN_ERR "SG_POOL: can't init sg mempool %s\n", sgp.name);
      sg_pools_destroy();
      return -ENOMEM;
    }
  }
  return 0;
}

void sg_pool_exit() { sg_pools_destroy(); }

device_initcall(sg_pool_init);

}  // namespace krevo
