// Inode writeback: the dirty-inode lists of a device's writeback context, the flusher
// that writes them, and writing single inodes and whole instances.
//
// Lock order: a context's list lock before an inode's lock. Dirtying drops the inode
// lock before it takes the list lock; the writeback loops drop the list lock before they
// sleep on an inode's sync bit.
#include <krevo/backing-dev.h>
#include <krevo/dcache.h>
#include <krevo/fs.h>
#include <krevo/init.h>
#include <krevo/jiffies.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/mutex.h>
#include <krevo/pagemap.h>
#include <krevo/printk.h>
#include <krevo/rculist.h>
#include <krevo/rcupdate.h>
#include <krevo/rwsem.h>
#include <krevo/sched.h>
#include <krevo/slab.h>
#include <krevo/sysctl.h>
#include <krevo/vmstat.h>
#include <krevo/wait.h>
#include <krevo/writeback.h>

namespace krevo {

unsigned dirtytime_expire_interval = 12 * 60 * 60;

namespace {

constexpr long kLongMax = static_cast<long>(~0ul >> 1);
constexpr loff_t kLoffMax = static_cast<loff_t>(~0ull >> 1);
// Best-effort passes write each inode in chunks of whole multiples of this.
constexpr long MIN_WRITEBACK_PAGES = 1024;
constexpr unsigned long I_DIRTY_INODE = I_DIRTY_SYNC | I_DIRTY_DATASYNC;
constexpr int __I_DIRTY_TIME_EXPIRED = 12;
static_assert(I_DIRTY_TIME_EXPIRED == 1ul << __I_DIRTY_TIME_EXPIRED && I_SYNC == 1ul << __I_SYNC);
static_assert(I_DIRTY == 0x7 && I_DIRTY_ALL == 0x807);

// The waiter's count of requests still out.
struct writeback_done {
  Atomic<int> cnt{1};
};

// One queued writeback request.
struct wb_writeback_work {
  long nr_pages = 0;
  super_block* sb = nullptr;
  unsigned long* older_than_this = nullptr;
  int sync_mode = WB_SYNC_NONE;
  unsigned tagged_writepages : 1 = 0;
  unsigned for_kupdate : 1 = 0;
  unsigned range_cyclic : 1 = 0;
  unsigned for_background : 1 = 0;
  unsigned for_sync : 1 = 0;
  unsigned auto_free : 1 = 0;
  wb_reason reason = WBR_BACKGROUND;
  list_head list{&list, &list};
  writeback_done* done = nullptr;
};

backing_dev_info* inode_to_bdi(inode* ino) { return ino->i_sb->s_bdi; }
bdi_writeback* inode_to_wb(inode* ino) { return &inode_to_bdi(ino)->wb; }
inode* wb_inode(list_head* head) { return list_entry(head, inode, i_io_list); }

bool mapping_tagged(address_space* mapping, unsigned tag) {
  return radix_tree_tagged(&mapping->page_tree, tag);
}

// Seconds of dirty-time expiry in ticks, kept within the range tick comparisons handle.
unsigned long dirtytime_expire_jiffies() {
  constexpr unsigned long max_seconds = static_cast<unsigned long>(kLongMax) / HZ;
  return min(static_cast<unsigned long>(dirtytime_expire_interval), max_seconds) * HZ;
}

// Dirty file pages and unstable pages, plus the dirty inodes.
long get_nr_dirty_pages() {
  return static_cast<long>(global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_UNSTABLE_NFS) +
                           get_nr_dirty_inodes());
}

// --- The lists (list lock held) --------------------------------------------------------

// Marks the context as having dirty I/O; true when it had none before.
bool wb_io_lists_populated(bdi_writeback* wb) {
  if (wb_has_dirty_io(wb)) return false;
  set_bit(WB_has_dirty_io, &wb->state);
  WARN_ON_ONCE(!wb->avg_write_bandwidth);
  wb->bdi->tot_write_bandwidth.fetch_add(static_cast<long>(wb->avg_write_bandwidth));
  return true;
}

void wb_io_lists_depopulated(bdi_writeback* wb) {
  if (wb_has_dirty_io(wb) && list_empty(&wb->b_dirty) && list_empty(&wb->b_io) && list_empty(&wb->b_more_io)) {
    clear_bit(WB_has_dirty_io, &wb->state);
    long bw = static_cast<long>(wb->avg_write_bandwidth);
    WARN_ON_ONCE(wb->bdi->tot_write_bandwidth.fetch_sub(bw) - bw < 0);
  }
}

// Moves the inode to the head of the list; true when that made the context populated.
bool inode_io_list_move_locked(inode* ino, bdi_writeback* wb, list_head* head) {
  list_move(&ino->i_io_list, head);
  if (head != &wb->b_dirty_time) return wb_io_lists_populated(wb);
  wb_io_lists_depopulated(wb);
  return false;
}

void inode_io_list_del_locked(inode* ino, bdi_writeback* wb) {
  list_del_init(&ino->i_io_list);
  wb_io_lists_depopulated(wb);
}

// Back to the dirty list's head; the list stays ordered by dirtying time.
void redirty_tail(inode* ino, bdi_writeback* wb) {
  if (!list_empty(&wb->b_dirty)) {
    inode* head = wb_inode(wb->b_dirty.next);
    if (time_before(ino->dirtied_when, head->dirtied_when)) ino->dirtied_when = jiffies;
  }
  inode_io_list_move_locked(ino, wb, &wb->b_dirty);
}

void requeue_io(inode* ino, bdi_writeback* wb) { inode_io_list_move_locked(ino, wb, &wb->b_more_io); }

// Dirtied after t; a time after now counts as long ago (the tick counter wraps).
bool inode_dirtied_after(inode* ino, unsigned long t) {
  return time_after(ino->dirtied_when, t) && time_before_eq(ino->dirtied_when, jiffies);
}

// Moves the expired inodes of a dirty list to the I/O list, oldest first, grouped by
// instance; the number moved.
int move_expired_inodes(bdi_writeback* wb, list_head* delaying_queue, wb_writeback_work* work) {
  const bool times_only = delaying_queue == &wb->b_dirty_time;
  unsigned long expire_time;
  unsigned long* older_than_this = nullptr;
  if (!times_only) {
    older_than_this = work->older_than_this;
  } else if (!work->for_sync) {
    expire_time = jiffies - dirtytime_expire_jiffies();
    older_than_this = &expire_time;
  }
  LIST_HEAD(tmp);
  super_block* sb = nullptr;
  bool several = false;
  int moved = 0;
  while (!list_empty(delaying_queue)) {
    inode* ino = wb_inode(delaying_queue->prev);
    if (older_than_this && inode_dirtied_after(ino, *older_than_this)) break;
    list_move(&ino->i_io_list, &tmp);
    ++moved;
    if (times_only) set_bit(__I_DIRTY_TIME_EXPIRED, &ino->i_state);
    if (sb && sb != ino->i_sb) several = true;
    sb = ino->i_sb;
  }
  if (!several) {
    list_splice(&tmp, &wb->b_io);
    return moved;
  }
  while (!list_empty(&tmp)) {
    sb = wb_inode(tmp.prev)->i_sb;
    for (list_head *pos = tmp.prev, *prev = pos->prev; pos != &tmp; pos = prev, prev = pos->prev)
      if (wb_inode(pos)->i_sb == sb) list_move(pos, &wb->b_io);
  }
  return moved;
}

// Fills the I/O list: the retries first in line, then the expired dirty inodes.
void queue_io(bdi_writeback* wb, wb_writeback_work* work) {
  list_splice_init(&wb->b_more_io, &wb->b_io);
  int moved = move_expired_inodes(wb, &wb->b_dirty, work);
  moved += move_expired_inodes(wb, &wb->b_dirty_time, work);
  if (moved) wb_io_lists_populated(wb);
}

// --- The sync bit ------------------------------------------------------------------------

// Waits until the inode's writeback is over (inode lock held; dropped while sleeping).
void __inode_wait_for_writeback(inode* ino) {
  while (ino->i_state & I_SYNC) {
    spin_unlock(&ino->i_lock);
    (void)wait_on_bit(&ino->i_state, __I_SYNC, TASK_UNINTERRUPTIBLE);
    spin_lock(&ino->i_lock);
  }
}

// Sleeps once if the inode is under writeback; drops the inode lock.
void inode_sleep_on_writeback(inode* ino) {
  spin_unlock(&ino->i_lock);
  (void)wait_on_bit(&ino->i_state, __I_SYNC, TASK_UNINTERRUPTIBLE);
}

// Ends an inode's writeback (inode lock held).
void inode_sync_complete(inode* ino) {
  ino->i_state &= ~I_SYNC;
  inode_add_lru(ino);
  smp_mb();
  wake_up_bit(&ino->i_state, __I_SYNC);
}

// --- Writing one inode -------------------------------------------------------------------

int write_inode(inode* ino, writeback_control* wbc) {
  const super_operations* op = ino->i_sb->s_op;
  if (op && op->write_inode && !is_bad_inode(ino)) return op->write_inode(ino, wbc);
  return 0;
}

// Writes the pages and then the inode; the sync bit is the caller's.
int __writeback_single_inode(inode* ino, writeback_control* wbc) {
  address_space* mapping = ino->i_mapping;
  WARN_ON(!(ino->i_state & I_SYNC));
  int ret = do_writepages(mapping, wbc);
  if (wbc->sync_mode == WB_SYNC_ALL && !wbc->for_sync) {
    int err = filemap_fdatawait(mapping);
    if (!ret) ret = err;
  }
  unsigned long dirty;
  {
    SpinLockGuard g(ino->i_lock);
    dirty = ino->i_state & I_DIRTY;
    if (ino->i_state & I_DIRTY_TIME) {
      if ((dirty & I_DIRTY_INODE) || wbc->sync_mode == WB_SYNC_ALL || (ino->i_state & I_DIRTY_TIME_EXPIRED) ||
          time_after(jiffies, ino->dirtied_time_when + dirtytime_expire_jiffies()))
        dirty |= I_DIRTY_TIME | I_DIRTY_TIME_EXPIRED;
    } else {
      ino->i_state &= ~I_DIRTY_TIME_EXPIRED;
    }
    ino->i_state &= ~dirty;
    // Pairs with the barrier of dirtying: either the dirtier sees the bits cleared, or
    // this sees the mapping's dirty tag.
    smp_mb();
    if (mapping_tagged(mapping, PAGECACHE_TAG_DIRTY)) ino->i_state |= I_DIRTY_PAGES;
  }
  // The file system writes the times with the inode.
  if (dirty & I_DIRTY_TIME) mark_inode_dirty_sync(ino);
  if (dirty & ~I_DIRTY_PAGES) {
    int err = write_inode(ino, wbc);
    if (!ret) ret = err;
  }
  return ret;
}

// Where an inode goes after a flusher pass wrote it (list and inode locks held).
void requeue_inode(inode* ino, bdi_writeback* wb, writeback_control* wbc) {
  if (ino->i_state & I_FREEING) return;
  // The same integrity pass must not take it again.
  if ((ino->i_state & I_DIRTY) && (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages))
    ino->dirtied_when = jiffies;
  if (wbc->pages_skipped) {
    redirty_tail(ino, wb);
    return;
  }
  if (mapping_tagged(ino->i_mapping, PAGECACHE_TAG_DIRTY)) {
    if (wbc->nr_to_write <= 0)
      requeue_io(ino, wb);  // the budget ran out: more next pass
    else
      redirty_tail(ino, wb);  // blocked for another reason: wait before retrying
  } else if (ino->i_state & I_DIRTY) {
    redirty_tail(ino, wb);
  } else if (ino->i_state & I_DIRTY_TIME) {
    ino->dirtied_when = jiffies;
    inode_io_list_move_locked(ino, wb, &wb->b_dirty_time);
  } else {
    inode_io_list_del_locked(ino, wb);
  }
}

// Writes one inode outside the flusher (write_inode_now, sync_inode).
int writeback_single_inode(inode* ino, writeback_control* wbc) {
  int ret = 0;
  spin_lock(&ino->i_lock);
  if (!atomic_read(&ino->i_count))
    WARN_ON(!(ino->i_state & (I_WILL_FREE | I_FREEING)));
  else
    WARN_ON(ino->i_state & I_WILL_FREE);
  if (ino->i_state & I_SYNC) {
    if (wbc->sync_mode != WB_SYNC_ALL) goto out;
    __inode_wait_for_writeback(ino);
  }
  WARN_ON(ino->i_state & I_SYNC);
  // A clean inode stays on its list: a sync running meanwhile may rely on finding it.
  if (!(ino->i_state & I_DIRTY_ALL) &&
      (wbc->sync_mode != WB_SYNC_ALL || !mapping_tagged(ino->i_mapping, PAGECACHE_TAG_WRITEBACK)))
    goto out;
  ino->i_state |= I_SYNC;
  spin_unlock(&ino->i_lock);
  ret = __writeback_single_inode(ino, wbc);
  {
    bdi_writeback* wb = inode_to_wb(ino);
    SpinLockGuard lg(wb->list_lock);
    spin_lock(&ino->i_lock);
    if (!(ino->i_state & I_DIRTY_ALL)) inode_io_list_del_locked(ino, wb);
  }
  inode_sync_complete(ino);
out:
  spin_unlock(&ino->i_lock);
  return ret;
}

// --- The flusher's passes ----------------------------------------------------------------

long writeback_chunk_size(bdi_writeback* wb, wb_writeback_work* work) {
  if (work->sync_mode == WB_SYNC_ALL || work->tagged_writepages) return kLongMax;
  unsigned long background, thresh;
  global_dirty_limits(&background, &thresh);
  long pages = static_cast<long>(min(wb->avg_write_bandwidth / 2, thresh / 8));
  pages = min(pages, work->nr_pages);
  if (pages < 0) pages = 0;
  return (pages + MIN_WRITEBACK_PAGES) / MIN_WRITEBACK_PAGES * MIN_WRITEBACK_PAGES;
}

// Writes the I/O list's inodes of one instance (list lock held, dropped around each
// inode); the pages and inodes written.
long writeback_sb_inodes(super_block* sb, bdi_writeback* wb, wb_writeback_work* work) {
  writeback_control wbc{};
  wbc.sync_mode = work->sync_mode;
  wbc.tagged_writepages = work->tagged_writepages;
  wbc.for_kupdate = work->for_kupdate;
  wbc.for_background = work->for_background;
  wbc.for_sync = work->for_sync;
  wbc.range_cyclic = work->range_cyclic;
  wbc.range_start = 0;
  wbc.range_end = kLoffMax;
  unsigned long start_time = jiffies;
  long wrote = 0;
  while (!list_empty(&wb->b_io)) {
    inode* ino = wb_inode(wb->b_io.prev);
    if (ino->i_sb != sb) {
      if (work->sb) {
        redirty_tail(ino, wb);  // not this request's instance
        continue;
      }
      break;  // the caller moves on to that instance
    }
    spin_lock(&ino->i_lock);
    if (ino->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
      spin_unlock(&ino->i_lock);
      redirty_tail(ino, wb);  // its freer writes it
      continue;
    }
    if ((ino->i_state & I_SYNC) && wbc.sync_mode != WB_SYNC_ALL) {
      spin_unlock(&ino->i_lock);
      requeue_io(ino, wb);  // busy: try again in the next pass
      continue;
    }
    spin_unlock(&wb->list_lock);
    if (ino->i_state & I_SYNC) {
      inode_sleep_on_writeback(ino);
      spin_lock(&wb->list_lock);
      continue;
    }
    ino->i_state |= I_SYNC;
    spin_unlock(&ino->i_lock);

    long write_chunk = writeback_chunk_size(wb, work);
    wbc.nr_to_write = write_chunk;
    wbc.pages_skipped = 0;
    (void)__writeback_single_inode(ino, &wbc);
    work->nr_pages -= write_chunk - wbc.nr_to_write;
    wrote += write_chunk - wbc.nr_to_write;
    if (need_resched()) cond_resched();

    spin_lock(&wb->list_lock);
    spin_lock(&ino->i_lock);
    if (!(ino->i_state & I_DIRTY_ALL)) ++wrote;
    requeue_inode(ino, wb, &wbc);
    inode_sync_complete(ino);
    spin_unlock(&ino->i_lock);
    if (wrote && (time_after(jiffies, start_time + HZ / 10) || work->nr_pages <= 0)) break;
  }
  return wrote;
}

// Writes the I/O list across instances (list lock held).
long __writeback_inodes_wb(bdi_writeback* wb, wb_writeback_work* work) {
  unsigned long start_time = jiffies;
  long wrote = 0;
  while (!list_empty(&wb->b_io)) {
    inode* ino = wb_inode(wb->b_io.prev);
    super_block* sb = ino->i_sb;
    if (!trylock_super(sb)) {
      redirty_tail(ino, wb);  // being set up or torn down: later
      continue;
    }
    wrote += writeback_sb_inodes(sb, wb, work);
    up_read(&sb->s_umount);
    if (wrote && (time_after(jiffies, start_time + HZ / 10) || work->nr_pages <= 0)) break;
  }
  return wrote;
}

// One short pass of at most nr_pages (the work queue's emergency worker).
long writeback_inodes_wb(bdi_writeback* wb, long nr_pages, wb_reason reason) {
  wb_writeback_work work = {.nr_pages = nr_pages, .sync_mode = WB_SYNC_NONE, .range_cyclic = 1, .reason = reason};
  SpinLockGuard g(wb->list_lock);
  if (list_empty(&wb->b_io)) queue_io(wb, &work);
  (void)__writeback_inodes_wb(wb, &work);
  return nr_pages - work.nr_pages;
}

// Runs one request; the pages written.
long wb_writeback(bdi_writeback* wb, wb_writeback_work* work) {
  unsigned long wb_start = jiffies;
  long nr_pages = work->nr_pages;
  unsigned long oldest_jif = jiffies;
  work->older_than_this = &oldest_jif;
  spin_lock(&wb->list_lock);
  for (;;) {
    if (work->nr_pages <= 0) break;
    // Periodic and background passes give way to explicit requests.
    if ((work->for_background || work->for_kupdate) && !list_empty(&wb->work_list)) break;
    if (work->for_background && !wb_over_bg_thresh(wb)) break;
    if (work->for_kupdate)
      oldest_jif = jiffies - msecs_to_jiffies(dirty_expire_interval * 10);
    else if (work->for_background)
      oldest_jif = jiffies;
    if (list_empty(&wb->b_io)) queue_io(wb, work);
    long progress = work->sb ? writeback_sb_inodes(work->sb, wb, work) : __writeback_inodes_wb(wb, work);
    wb_update_bandwidth(wb, wb_start);
    if (progress) continue;
    if (list_empty(&wb->b_more_io)) break;
    // Nothing written, only busy inodes left: wait for the oldest of them.
    inode* ino = wb_inode(wb->b_more_io.prev);
    spin_lock(&ino->i_lock);
    spin_unlock(&wb->list_lock);
    inode_sleep_on_writeback(ino);
    spin_lock(&wb->list_lock);
  }
  spin_unlock(&wb->list_lock);
  return nr_pages - work->nr_pages;
}

wb_writeback_work* get_next_work_item(bdi_writeback* wb) {
  SpinLockBh g(wb->work_lock);
  if (list_empty(&wb->work_list)) return nullptr;
  wb_writeback_work* work = list_first_entry(&wb->work_list, wb_writeback_work, list);
  list_del_init(&work->list);
  return work;
}

void finish_writeback_work(bdi_writeback* wb, wb_writeback_work* work) {
  writeback_done* done = work->done;
  if (work->auto_free) kfree(work);
  if (done && done->cnt.fetch_sub(1) == 1) wake_up_all(&wb->bdi->wb_waitq);
}

void wb_queue_work(bdi_writeback* wb, wb_writeback_work* work) {
  SpinLockBh g(wb->work_lock);
  if (!test_bit(WB_registered, &wb->state)) {
    // The device is going away: nobody would run it, so nobody waits for it.
    if (work->auto_free) kfree(work);
    return;
  }
  if (work->done) work->done->cnt.fetch_add(1);
  list_add_tail(&work->list, &wb->work_list);
  mod_delayed_work(bdi_wq, &wb->dwork, 0);
}

void wb_wait_for_completion(backing_dev_info* bdi, writeback_done* done) {
  done->cnt.fetch_sub(1);
  wait_event(bdi->wb_waitq, [done] { return done->cnt.load() == 0; });
}

void wb_wakeup(bdi_writeback* wb) {
  SpinLockBh g(wb->work_lock);
  if (test_bit(WB_registered, &wb->state)) mod_delayed_work(bdi_wq, &wb->dwork, 0);
}

long wb_check_old_data_flush(bdi_writeback* wb) {
  if (!dirty_writeback_interval) return 0;
  unsigned long expired = wb->last_old_flush + msecs_to_jiffies(dirty_writeback_interval * 10);
  if (time_before(jiffies, expired)) return 0;
  wb->last_old_flush = jiffies;
  long nr_pages = get_nr_dirty_pages();
  if (!nr_pages) return 0;
  wb_writeback_work work = {.nr_pages = nr_pages, .sync_mode = WB_SYNC_NONE, .for_kupdate = 1,
                            .range_cyclic = 1, .reason = WBR_PERIODIC};
  return wb_writeback(wb, &work);
}

long wb_check_background_flush(bdi_writeback* wb) {
  if (!wb_over_bg_thresh(wb)) return 0;
  wb_writeback_work work = {.nr_pages = kLongMax, .sync_mode = WB_SYNC_NONE, .range_cyclic = 1,
                            .for_background = 1, .reason = WBR_BACKGROUND};
  return wb_writeback(wb, &work);
}

long wb_do_writeback(bdi_writeback* wb) {
  long wrote = 0;
  set_bit(WB_writeback_running, &wb->state);
  while (wb_writeback_work* work = get_next_work_item(wb)) {
    wrote += wb_writeback(wb, work);
    finish_writeback_work(wb, work);
  }
  wrote += wb_check_old_data_flush(wb);
  wrote += wb_check_background_flush(wb);
  clear_bit(WB_writeback_running, &wb->state);
  return wrote;
}

void __writeback_inodes_sb_nr(super_block* sb, unsigned long nr, wb_reason reason, bool skip_if_busy) {
  backing_dev_info* bdi = sb->s_bdi;
  if (!bdi_has_dirty_io(bdi) || bdi == &noop_backing_dev_info) return;
  WARN_ON(!rwsem_is_locked(&sb->s_umount));
  writeback_done done;
  wb_writeback_work work = {.nr_pages = static_cast<long>(nr), .sb = sb, .sync_mode = WB_SYNC_NONE,
                            .tagged_writepages = 1, .reason = reason, .done = &done};
  if (!skip_if_busy || !test_bit(WB_writeback_running, &bdi->wb.state)) wb_queue_work(&bdi->wb, &work);
  wb_wait_for_completion(bdi, &done);
}

// Waits for the writeback of pages that was running when it started.
void wait_sb_inodes(super_block* sb) {
  LIST_HEAD(sync_list);
  WARN_ON(!rwsem_is_locked(&sb->s_umount));
  MutexGuard g(sb->s_sync_lock);
  rcu_read_lock();
  spin_lock_irq(&sb->s_inode_wblist_lock);
  list_splice_init(&sb->s_inodes_wb, &sync_list);
  while (!list_empty(&sync_list)) {
    inode* ino = list_first_entry(&sync_list, inode, i_wb_list);
    address_space* mapping = ino->i_mapping;
    // Back on the instance's list: its pages' end of writeback takes it off.
    list_move_tail(&ino->i_wb_list, &sb->s_inodes_wb);
    if (!mapping_tagged(mapping, PAGECACHE_TAG_WRITEBACK)) continue;
    spin_unlock_irq(&sb->s_inode_wblist_lock);
    spin_lock(&ino->i_lock);
    if (ino->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) {
      spin_unlock(&ino->i_lock);
      spin_lock_irq(&sb->s_inode_wblist_lock);
      continue;
    }
    __iget(ino);
    spin_unlock(&ino->i_lock);
    rcu_read_unlock();
    filemap_fdatawait_keep_errors(mapping);
    cond_resched();
    iput(ino);
    rcu_read_lock();
    spin_lock_irq(&sb->s_inode_wblist_lock);
  }
  spin_unlock_irq(&sb->s_inode_wblist_lock);
  rcu_read_unlock();
}

void block_dump___mark_inode_dirty(inode* ino) {
  if (!ino->i_ino && !strcmp(ino->i_sb->s_id, "bdev")) return;
  dentry* d = d_find_any_alias(ino);
  const char* name = "?";
  if (d) {
    spin_lock(&d->d_lockref.lock);
    name = reinterpret_cast<const char*>(d->d_name.name);
  }
  printk(KERN_DEBUG "%s(%d): dirtied inode %lu (%s) on %s\n", current->comm, task_pid_nr(current), ino->i_ino,
         name, ino->i_sb->s_id);
  if (d) {
    spin_unlock(&d->d_lockref.lock);
    dput(d);
  }
}

void wakeup_dirtytime_writeback(work_struct* w);
delayed_work dirtytime_work;
bool dirtytime_work_ready;

void ready_dirtytime_work() {
  if (!dirtytime_work_ready) {
    INIT_DELAYED_WORK(&dirtytime_work, wakeup_dirtytime_writeback);
    dirtytime_work_ready = true;
  }
}

// Wakes the flushers of the contexts with dirty-time inodes, and comes back after the
// expiry interval.
void wakeup_dirtytime_writeback(work_struct*) {
  rcu_read_lock();
  backing_dev_info* bdi;
  list_for_each_entry_rcu(bdi, &bdi_list, bdi_list) {
    if (!list_empty(&bdi->wb.b_dirty_time)) wb_wakeup(&bdi->wb);
  }
  rcu_read_unlock();
  schedule_delayed_work(&dirtytime_work, dirtytime_expire_jiffies());
}

}  // namespace

