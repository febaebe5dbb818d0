// Backing devices (interim: one writeback context per device with a fixed bandwidth
// estimate; devices are registered by name only, with no device record).
#include <krevo/backing-dev.h>
#include <krevo/errno.h>
#include <krevo/init.h>
#include <krevo/jiffies.h>
#include <krevo/lock_guard.h>
#include <krevo/rculist.h>
#include <krevo/rcupdate.h>
#include <krevo/vmstat.h>
#include <krevo/writeback.h>

namespace krevo {

// Ready before start-up gets to it: instances point at it from their first inode on.
backing_dev_info noop_backing_dev_info = {
    .name = "noop", .capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK, .wb = {.bdi = &noop_backing_dev_info}};
workqueue_struct* bdi_wq;
LIST_HEAD(bdi_list);
DEFINE_SPINLOCK(bdi_lock);

void bdi_init(backing_dev_info* bdi) {
  bdi_writeback* wb = &bdi->wb;
  wb->bdi = bdi;
  wb->last_old_flush = jiffies;
  INIT_DELAYED_WORK(&wb->dwork, wb_workfn);
}

int bdi_register(backing_dev_info* bdi, const char* name) {
  if (test_bit(WB_registered, &bdi->wb.state)) return -EBUSY;
  bdi->name = name;
  {
    SpinLockGuard g(bdi_lock);
    list_add_tail_rcu(&bdi->bdi_list, &bdi_list);
  }
  SpinLockBh g(bdi->wb.work_lock);
  set_bit(WB_registered, &bdi->wb.state);
  return 0;
}

void bdi_unregister(backing_dev_info* bdi) {
  {
    SpinLockBh g(bdi->wb.work_lock);
    if (!test_and_clear_bit(WB_registered, &bdi->wb.state)) return;
  }
  {
    SpinLockGuard g(bdi_lock);
    list_del_rcu(&bdi->bdi_list);
  }
  synchronize_rcu();
  // Whatever is queued still runs once (the context is no longer registered, so the
  // flusher writes it all out) before the flusher stops.
  mod_delayed_work(bdi_wq, &bdi->wb.dwork, 0);
  flush_delayed_work(&bdi->wb.dwork);
}

int default_bdi_init() {
  bdi_wq = alloc_workqueue("writeback", WQ_MEM_RECLAIM | WQ_FREEZABLE | WQ_UNBOUND, 0);
  if (!bdi_wq) return -ENOMEM;
  bdi_init(&noop_backing_dev_info);
  return bdi_register(&noop_backing_dev_info, "noop");
}
subsys_initcall(default_bdi_init);

void wb_wakeup_delayed(bdi_writeback* wb) {
  unsigned long timeout = msecs_to_jiffies(dirty_writeback_interval * 10);
  SpinLockBh g(wb->work_lock);
  if (test_bit(WB_registered, &wb->state)) queue_delayed_work(bdi_wq, &wb->dwork, timeout);
}

bool wb_over_bg_thresh(bdi_writeback*) {
  unsigned long background, dirty;
  global_dirty_limits(&background, &dirty);
  return global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_UNSTABLE_NFS) > background;
}

void wb_update_bandwidth(bdi_writeback*, unsigned long) {}

}  // namespace krevo
