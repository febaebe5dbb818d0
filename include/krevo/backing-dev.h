// Backing devices and their writeback contexts (interim: one context per device, a
// fixed bandwidth estimate, and no congestion, statistics or device registration).
#pragma once

#include <krevo/atomic.h>
#include <krevo/bitops.h>
#include <krevo/list.h>
#include <krevo/spinlock.h>
#include <krevo/wait_types.h>
#include <krevo/workqueue.h>

namespace krevo {

struct backing_dev_info;

// Bits of bdi_writeback::state.
constexpr unsigned WB_registered = 0, WB_writeback_running = 1, WB_has_dirty_io = 2;
// Device capabilities.
constexpr unsigned BDI_CAP_NO_ACCT_DIRTY = 0x1, BDI_CAP_NO_WRITEBACK = 0x2;
constexpr unsigned BDI_CAP_NO_ACCT_AND_WRITEBACK = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK;
// The first write-bandwidth estimate of a context, in pages per second (100 MB/s).
constexpr unsigned long INIT_BW = (100ul << 20) >> 12;

// The dirty inodes of one device and the flusher that writes them.
struct bdi_writeback {
  backing_dev_info* bdi = nullptr;
  unsigned long state = 0;
  unsigned long last_old_flush = 0;
  list_head b_dirty{&b_dirty, &b_dirty};        // newest first-dirtying at the head
  list_head b_io{&b_io, &b_io};                 // this pass, taken from the tail
  list_head b_more_io{&b_more_io, &b_more_io};  // to retry in the next pass
  list_head b_dirty_time{&b_dirty_time, &b_dirty_time};
  spinlock_t list_lock{};
  unsigned long avg_write_bandwidth = INIT_BW;
  delayed_work dwork{};
  spinlock_t work_lock{};  // bottom halves off
  list_head work_list{&work_list, &work_list};
};

struct backing_dev_info {
  const char* name = nullptr;
  unsigned capabilities = 0;
  list_head bdi_list{&bdi_list, &bdi_list};
  Atomic<long> tot_write_bandwidth{0};  // sum over the contexts with dirty I/O
  bdi_writeback wb{};
  wait_queue_head wb_waitq{};  // waiters for finished writeback requests
};

// The device of instances that keep no data of their own to write back.
extern backing_dev_info noop_backing_dev_info;
// The flushers' work queue.
extern workqueue_struct* bdi_wq;
// Every registered device (read under RCU, changed under bdi_lock).
extern list_head bdi_list;
extern spinlock_t bdi_lock;

// Prepares a device's context; registers it (the context takes requests from then on)
// and takes it off the list again, stopping its flusher.
void bdi_init(backing_dev_info* bdi);
int bdi_register(backing_dev_info* bdi, const char* name);
void bdi_unregister(backing_dev_info* bdi);
// Makes the flushers' work queue and readies the no-op device (start-up).
int default_bdi_init();

inline bool wb_has_dirty_io(const bdi_writeback* wb) { return test_bit(WB_has_dirty_io, &wb->state); }
inline bool bdi_has_dirty_io(const backing_dev_info* bdi) {
  return bdi->tot_write_bandwidth.load(mo::relaxed) > 0;
}
inline bool bdi_cap_writeback_dirty(const backing_dev_info* bdi) {
  return !(bdi->capabilities & BDI_CAP_NO_WRITEBACK);
}
// Whether the context has anything on its dirty-inode lists.
inline bool wb_has_dirty_lists(const bdi_writeback* wb) {
  return !list_empty(&wb->b_dirty) || !list_empty(&wb->b_io) || !list_empty(&wb->b_more_io) ||
         !list_empty(&wb->b_dirty_time);
}
// Runs the flusher after the periodic interval.
void wb_wakeup_delayed(bdi_writeback* wb);
// Whether the context's dirty pages are above the background threshold.
bool wb_over_bg_thresh(bdi_writeback* wb);
// Updates the context's bandwidth estimate after writing since start (jiffies).
void wb_update_bandwidth(bdi_writeback* wb, unsigned long start_time);

}  // namespace krevo
