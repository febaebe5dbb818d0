// The inode cache: where an inode hashes, the new state and its waiters, what the last
// iput does, the unused list's second chance through the instance's shrinker, eviction
// and its checks, inode numbers; bad inodes; and the times, access-time policy and
// privilege removal of writes.
#include <gtest/gtest.h>

#include <cstring>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include <krevo/capability.h>
#include <krevo/cred.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/list_lru.h>
#include <krevo/shrinker.h>
#include <krevo/slab.h>
#include <krevo/timekeeping.h>
#include <krevo/wait.h>
#include "../../fs/internal.h"

namespace {

using namespace krevo;
using fs_test::FsBoard;
using krevo_test::TestFs;

struct EvictLog {
  int evicted = 0, dropped_asked = 0, written = 0;
  unsigned long last_ino = 0;
};
EvictLog g_evict;
int g_drop_answer;
bool g_forget_clear;

void log_evict(struct inode* ino) {
  g_evict.evicted++;
  g_evict.last_ino = ino->i_ino;
  truncate_inode_pages_final(&ino->i_data);
  if (!g_forget_clear) clear_inode(ino);
}
int log_drop(struct inode* ino) {
  g_evict.dropped_asked++;
  return g_drop_answer || !ino->i_nlink;
}
int log_write(struct inode*, writeback_control*) {
  g_evict.written++;
  return 0;
}
const super_operations logging_ops = {
    .write_inode = log_write, .drop_inode = log_drop, .evict_inode = log_evict};

TestFs logging_fs() {
  g_evict = {};
  g_drop_answer = 0;
  g_forget_clear = false;
  return krevo_test::make_test_fs(&logging_ops);
}

// Numbers far above what get_next_ino hands the instances' own inodes.
constexpr unsigned long kIno = 0x10000000;

// A hashed, unlocked inode numbered nr with one link.
struct inode* cached_inode(const TestFs& fs, unsigned long nr) {
  struct inode* ino = iget_locked(fs.sb, nr);
  BUG_ON(!ino || !(ino->i_state & I_NEW));
  ino->i_mode = S_IFREG | 0644;
  set_nlink(ino, 1);
  unlock_new_inode(ino);
  return ino;
}

// The bucket of (super block, key): the key times the super block's address, folded
// with the golden-ratio prime, at the table's size.
unsigned long expected_bucket(const super_block* sb, unsigned long hashval) {
  constexpr u32 kPrime = 0x61C88647;
  u32 tmp = (static_cast<u32>(hashval) * static_cast<u32>(reinterpret_cast<uintptr_t>(sb))) ^
            ((kPrime + static_cast<u32>(hashval)) / 64);
  tmp ^= (tmp ^ kPrime) >> i_hash_shift;
  return tmp & i_hash_mask;
}

KERNEL_TEST_ON(FsBoard, InodeCache, HashBuckets) {
  EXPECT_EQ(i_hash_mask, (1u << i_hash_shift) - 1);
  EXPECT_GE(i_hash_shift, 10u);
  TestFs& fs = fs_test::fs();
  for (unsigned long nr : {kIno + 1, kIno + 2, kIno + 4096, 0xdeadbeeful, 0xfffffffful}) {
    SCOPED_TRACE(nr);
    struct inode* ino = cached_inode(fs, nr);
    EXPECT_EQ(ino->i_hash.pprev, &inode_hashtable[expected_bucket(fs.sb, nr)].first);
    EXPECT_EQ(ilookup(fs.sb, nr), ino);
    EXPECT_EQ(atomic_read(&ino->i_count), 2);
    iput(ino);
    iput(ino);
  }
  EXPECT_EQ(ilookup(fs.sb, kIno + 3), nullptr);
}

// A second lookup of an inode still new waits for it to be unlocked (bit 3 of its
// state), on the other processor; a failed fill makes it bad and unhashed, and the
// waiter then builds a new one.
TEST(InodeCache, NewStateWaiters) {
  FsBoard board;
  static struct inode* first;
  static struct inode* seen[2];
  static volatile int stage;
  static int filled;
  stage = 0;
  first = seen[0] = seen[1] = nullptr;
  board.env().run_both(
      [] {
        TestFs& fs = fs_test::fs();
        for (int round = 0; round < 2; round++) {
          first = iget_locked(fs.sb, kIno + 77 + round);
          EXPECT_TRUE(first->i_state & I_NEW);
          EXPECT_EQ(1u << 3, I_NEW);
          stage = 1 + 2 * round;
          wait_queue_head* wq = bit_waitqueue(&first->i_state, __I_NEW);
          while (!waitqueue_active(wq)) cpu_relax();
          if (round == 0) {
            first->i_private = &filled;
            first->i_mode = S_IFREG;
            set_nlink(first, 1);
            unlock_new_inode(first);
            iput(first);
          } else {
            struct inode* failing = first;
            iget_failed(failing);
          }
          while (stage != 2 + 2 * round) cpu_relax();
        }
      },
      [] {
        TestFs& fs = fs_test::fs();
        for (int round = 0; round < 2; round++) {
          while (stage != 1 + 2 * round) cpu_relax();
          seen[round] = iget_locked(fs.sb, kIno + 77 + round);
          stage = 2 + 2 * round;
        }
      });
  board.env().run([] {
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0]->i_private, &filled) << "the filled inode, after its unlock";
    EXPECT_FALSE(seen[0]->i_state & I_NEW);
    // Round two: the waiter found the failed inode unhashed and made its own.
    ASSERT_NE(seen[1], nullptr);
    EXPECT_NE(seen[1], seen[0]);
    EXPECT_TRUE(seen[1]->i_state & I_NEW) << "a new inode for the waiter to fill";
    EXPECT_FALSE(is_bad_inode(seen[1]));
    iget_failed(seen[1]);
  });
}

