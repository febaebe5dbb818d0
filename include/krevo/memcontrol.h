// Memory control group charging as the page and slab allocators call it.
#pragma once
#include <krevo/types.h>

namespace krevo {

struct page;
struct kmem_cache;

// Positive while kernel-memory accounting is on.
extern int memcg_kmem_enabled_key;
inline bool memcg_kmem_enabled() { return memcg_kmem_enabled_key > 0; }
// 0 when the page may be charged, else -ENOMEM.
int memcg_kmem_charge(page* p, gfp_t gfp, int order);
void memcg_kmem_uncharge(page* p, int order);
// The current task's copy of a root cache (or the cache itself), and its release.
kmem_cache* memcg_kmem_get_cache(kmem_cache* c, gfp_t gfp);
void memcg_kmem_put_cache(kmem_cache* c);

}  // namespace krevo
