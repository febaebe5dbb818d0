// Inode writeback on a board whose clock the tests move (jiffies start 300 s before they
// wrap): the order of the dirty lists, the periodic flusher and its name, inodes whose only
// dirt is their times, a data-integrity sync that waits for earlier page writeback, and a
// best-effort pass that meets an inode already under writeback. A test file system counts
// its dirty-inode and write-inode calls per inode.
#include <gtest/gtest.h>

#include "host_clocks_off.h"

#include <cstring>
#include <new>
#include <string>

#include "../workqueue/wq_support.h"
#include "host_errno_off.h"
#include "../support/test_fs.h"
#include <krevo/backing-dev.h>
#include <krevo/fs.h>
#include <krevo/pagemap.h>
#include <krevo/radix-tree.h>
#include <krevo/rwsem.h>
#include <krevo/slab.h>
#include <krevo/stat.h>
#include <krevo/writeback.h>

namespace {

using namespace wq_test;
using namespace krevo;

class Writeback : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env{virtual_board()};
};

// What the test file system saw.
struct Seen {
  int dirty_inode[8] = {};
  int write_inode[8] = {};
  int write_sync[8] = {};         // write_inode calls in data-integrity mode
  long chunk[8] = {};             // the last page budget its pages were written with
  std::string flusher;            // the worker's description at the last write
};
Seen seen;

int slot(inode* ino) { return static_cast<int>(reinterpret_cast<uintptr_t>(ino->i_private)); }

void count_dirty(inode* ino, int) { ++seen.dirty_inode[slot(ino)]; }
int count_write(inode* ino, writeback_control* wbc) {
  ++seen.write_inode[slot(ino)];
  if (wbc->sync_mode == WB_SYNC_ALL) ++seen.write_sync[slot(ino)];
  if (worker* w = current_wq_worker()) seen.flusher = w->desc;
  return 0;
}
int record_chunk(address_space* m, writeback_control* wbc) {
  seen.chunk[slot(m->host)] = wbc->nr_to_write;
  return 0;
}

const super_operations counting_ops = {.dirty_inode = count_dirty, .write_inode = count_write};
const address_operations chunk_aops = {.writepages = record_chunk};

struct WbSetup {
  backing_dev_info* bdi;
  krevo_test::TestFs fs;
  inode* ino[8];
};

// The flushers' queue, a device "wbt" that writes back, and an instance on it with n
// hashed regular inodes numbered by slot.
WbSetup set_up(int n) {
  seen = {};
  krevo_test::bring_up_vfs();
  BUG_ON(default_bdi_init() != 0);
  WbSetup s;
  s.bdi = new (kzalloc(sizeof(backing_dev_info), GFP_KERNEL)) backing_dev_info{};
  bdi_init(s.bdi);
  BUG_ON(bdi_register(s.bdi, "wbt") != 0);
  s.fs = krevo_test::make_test_fs(&counting_ops);
  s.fs.sb->s_bdi = s.bdi;
  for (int i = 0; i < n; ++i) {
    s.ino[i] = krevo_test::make_inode(s.fs, S_IFREG | 0644);
    s.ino[i]->i_private = reinterpret_cast<void*>(static_cast<uintptr_t>(i));
    s.ino[i]->i_mapping->a_ops = &chunk_aops;
  }
  return s;
}

// The slots of a list's inodes from head to tail.
std::string order(list_head* head) {
  std::string out;
  for (list_head* p = head->next; p != head; p = p->next)
    out += static_cast<char>('0' + slot(list_entry(p, inode, i_io_list)));
  return out;
}

// Lets the flusher and other workers run for a while (for what must not happen).
void settle() {
  for (int i = 0; i < 200; ++i) schedule();
}

