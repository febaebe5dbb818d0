// Writeback and dirty-page limits.
#pragma once

#include <krevo/types.h>

namespace krevo {

struct address_space;
struct page;
struct super_block;
struct inode;
struct work_struct;
struct bdi_writeback;
struct ctl_table;

// Why writeback was started.
enum wb_reason : int {
  WBR_BACKGROUND = 0,
  WBR_FREE_PAGES = 1,
  WBR_SYNC = 2,
  WBR_PERIODIC = 3,
  WBR_LAPTOP_TIMER = 4,
  WBR_FREE_MORE_MEMORY = 5,
  WBR_FS_FREE_SPACE = 6,
  WBR_RESCUER = 7,
};

// What a writeback pass is asked to do.
struct writeback_control {
  long nr_to_write;     // pages still to write; decremented per page written
  long pages_skipped;
  loff_t range_start;   // byte range; range_cyclic passes ignore it
  loff_t range_end;
  int sync_mode;        // WB_SYNC_NONE or WB_SYNC_ALL (krevo/pagemap.h)
  unsigned for_kupdate : 1, for_background : 1, tagged_writepages : 1, for_reclaim : 1, range_cyclic : 1,
      for_sync : 1;
};

// Writes a mapping's dirty pages as the pass asks (the mapping's write-pages operation).
int do_writepages(address_space* mapping, writeback_control* wbc);
// Throttling of a task that dirtied pages of the mapping (nothing yet: no dirty limits).
void balance_dirty_pages_ratelimited(address_space* mapping);
// Waits until a page may be changed while under writeback (no device asks for stable
// pages yet: at once).
void wait_for_stable_page(page* pg);

// The global dirty thresholds in pages: where background writeback starts and where
// writers are throttled.
void global_dirty_limits(unsigned long* pbackground, unsigned long* pdirty);

// Periodic writeback: its period and the age of data it writes (centiseconds; a period
// of 0 turns it off), and whether every inode dirtying is logged.
extern unsigned dirty_writeback_interval;
extern unsigned dirty_expire_interval;
extern int block_dump;
// Seconds after which an inode whose only dirt is its times is written.
extern unsigned dirtytime_expire_interval;
int dirtytime_interval_handler(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos);

// Writing inodes back (the instance's s_umount held by the caller).
void writeback_inodes_sb(super_block* sb, wb_reason reason);
void writeback_inodes_sb_nr(super_block* sb, unsigned long nr, wb_reason reason);
bool try_to_writeback_inodes_sb(super_block* sb, wb_reason reason);
bool try_to_writeback_inodes_sb_nr(super_block* sb, unsigned long nr, wb_reason reason);
void sync_inodes_sb(super_block* sb);
void wakeup_flusher_threads(long nr_pages, wb_reason reason);
void wb_start_writeback(bdi_writeback* wb, long nr_pages, bool range_cyclic, wb_reason reason);
void wb_start_background_writeback(bdi_writeback* wb);
int sync_inode(inode* ino, writeback_control* wbc);
int sync_inode_metadata(inode* ino, int wait);
// The list of an instance's inodes with pages under writeback.
void sb_mark_inode_writeback(inode* ino);
void sb_clear_inode_writeback(inode* ino);
// Queues the dirty-time wake-up after the expiry interval (start-up).
int start_dirtytime_writeback();
// The flusher of a context (its delayed work item).
void wb_workfn(work_struct* work);

}  // namespace krevo