// The last reference: cached on the unused list while linked on a live instance;
// evicted at once when unlinked, when the instance asks for it, or while it is going
// away (after writing the inode back).
KERNEL_TEST_ON(FsBoard, InodeCache, FinalIput) {
  TestFs fs = logging_fs();
  struct inode* kept = cached_inode(fs, kIno + 10);
  iput(kept);
  EXPECT_EQ(g_evict.evicted, 0);
  EXPECT_EQ(kept->i_state, I_REFERENCED);
  EXPECT_EQ(list_lru_count(&fs.sb->s_inode_lru), 1u);
  EXPECT_EQ(ilookup(fs.sb, kIno + 10), kept) << "found again, off the list";
  EXPECT_EQ(list_lru_count(&fs.sb->s_inode_lru), 1u) << "the list keeps it until reclaim looks";
  iput(kept);

  struct inode* unlinked = cached_inode(fs, kIno + 11);
  clear_nlink(unlinked);
  EXPECT_EQ(fs.sb->s_remove_count.load(), 1);
  iput(unlinked);
  EXPECT_EQ(g_evict.evicted, 1);
  EXPECT_EQ(g_evict.last_ino, kIno + 11);
  EXPECT_EQ(ilookup(fs.sb, kIno + 11), nullptr);

  g_drop_answer = 1;
  iput(cached_inode(fs, kIno + 12));
  EXPECT_EQ(g_evict.evicted, 2);
  g_drop_answer = 0;

  fs.sb->s_flags &= ~MS_ACTIVE;
  struct inode* last = cached_inode(fs, kIno + 13);
  last->i_state |= I_DIRTY_SYNC;
  iput(last);
  EXPECT_EQ(g_evict.written, 1) << "written back before eviction";
  EXPECT_EQ(g_evict.evicted, 3);
  fs.sb->s_flags |= MS_ACTIVE;
  EXPECT_EQ(g_evict.dropped_asked, 5);
}