int start_dirtytime_writeback() {
  ready_dirtytime_work();
  schedule_delayed_work(&dirtytime_work, dirtytime_expire_jiffies());
  return 0;
}
device_initcall(start_dirtytime_writeback);

// --- Dirtying ----------------------------------------------------------------------------

void __mark_inode_dirty(inode* ino, int flags_in) {
  unsigned long flags = static_cast<unsigned>(flags_in);
  super_block* sb = ino->i_sb;
  if ((flags & (I_DIRTY_INODE | I_DIRTY_TIME)) && sb->s_op && sb->s_op->dirty_inode)
    sb->s_op->dirty_inode(ino, flags_in);
  if (flags & I_DIRTY_INODE) flags &= ~I_DIRTY_TIME;
  const bool dirtytime = flags & I_DIRTY_TIME;
  // Pairs with the barrier of writing the inode: see the bits it cleared.
  smp_mb();
  if ((ino->i_state & flags) == flags || (dirtytime && (ino->i_state & I_DIRTY_INODE))) return;
  if (block_dump) block_dump___mark_inode_dirty(ino);

  spin_lock(&ino->i_lock);
  if (dirtytime && (ino->i_state & I_DIRTY_INODE)) goto out_unlock;
  if ((ino->i_state & flags) != flags) {
    const bool was_dirty = ino->i_state & I_DIRTY;
    if (flags & I_DIRTY_INODE) ino->i_state &= ~I_DIRTY_TIME;
    ino->i_state |= flags;
    // A running writeback requeues it; unhashed and dying inodes are never written.
    if (ino->i_state & I_SYNC) goto out_unlock;
    if (!S_ISBLK(ino->i_mode) && inode_unhashed(ino)) goto out_unlock;
    if (ino->i_state & I_FREEING) goto out_unlock;
    if (!was_dirty) {
      bdi_writeback* wb = inode_to_wb(ino);
      spin_unlock(&ino->i_lock);
      bool wakeup;
      {
        SpinLockGuard g(wb->list_lock);
        backing_dev_info* bdi = wb->bdi ? wb->bdi : inode_to_bdi(ino);
        WARN(bdi_cap_writeback_dirty(bdi) && !test_bit(WB_registered, &wb->state), "bdi-%s not registered\n",
             bdi->name);
        ino->dirtied_when = jiffies;
        if (dirtytime) ino->dirtied_time_when = jiffies;
        list_head* dirty_list = (ino->i_state & I_DIRTY) ? &wb->b_dirty : &wb->b_dirty_time;
        wakeup = inode_io_list_move_locked(ino, wb, dirty_list) && bdi_cap_writeback_dirty(bdi);
      }
      if (wakeup) wb_wakeup_delayed(wb);
      return;
    }
  }
out_unlock:
  spin_unlock(&ino->i_lock);
}

