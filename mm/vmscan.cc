// Page reclaim (interim): nothing is reclaimed; tests script the reports. Shrinkers
// are registered and listed, but no reclaim pass calls them yet.
#include <krevo/lock_guard.h>
#include <krevo/mmzone.h>
#include <krevo/sched.h>
#include <krevo/shrinker.h>
#include <krevo/spinlock.h>
#include <krevo/swap.h>

namespace krevo {

namespace {
LIST_HEAD(shrinker_list);
DEFINE_SPINLOCK(shrinker_lock);
}  // namespace

int register_shrinker(shrinker* s) {
  s->nr_deferred = 0;
  SpinLockGuard g(shrinker_lock);
  list_add_tail(&s->list, &shrinker_list);
  return 0;
}

void unregister_shrinker(shrinker* s) {
  SpinLockGuard g(shrinker_lock);
  if (s->list.next) list_del_init(&s->list);
}

bool shrinker_registered(const shrinker* s) {
  SpinLockGuard g(shrinker_lock);
  const list_head* p;
  list_for_each(p, &shrinker_list) if (p == &s->list) return true;
  return false;
}

reclaim_script interim_reclaim;

bool current_is_kswapd() { return current == NODE_DATA(0)->kswapd; }

unsigned long try_to_free_pages(zonelist*, int order, gfp_t gfp, const nodemask_t*) {
  interim_reclaim.direct_calls++;
  return interim_reclaim.free_pages ? interim_reclaim.free_pages(order, gfp) : 0;
}

void wakeup_kswapd(zone*, int, int) { interim_reclaim.kswapd_wakeups++; }

unsigned long zone_reclaimable_pages(zone* z) {
  return interim_reclaim.reclaimable ? interim_reclaim.reclaimable(z) : 0;
}

bool pgdat_reclaimable(pglist_data*) { return true; }

}  // namespace krevo