// Reclaim through the instance's shrinker: a referenced inode gets a second pass, one in
// use or dirty leaves the list, the rest are evicted.
KERNEL_TEST_ON(FsBoard, InodeCache, UnusedListSecondChance) {
  TestFs fs = logging_fs();
  struct inode* a = cached_inode(fs, kIno + 20);
  struct inode* b = cached_inode(fs, kIno + 21);
  struct inode* c = cached_inode(fs, kIno + 22);
  iput(a);
  iput(b);
  iput(c);
  shrinker* s = &fs.sb->s_shrink;
  ASSERT_TRUE(shrinker_registered(s));
  shrink_control sc{GFP_KERNEL, 0, 0, nullptr};
  EXPECT_EQ(s->count_objects(s, &sc), 3ul) << "three unused inodes (the root entry is in use)";
  // Between passes b is used again, c is dirtied.
  sc.nr_to_scan = 3;
  EXPECT_EQ(prune_icache_sb(fs.sb, &sc), 0) << "first pass: every one was referenced";
  EXPECT_EQ(a->i_state, 0ul);
  EXPECT_EQ(ilookup(fs.sb, kIno + 21), b);
  c->i_state |= I_DIRTY_SYNC;
  sc.nr_to_scan = 3;
  EXPECT_EQ(prune_icache_sb(fs.sb, &sc), 3) << "all three leave the list; only a is evicted";
  EXPECT_EQ(g_evict.evicted, 1);
  EXPECT_EQ(g_evict.last_ino, kIno + 20);
  EXPECT_EQ(list_lru_count(&fs.sb->s_inode_lru), 0u) << "b in use and c dirty left the list";
  iput(b);
  EXPECT_EQ(list_lru_count(&fs.sb->s_inode_lru), 1u) << "b's last iput puts it back";
  // A walk of n looks at n inodes (rotated ones again when n is larger than the list).
  sc.nr_to_scan = 1;
  EXPECT_EQ(s->scan_objects(s, &sc), 0ul) << "referenced again";
  sc.nr_to_scan = 1;
  EXPECT_EQ(s->scan_objects(s, &sc), 1ul);
  EXPECT_EQ(g_evict.last_ino, kIno + 21);
  // Unmount-time invalidation: a dirty inode keeps the instance busy unless killed.
  EXPECT_EQ(invalidate_inodes(fs.sb, false), 1);
  EXPECT_EQ(g_evict.evicted, 2);
  EXPECT_EQ(invalidate_inodes(fs.sb, true), 1) << "the root is still in use";
  EXPECT_EQ(g_evict.evicted, 3);
  EXPECT_EQ(ilookup(fs.sb, kIno + 22), nullptr);
}

// An instance whose eviction leaves the inode uncleared stops the kernel.
TEST(InodeCacheDeathTest, EvictionMustClearTheInode) {
  krevo_test::set_death_test_style();
  EXPECT_EXIT(
      {
        FsBoard board;
        board.env().exit_on_kernel_stop();
        board.env().run([] {
          TestFs fs = logging_fs();
          g_forget_clear = true;
          struct inode* ino = cached_inode(fs, kIno + 30);
          clear_nlink(ino);
          iput(ino);
        });
      },
      ::testing::ExitedWithCode(1), "");
}

// Inode numbers: per processor, in batches of 1024 from a shared counter; never 0 when
// the counter wraps.
TEST(InodeCache, NextInoBatches) {
  FsBoard board;
  static unsigned first0, second0, first1;
  board.env().run([] {
    per_cpu(last_ino, 0) = 0;
    shared_last_ino.store(5 * LAST_INO_BATCH, mo::relaxed);
    first0 = get_next_ino();
    second0 = get_next_ino();
  });
  board.env().run_on(1, [] {
    per_cpu(last_ino, 1) = 0;
    first1 = get_next_ino();
  });
  EXPECT_EQ(first0, 5 * LAST_INO_BATCH + 1);
  EXPECT_EQ(second0, first0 + 1);
  EXPECT_EQ(first1, 6 * LAST_INO_BATCH + 1) << "the next batch";
  board.env().run([] {
    per_cpu(last_ino, 0) = 0;
    shared_last_ino.store(0u - LAST_INO_BATCH, mo::relaxed);
    unsigned n = 0;
    for (unsigned i = 0; i < LAST_INO_BATCH - 1; i++) n = get_next_ino();
    EXPECT_EQ(n, 0xffffffffu);
    EXPECT_EQ(get_next_ino(), 1u) << "0 is skipped";
    EXPECT_EQ(get_next_ino(), 2u);
  });
}