void inode_io_list_del(inode* ino) {
  bdi_writeback* wb = inode_to_wb(ino);
  SpinLockGuard g(wb->list_lock);
  inode_io_list_del_locked(ino, wb);
}

void inode_wait_for_writeback(inode* ino) {
  SpinLockGuard g(ino->i_lock);
  __inode_wait_for_writeback(ino);
}

void sb_mark_inode_writeback(inode* ino) {
  super_block* sb = ino->i_sb;
  if (!list_empty(&ino->i_wb_list)) return;
  SpinLockIrqSave g(sb->s_inode_wblist_lock);
  if (list_empty(&ino->i_wb_list)) list_add_tail(&ino->i_wb_list, &sb->s_inodes_wb);
}

void sb_clear_inode_writeback(inode* ino) {
  super_block* sb = ino->i_sb;
  if (list_empty(&ino->i_wb_list)) return;
  SpinLockIrqSave g(sb->s_inode_wblist_lock);
  if (!list_empty(&ino->i_wb_list)) list_del_init(&ino->i_wb_list);
}

// --- Single inodes -----------------------------------------------------------------------

int write_inode_now(inode* ino, int sync) {
  writeback_control wbc{};
  wbc.nr_to_write = bdi_cap_writeback_dirty(inode_to_bdi(ino)) ? kLongMax : 0;
  wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
  wbc.range_start = 0;
  wbc.range_end = kLoffMax;
  return writeback_single_inode(ino, &wbc);
}