TEST_F(Writeback, DirtyListsInOrderAndThePeriodicFlusher) {
  with_workers(env, [] {
    WbSetup s = set_up(4);
    bdi_writeback* wb = &s.bdi->wb;
    EXPECT_FALSE(wb_has_dirty_io(wb));
    mark_inode_dirty(s.ino[0]);
    tick(5);
    mark_inode_dirty(s.ino[1]);
    __mark_inode_dirty(s.ino[2], static_cast<int>(I_DIRTY_TIME));
    // Already dirty: the file system hears of it, the list position stays.
    tick(5);
    mark_inode_dirty_sync(s.ino[0]);
    __mark_inode_dirty(s.ino[0], static_cast<int>(I_DIRTY_TIME));
    EXPECT_EQ(order(&wb->b_dirty), "10");
    EXPECT_EQ(order(&wb->b_dirty_time), "2");
    EXPECT_EQ(seen.dirty_inode[0], 3);
    EXPECT_TRUE(wb_has_dirty_io(wb));
    EXPECT_EQ(s.bdi->tot_write_bandwidth.load(), static_cast<long>(INIT_BW));
    // An inode on no list and not hashed is only marked.
    inode* loose = new_inode(s.fs.sb);
    loose->i_private = reinterpret_cast<void*>(7);
    mark_inode_dirty(loose);
    EXPECT_TRUE(list_empty(&loose->i_io_list));
    EXPECT_EQ(loose->i_state & I_DIRTY, I_DIRTY);
    iput(loose);

    // The periodic pass writes data older than 30 s, across the tick counter's wrap.
    EXPECT_EQ(seen.write_inode[0], 0);
    for (int i = 0; i < 12; ++i) tick(30000);
    run_until([&] { return seen.write_inode[0] && seen.write_inode[1] && list_empty(&wb->b_dirty); });
    EXPECT_EQ(seen.write_inode[0], 1);
    EXPECT_EQ(seen.write_inode[1], 1);
    EXPECT_EQ(seen.write_sync[0], 0);
    EXPECT_EQ(seen.chunk[0], 1024);  // best effort: whole multiples of 1024 pages
    EXPECT_EQ(seen.flusher, "flush-wbt");
    EXPECT_EQ(order(&wb->b_dirty), "");
    // Times alone wait 12 hours.
    EXPECT_EQ(seen.write_inode[2], 0);
    EXPECT_EQ(order(&wb->b_dirty_time), "2");
    EXPECT_FALSE(wb_has_dirty_io(wb));
    EXPECT_EQ(s.bdi->tot_write_bandwidth.load(), 0);
    EXPECT_FALSE(s.ino[0]->i_state & I_DIRTY_ALL);
  });
}

TEST_F(Writeback, TimesAloneAreWrittenAfterTwelveHours) {
  with_workers(env, [] {
    WbSetup s = set_up(2);
    __mark_inode_dirty(s.ino[0], static_cast<int>(I_DIRTY_TIME));
    EXPECT_EQ(seen.dirty_inode[0], 1);
    // A flusher pass a little before the twelve hours leaves the times alone.
    tick(43200ul * HZ - 10000);
    mark_inode_dirty(s.ino[1]);
    tick(6000);
    settle();
    EXPECT_EQ(seen.write_inode[0], 0);
    // After them the next pass takes the inode, and the times go through a dirty-sync
    // marking, which the file system hears of.
    tick(30000);
    run_until([&] { return seen.write_inode[0] >= 1 && seen.write_inode[1] >= 1; });
    EXPECT_GE(seen.dirty_inode[0], 2);
    EXPECT_FALSE(s.ino[0]->i_state & (I_DIRTY_TIME | I_DIRTY_TIME_EXPIRED));
  });
}

// The dirty-time work wakes flushers with only dirty-time inodes (its timer is a coarse
// one: it may run some minutes after the twelve hours).
TEST_F(Writeback, DirtyTimeWorkWakesTheFlusher) {
  with_workers(env, [] {
    WbSetup s = set_up(1);
    ASSERT_EQ(start_dirtytime_writeback(), 0);
    __mark_inode_dirty(s.ino[0], static_cast<int>(I_DIRTY_TIME));
    EXPECT_FALSE(wb_has_dirty_io(&s.bdi->wb));
    for (int i = 0; i < 13 * 6; ++i) tick(600ul * HZ);
    run_until([&] { return seen.write_inode[0] >= 1; });
    EXPECT_FALSE(s.ino[0]->i_state & I_DIRTY_TIME);
  });
}

