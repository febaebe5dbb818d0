// Page reclaim (interim): nothing is reclaimed; tests script the reports.
#include <krevo/swap.h>

namespace krevo {

reclaim_script interim_reclaim;

unsigned long try_to_free_pages(zonelist*, int order, gfp_t gfp, const nodemask_t*) {
  interim_reclaim.direct_calls++;
  return interim_reclaim.free_pages ? interim_reclaim.free_pages(order, gfp) : 0;
}

void wakeup_kswapd(zone*, int, int) { interim_reclaim.kswapd_wakeups++; }

unsigned long zone_reclaimable_pages(zone* z) {
  return interim_reclaim.reclaimable ? interim_reclaim.reclaimable(z) : 0;
}

bool pgdat_reclaimable(pglist_data*) { return true; }

void lru_add_drain_cpu(int) {}

}  // namespace krevo