int sync_inode(inode* ino, writeback_control* wbc) { return writeback_single_inode(ino, wbc); }

int sync_inode_metadata(inode* ino, int wait) {
  writeback_control wbc{};
  wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
  wbc.nr_to_write = 0;
  return sync_inode(ino, &wbc);
}

// --- Requests ----------------------------------------------------------------------------

void wb_start_writeback(bdi_writeback* wb, long nr_pages, bool range_cyclic, wb_reason reason) {
  if (!wb_has_dirty_io(wb)) return;
  auto* work = static_cast<wb_writeback_work*>(
      kzalloc(sizeof(wb_writeback_work), GFP_NOWAIT | __GFP_NOMEMALLOC | __GFP_NOWARN));
  if (!work) {
    wb_wakeup(wb);  // periodic and background writeback still run
    return;
  }
  INIT_LIST_HEAD(&work->list);
  work->sync_mode = WB_SYNC_NONE;
  work->nr_pages = nr_pages;
  work->range_cyclic = range_cyclic;
  work->reason = reason;
  work->auto_free = 1;
  wb_queue_work(wb, work);
}

void wb_start_background_writeback(bdi_writeback* wb) { wb_wakeup(wb); }

void wakeup_flusher_threads(long nr_pages, wb_reason reason) {
  if (!nr_pages) nr_pages = get_nr_dirty_pages();
  rcu_read_lock();
  backing_dev_info* bdi;
  list_for_each_entry_rcu(bdi, &bdi_list, bdi_list) {
    if (bdi_has_dirty_io(bdi)) wb_start_writeback(&bdi->wb, nr_pages, false, reason);
  }
  rcu_read_unlock();
}

