// Open files of registered entries: the wrappers' results once the entry is going away,
// owners without some operations, and removal racing readers, openers and closers on
// both processors.
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "proc_board.h"
#include <krevo/errno.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>
#include <krevo/stat.h>

using namespace krevo;
using proc_test::close_file;
using proc_test::open_file;
using proc_test::owner;
using proc_test::ProcBoard;

// After removal an open file reaches the owner no more: each operation answers its
// going-away result, a new open of the inode fails, and the close does not release again.
KERNEL_TEST_ON(ProcBoard, ProcFiles, GoingAwayResults) {
  ASSERT_NE(proc_create("gone", 0666, nullptr, &proc_test::owner_fops), nullptr);
  filp* f = open_file("/proc/gone", O_RDWR);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(owner().opens, 1);
  char buf[8];
  loff_t pos = 0;
  EXPECT_EQ(vfs_read(f, buf, sizeof buf, &pos), 5);
  EXPECT_EQ(f->fops->poll(f, nullptr), 1u);
  EXPECT_EQ(f->fops->unlocked_ioctl(f, 0, 0), 7);

  remove_proc_entry("gone", nullptr);
  EXPECT_EQ(owner().releases, 1) << "the remover released the open file";
  int reads = owner().reads;
  pos = 0;
  EXPECT_EQ(vfs_read(f, buf, sizeof buf, &pos), -EIO);
  EXPECT_EQ(vfs_write(f, "x", 1, &pos), -EIO);
  EXPECT_EQ(vfs_llseek(f, 0, SEEK_SET), -EINVAL);
  EXPECT_EQ(f->fops->poll(f, nullptr), 0x45u);
  EXPECT_EQ(f->fops->unlocked_ioctl(f, 0, 0), -ENOTTY);
  EXPECT_EQ(f->fops->mmap(f, nullptr), -EIO);
  EXPECT_EQ(static_cast<long>(f->fops->get_unmapped_area(f, 0, 4096, 0, 0)), -EIO);
  auto* other = static_cast<filp*>(kzalloc(sizeof(filp), GFP_KERNEL));
  EXPECT_EQ(f->fops->open(file_inode(f), other), -ENOENT);
  kfree(other);
  EXPECT_EQ(owner().reads, reads);
  EXPECT_EQ(owner().opens, 1);
  close_file(f);
  EXPECT_EQ(owner().releases, 1);
}

// An owner that lacks an operation: reads and writes fail with -EIO, poll gives the
// default mask, ioctl -ENOTTY, seeking is the default one; without a release no opener
// is kept and removal has nothing to release.
KERNEL_TEST_ON(ProcBoard, ProcFiles, MissingOwnerOperations) {
  ASSERT_NE(proc_create("sparse", 0666, nullptr, &proc_test::owner_fops_read_only), nullptr);
  filp* f = open_file("/proc/sparse", O_RDWR);
  ASSERT_NE(f, nullptr);
  loff_t pos = 0;
  EXPECT_EQ(vfs_write(f, "x", 1, &pos), -EIO);
  EXPECT_EQ(f->fops->poll(f, nullptr), 0x45u);
  EXPECT_EQ(f->fops->unlocked_ioctl(f, 0, 0), -ENOTTY);
  EXPECT_EQ(f->fops->mmap(f, nullptr), -EIO);
  EXPECT_EQ(vfs_llseek(f, 3, SEEK_SET), 3);
  EXPECT_EQ(f->position, 3);
  close_file(f);

  proc_dir_entry* de = proc_create("norelease", 0444, nullptr, &proc_test::owner_fops_no_release);
  f = open_file("/proc/norelease");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(owner().opens, 1);
  EXPECT_TRUE(list_empty(&de->openers));
  remove_proc_entry("norelease", nullptr);
  pos = 0;
  char buf[8];
  EXPECT_EQ(vfs_read(f, buf, sizeof buf, &pos), -EIO);
  close_file(f);
  EXPECT_EQ(owner().releases, 0);
}