TEST_F(Writeback, SyncWritesEverythingAndWaitsForEarlierPageWriteback) {
  with_workers(env, [] {
    radix_tree_init();
    pagecache_init();
    WbSetup s = set_up(3);
    mark_inode_dirty(s.ino[0]);
    __mark_inode_dirty(s.ino[1], static_cast<int>(I_DIRTY_TIME));
    // Inode 2 is clean but has a page under writeback.
    s.ino[2]->i_size = PAGE_SIZE;
    page* pg = find_or_create_page(s.ino[2]->i_mapping, 0, GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    EXPECT_FALSE(test_set_page_writeback(pg));
    unlock_page(pg);
    EXPECT_FALSE(list_empty(&s.ino[2]->i_wb_list));

    super_block* sb = s.fs.sb;
    Helper syncer([sb] {
      down_read(&sb->s_umount);
      sync_inodes_sb(sb);
      up_read(&sb->s_umount);
    });
    run_until([&] { return seen.write_sync[0] && seen.write_sync[1]; });
    settle();
    EXPECT_FALSE(syncer.done());  // the page's writeback began before the sync
    // Both written at once, in data-integrity mode with a budget of every page; the times
    // with them, however young.
    EXPECT_EQ(seen.write_sync[0], 1);
    EXPECT_GE(seen.write_sync[1], 1);
    EXPECT_EQ(seen.chunk[0], static_cast<long>(~0ul >> 1));
    end_page_writeback(pg);
    EXPECT_TRUE(list_empty(&s.ino[2]->i_wb_list));
    run_until([&] { return syncer.done(); });
    put_page(pg);
  });
}

TEST_F(Writeback, BusyInodeWaitsOnTheMoreIoList) {
  with_workers(env, [] {
    WbSetup s = set_up(1);
    inode* ino = s.ino[0];
    bdi_writeback* wb = &s.bdi->wb;
    mark_inode_dirty(ino);
    // Someone else is writing it.
    spin_lock(&ino->i_lock);
    ino->i_state |= I_SYNC;
    spin_unlock(&ino->i_lock);
    tick(10);
    // The no-op device has nothing dirty: only this device gets the request.
    wakeup_flusher_threads(0, WBR_FREE_PAGES);
    run_until([&] { return !list_empty(&wb->b_more_io); });
    settle();
    EXPECT_EQ(order(&wb->b_more_io), "0");
    EXPECT_EQ(seen.write_inode[0], 0);
    EXPECT_TRUE(list_empty(&noop_backing_dev_info.wb.work_list));
    // Its writeback ends: the waiting pass takes it again.
    spin_lock(&ino->i_lock);
    ino->i_state &= ~I_SYNC;
    smp_mb();
    wake_up_bit(&ino->i_state, __I_SYNC);
    spin_unlock(&ino->i_lock);
    run_until([&] { return seen.write_inode[0] == 1 && list_empty(&ino->i_io_list); });
    EXPECT_TRUE(list_empty(&wb->b_more_io));
    EXPECT_TRUE(list_empty(&ino->i_io_list));
  });
}

TEST_F(Writeback, WriteInodeNowAndMetadataOnly) {
  with_workers(env, [] {
    WbSetup s = set_up(2);
    // A clean inode is not written.
    EXPECT_EQ(write_inode_now(s.ino[0], 1), 0);
    EXPECT_EQ(seen.write_inode[0], 0);
    mark_inode_dirty(s.ino[0]);
    EXPECT_EQ(write_inode_now(s.ino[0], 1), 0);
    EXPECT_EQ(seen.write_sync[0], 1);
    EXPECT_EQ(seen.chunk[0], static_cast<long>(~0ul >> 1));
    EXPECT_TRUE(list_empty(&s.ino[0]->i_io_list));
    mark_inode_dirty_sync(s.ino[1]);
    seen.chunk[1] = -1;
    EXPECT_EQ(sync_inode_metadata(s.ino[1], 0), 0);
    EXPECT_EQ(seen.write_inode[1], 1);
    EXPECT_EQ(seen.chunk[1], -1);  // a budget of 0: no pages
  });
}

}  // namespace