void wb_workfn(work_struct* work) {
  bdi_writeback* wb = container_of(to_delayed_work(work), bdi_writeback, dwork);
  set_worker_desc("flush-%s", wb->bdi->name);
  if (!current_is_workqueue_rescuer() || !test_bit(WB_registered, &wb->state)) {
    do {
      (void)wb_do_writeback(wb);
    } while (!list_empty(&wb->work_list));
  } else {
    // On the emergency worker: a little, so as not to hold it.
    (void)writeback_inodes_wb(wb, MIN_WRITEBACK_PAGES, WBR_RESCUER);
  }
  if (!list_empty(&wb->work_list))
    mod_delayed_work(bdi_wq, &wb->dwork, 0);
  else if (wb_has_dirty_io(wb) && dirty_writeback_interval)
    wb_wakeup_delayed(wb);
}

void writeback_inodes_sb_nr(super_block* sb, unsigned long nr, wb_reason reason) {
  __writeback_inodes_sb_nr(sb, nr, reason, false);
}

void writeback_inodes_sb(super_block* sb, wb_reason reason) {
  writeback_inodes_sb_nr(sb, static_cast<unsigned long>(get_nr_dirty_pages()), reason);
}

bool try_to_writeback_inodes_sb_nr(super_block* sb, unsigned long nr, wb_reason reason) {
  if (!down_read_trylock(&sb->s_umount)) return false;
  __writeback_inodes_sb_nr(sb, nr, reason, true);
  up_read(&sb->s_umount);
  return true;
}

bool try_to_writeback_inodes_sb(super_block* sb, wb_reason reason) {
  return try_to_writeback_inodes_sb_nr(sb, static_cast<unsigned long>(get_nr_dirty_pages()), reason);
}

void sync_inodes_sb(super_block* sb) {
  backing_dev_info* bdi = sb->s_bdi;
  // Not skipped when nothing is dirty: inodes under writeback and dirty-time inodes count.
  if (bdi == &noop_backing_dev_info) return;
  WARN_ON(!rwsem_is_locked(&sb->s_umount));
  writeback_done done;
  wb_writeback_work work = {.nr_pages = kLongMax, .sb = sb, .sync_mode = WB_SYNC_ALL, .range_cyclic = 0,
                            .for_sync = 1, .reason = WBR_SYNC, .done = &done};
  wb_queue_work(&bdi->wb, &work);
  wb_wait_for_completion(bdi, &done);
  wait_sb_inodes(sb);
}

int dirtytime_interval_handler(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos) {
  int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
  if (ret == 0 && write) {
    ready_dirtytime_work();
    mod_delayed_work(system_wq, &dirtytime_work, 0);
  }
  return ret;
}

}  // namespace krevo