namespace {

// A reader held inside the owner until the remover has started waiting for it.
std::atomic<int> g_stage;
std::atomic<bool> g_removed;
filp* g_file;

krevo::ssize_t waiting_read(filp* f, char __user*, size_t, loff_t*) {
  owner().reads++;
  g_stage = 1;
  proc_dir_entry* de = PDE(file_inode(f));
  while (atomic_read(&de->users) >= 0) cpu_relax();  // the removal bias is in
  for (int i = 0; i < 20000; i++) cpu_relax();
  return g_removed ? -1000 : 1;
}

// A release held until a second closer waits for it.
int waiting_release(inode* ino, filp* f) {
  proc_dir_entry* de = PDE(ino);
  g_stage = 1;
  for (;;) {
    bool waited = false;
    spin_lock(&de->unload_lock);
    proc_opener* o;
    list_for_each_entry(o, &de->openers, link) if (o->file == f) waited = o->release_done != nullptr;
    spin_unlock(&de->unload_lock);
    if (waited) break;
    cpu_relax();
  }
  for (int i = 0; i < 20000; i++) cpu_relax();
  owner().releases++;
  return 0;
}

const file_operations waiting_read_fops = {.read = waiting_read};
const file_operations waiting_release_fops = {.read = waiting_read, .release = waiting_release};

}  // namespace

// CPU 0 is inside the owner's read when CPU 1 removes the entry: the removal returns only
// after the read has left, and a read after it does not reach the owner.
TEST(ProcRaces, RemovalWaitsForReadInProgress) {
  ProcBoard board;
  g_stage = 0;
  g_removed = false;
  board.env().run([] {
    ASSERT_NE(proc_create("busy", 0444, nullptr, &waiting_read_fops), nullptr);
    g_file = open_file("/proc/busy");
    ASSERT_NE(g_file, nullptr);
  });
  board.env().run_both(
      [] {
        char buf[4];
        loff_t pos = 0;
        EXPECT_EQ(vfs_read(g_file, buf, sizeof buf, &pos), 1) << "removal returned during the read";
        while (!g_removed) cpu_relax();
        EXPECT_EQ(vfs_read(g_file, buf, sizeof buf, &pos), -EIO);
      },
      [] {
        while (g_stage != 1) cpu_relax();
        remove_proc_entry("busy", nullptr);
        g_removed = true;
      });
  board.env().run([] {
    EXPECT_EQ(owner().reads, 1);
    close_file(g_file);
  });
}

// CPU 1's removal is running the owner's release of a file when CPU 0 closes that file:
// the close waits until the release has returned, and the release runs once.
TEST(ProcRaces, CloseWaitsForTheRemoversRelease) {
  ProcBoard board;
  g_stage = 0;
  g_removed = false;
  board.env().run([] {
    ASSERT_NE(proc_create("closing", 0444, nullptr, &waiting_release_fops), nullptr);
    g_file = open_file("/proc/closing");
    ASSERT_NE(g_file, nullptr);
  });
  board.env().run_both(
      [] {
        while (g_stage != 1) cpu_relax();
        close_file(g_file);
        EXPECT_EQ(owner().releases, 1) << "the close returned before the release";
      },
      [] {
        remove_proc_entry("closing", nullptr);
        g_removed = true;
      });
  EXPECT_EQ(owner().releases, 1);
}

// CPU 0 opens, reads and closes an entry over and over while CPU 1 creates and removes
// it: every open that succeeded is released exactly once (by its close or by the
// removal), reads give the text or -EIO, and nothing is touched after it went.
TEST(ProcRaces, RemovalAgainstOpenReadClose) {
  ProcBoard board;
  constexpr int kRounds = 400;
  static std::atomic<bool> stop;
  static std::atomic<int> good_reads, gone_reads, bad_reads, opened;
  stop = false;
  good_reads = gone_reads = bad_reads = opened = 0;
  board.env().run_both(
      [] {
        while (!stop) {
          filp* f = open_file("/proc/churn");
          if (!f) continue;
          opened++;
          char buf[8];
          loff_t pos = 0;
          krevo::ssize_t n = vfs_read(f, buf, sizeof buf, &pos);
          if (n == 5 && std::string(buf, 5) == "data\n")
            good_reads++;
          else if (n == -EIO)
            gone_reads++;
          else
            bad_reads++;
          close_file(f);
        }
      },
      [] {
        for (int i = 0; i < kRounds; i++) {
          EXPECT_NE(proc_create("churn", 0444, nullptr, &proc_test::owner_fops), nullptr);
          for (int j = 0; j < 200; j++) cpu_relax();
          remove_proc_entry("churn", nullptr);
        }
        stop = true;
      });
  EXPECT_EQ(bad_reads, 0);
  EXPECT_EQ(owner().opens, opened.load());
  EXPECT_EQ(owner().releases, opened.load()) << "each open released exactly once";
  EXPECT_GT(good_reads + gone_reads, 0);
}