// iunique: above the reserved numbers, never one the instance has in the cache.
KERNEL_TEST_ON(FsBoard, InodeCache, Iunique) {
  TestFs fs = logging_fs();
  unsigned long n = iunique(fs.sb, 1000);
  EXPECT_GT(n, 1000ul);
  struct inode* taken = cached_inode(fs, n + 1);
  EXPECT_EQ(iunique(fs.sb, 1000), n + 2);
  iput(taken);
}

// Device and special inodes get their operations; anything else is logged as bogus.
KERNEL_TEST_ON(FsBoard, InodeCache, SpecialInodes) {
  TestFs& fs = fs_test::fs();
  struct inode* ino = krevo_test::make_inode(fs, S_IFREG);
  init_special_inode(ino, S_IFCHR | 0600, 0x00500001);
  EXPECT_EQ(ino->i_fop, &def_chr_fops);
  EXPECT_EQ(ino->i_rdev, 0x00500001u);
  init_special_inode(ino, S_IFBLK | 0600, 0x00800000);
  EXPECT_EQ(ino->i_fop, &def_blk_fops);
  init_special_inode(ino, S_IFIFO | 0600, 0);
  EXPECT_EQ(ino->i_fop, &pipefifo_fops);
  const file_operations* before = ino->i_fop;
  init_special_inode(ino, S_IFREG | 0600, 0);
  EXPECT_EQ(ino->i_fop, before);
  EXPECT_EQ(ino->i_mode, S_IFREG | 0600);
  iput(ino);
}

// A bad inode fails its operations with -EIO and is no longer found.
KERNEL_TEST_ON(FsBoard, InodeCache, BadInodes) {
  TestFs& fs = fs_test::fs();
  struct inode* ino = cached_inode(fs, kIno + 40);
  make_bad_inode(ino);
  EXPECT_TRUE(is_bad_inode(ino));
  EXPECT_EQ(ino->i_mode, S_IFREG);
  EXPECT_EQ(ilookup(fs.sb, kIno + 40), nullptr);
  EXPECT_EQ(ino->i_fop->open(ino, nullptr), -EIO);
  EXPECT_EQ(ino->i_op->permission(ino, 0), -EIO);
  EXPECT_EQ(PTR_ERR(ino->i_op->lookup(ino, nullptr, 0)), -EIO);
  EXPECT_EQ(ino->i_op->setattr(nullptr, nullptr), -EIO);
  iput(ino);
}

// --- Times and privileges --------------------------------------------------------------

KERNEL_TEST_ON(FsBoard, InodeTimes, Granularity) {
  timekeeping_init();
  timespec64 t = {1500000000, 123456789};
  ASSERT_EQ(do_settimeofday64(&t), 0);
  struct Case {
    u32 gran;
    long nsec;
  } cases[] = {{1, 123456789}, {1000, 123456000}, {1000000, 123000000}, {1000000000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gran);
    TestFs fs = krevo_test::make_test_fs(nullptr, c.gran);
    struct inode* ino = krevo_test::make_inode(fs, S_IFREG);
    krevo::timespec now = current_time(ino);
    EXPECT_EQ(now.tv_sec, 1500000000);
    EXPECT_EQ(now.tv_nsec, c.nsec);
    iput(ino);
  }
}

