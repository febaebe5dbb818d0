// Memory control groups (interim): no groups; charges always pass.
#include <krevo/memcontrol.h>

namespace krevo {

int memcg_kmem_charge(page*, gfp_t, int) { return 0; }
void memcg_kmem_uncharge(page*, int) {}

}  // namespace krevo
