// Memory control groups (interim): no groups; charges always pass and allocations use
// the root caches.
#include <krevo/memcontrol.h>

namespace krevo {

int memcg_kmem_enabled_key;

int memcg_kmem_charge(page*, gfp_t, int) { return 0; }
void memcg_kmem_uncharge(page*, int) {}
kmem_cache* memcg_kmem_get_cache(kmem_cache* c, gfp_t) { return c; }
void memcg_kmem_put_cache(kmem_cache*) {}

}  // namespace krevo
