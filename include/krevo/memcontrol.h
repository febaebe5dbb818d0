// Memory control group charging as the page allocator calls it (interim: no groups,
// nothing is charged).
#pragma once
#include <krevo/types.h>

namespace krevo {

struct page;

inline bool memcg_kmem_enabled() { return false; }
// 0 when the page may be charged, else -ENOMEM.
int memcg_kmem_charge(page* p, gfp_t gfp, int order);
void memcg_kmem_uncharge(page* p, int order);

}  // namespace krevo