// Access times: never on a read-only instance or a no-atime mount or inode; relative
// ones only when the file changed since the last access or a day went by.
KERNEL_TEST_ON(FsBoard, InodeTimes, AccessTimePolicy) {
  timekeeping_init();
  timespec64 t = {2000000000, 0};
  ASSERT_EQ(do_settimeofday64(&t), 0);
  TestFs& fs = fs_test::fs();
  dentry* d = krevo_test::add_entry(fs, fs.root(), "atime", S_IFREG | 0644);
  struct inode* ino = d->d_inode;
  path p = fs.path_of(d);
  struct Case {
    const char* what;
    long atime_ago, mtime_ago;
    int mnt_flags;
    unsigned long sb_flags;
    unsigned i_flags;
    bool update;
  } cases[] = {
      {"strict", 10, 20, 0, 0, 0, true},
      {"relative: unchanged, read 10 s ago", 10, 20, MNT_RELATIME, 0, 0, false},
      {"relative: changed since", 20, 10, MNT_RELATIME, 0, 0, true},
      {"relative: changed at the same time", 10, 10, MNT_RELATIME, 0, 0, true},
      {"relative: a day less a second", 86399, 90000, MNT_RELATIME, 0, 0, false},
      {"relative: a day", 86400, 90000, MNT_RELATIME, 0, 0, true},
      {"no-atime mount", 10, 5, MNT_NOATIME, 0, 0, false},
      {"read-only instance", 10, 5, 0, MS_RDONLY, 0, false},
      {"no-atime instance", 10, 5, 0, MS_NOATIME, 0, false},
      {"no-atime inode", 10, 5, 0, 0, S_NOATIME, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ino->i_atime = {static_cast<long>(2000000000 - c.atime_ago), 0};
    ino->i_mtime = ino->i_ctime = {static_cast<long>(2000000000 - c.mtime_ago), 0};
    fs.mnt->mnt.mnt_flags = c.mnt_flags;
    fs.sb->s_flags = MS_ACTIVE | c.sb_flags;
    ino->i_flags = c.i_flags;
    EXPECT_EQ(atime_needs_update(&p, ino), c.update);
    touch_atime(&p);
    EXPECT_EQ(ino->i_atime.tv_sec == 2000000000, c.update);
  }
  fs.mnt->mnt.mnt_flags = 0;
  fs.sb->s_flags = MS_ACTIVE;
  ino->i_flags = 0;
  dput(d);
}

// A write by an unprivileged task removes set-user-ID, and set-group-ID with group
// execute; once nothing is left the inode is marked (S_NOSEC, 0x1000) on instances that
// allow it, and later writes skip the check.
KERNEL_TEST_ON(FsBoard, InodeTimes, PrivilegeRemoval) {
  TestFs& fs = fs_test::fs();
  EXPECT_EQ(S_NOSEC, 0x1000u);
  auto* unpriv = static_cast<cred*>(kmalloc(sizeof(cred), GFP_KERNEL));
  *unpriv = *current_cred();
  unpriv->uid = unpriv->euid = unpriv->fsuid = 1000;
  unpriv->cap_effective = kernel_cap_t{};
  struct Case {
    umode_t mode;
    bool privileged;
    umode_t after;
    bool nosec;
  } cases[] = {
      {S_IFREG | S_ISUID | 0755, false, S_IFREG | 0755, true},
      {S_IFREG | S_ISGID | 0755, false, S_IFREG | 0755, true},
      {S_IFREG | S_ISGID | 0745, false, S_IFREG | S_ISGID | 0745, true},  // mandatory locking, kept
      {S_IFREG | S_ISUID | S_ISGID | 0775, false, S_IFREG | 0775, true},
      {S_IFREG | S_ISUID | 0755, true, S_IFREG | S_ISUID | 0755, false},
      {S_IFREG | 0644, false, S_IFREG | 0644, true},
  };
  fs.sb->s_flags |= MS_NOSEC;
  const cred* own = current->cred;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    dentry* d = krevo_test::add_entry(fs, fs.root(), "suid", c.mode);
    filp* f = krevo_test::open_entry(fs, d, FM_WRITE, &empty_fops);
    current->cred = c.privileged ? own : unpriv;
    EXPECT_EQ(file_remove_privs(f), 0);
    current->cred = own;
    EXPECT_EQ(d->d_inode->i_mode, c.after);
    EXPECT_EQ(static_cast<bool>(d->d_inode->i_flags & S_NOSEC), c.nosec);
    fput(f);
    d_delete(d);
    dput(d);
  }
  // The mark short-cuts the check even if the bits come back.
  dentry* d = krevo_test::add_entry(fs, fs.root(), "marked", S_IFREG | 0644);
  d->d_inode->i_flags |= S_NOSEC;
  d->d_inode->i_mode |= S_ISUID;
  filp* f = krevo_test::open_entry(fs, d, FM_WRITE, &empty_fops);
  current->cred = unpriv;
  EXPECT_EQ(file_remove_privs(f), 0);
  current->cred = own;
  EXPECT_TRUE(d->d_inode->i_mode & S_ISUID);
  fput(f);
  dput(d);
  fs.sb->s_flags &= ~MS_NOSEC;
  flush_delayed_fput();
}

}  // namespace
