// Open files and descriptor tables: when the final release runs (on the way back to user
// mode, or from the delayed list one jiffy later), table growth and the descriptor
// numbers' rules, the light lookups, and the two processors racing a close against reads
// and lookups.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "krevo_test.h"
#include "pending_work.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include "user_task.h"
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/jiffies.h>
#include <krevo/percpu_counter.h>
#include <krevo/slab.h>
#include <krevo/syscalls.h>
#include <krevo/sysctl.h>
#include <krevo/timer.h>
#include <krevo/workqueue.h>
#include "../../fs/internal.h"

namespace {

using namespace krevo;
using fs_test::FsBoard;
using fs_test::install;
using fs_test::op_log;
using fs_test::pattern_file;
using krevo_test::UserTask;

constexpr unsigned kBreak = 9;

fdtable* table() { return current->files->table; }

// Delayed release: the list's work goes on the timer once, when the list stops being
// empty, one jiffy late; until it runs nothing is released.
KERNEL_TEST_ON(FsBoard, FileRelease, DelayedListInKernelThreads) {
  ASSERT_TRUE(current->flags & PF_KTHREAD);
  filp* a = pattern_file(10);
  filp* b = pattern_file(10);
  get_file(a);
  fput(a);
  EXPECT_EQ(file_count(a), 1);
  EXPECT_FALSE(timer_pending(&delayed_fput_work.timer)) << "not the last reference";
  unsigned long queued_at = jiffies;
  fput(a);
  EXPECT_EQ(op_log().releases, 0);
  ASSERT_TRUE(timer_pending(&delayed_fput_work.timer));
  EXPECT_EQ(delayed_fput_work.timer.expires, queued_at + 1);
  jiffies = jiffies + 5;
  fput(b);  // the list was not empty: queued already, not again
  EXPECT_EQ(delayed_fput_work.timer.expires, queued_at + 1);
  EXPECT_EQ(krevo_test::run_pending_work(), 0u) << "on the timer, not yet on the queue";
  EXPECT_EQ(op_log().releases, 0);
  // The timer fires: the work releases both.
  ASSERT_TRUE(del_timer(&delayed_fput_work.timer));
  delayed_work_timer_fn(reinterpret_cast<unsigned long>(&delayed_fput_work));
  EXPECT_EQ(krevo_test::run_pending_work(), 1u);
  EXPECT_EQ(op_log().releases, 2);
  // Empty again: the next release queues the work anew.
  fput(pattern_file(1));
  EXPECT_TRUE(timer_pending(&delayed_fput_work.timer));
  flush_delayed_fput();
  EXPECT_EQ(op_log().releases, 3);
  ASSERT_TRUE(cancel_delayed_work_sync(&delayed_fput_work));
}

// The release keeps the path alive until the record is gone: the entry and the mount
// are dropped after the record went to its grace-period free.
KERNEL_TEST_ON(FsBoard, FileRelease, DropsEntryAndMountLast) {
  krevo_test::TestFs& fs = fs_test::fs();
  dentry* d = krevo_test::add_entry(fs, fs.root(), "held", S_IFREG | 0600);
  int mounts = mnt_get_count(fs.mnt);
  filp* f = krevo_test::open_entry(fs, d, FM_READ, &empty_fops);
  EXPECT_EQ(d_count(d), 2);
  EXPECT_EQ(mnt_get_count(fs.mnt), mounts + 1);
  fput(f);
  flush_delayed_fput();
  EXPECT_EQ(d_count(d), 1);
  EXPECT_EQ(mnt_get_count(fs.mnt), mounts);
  rcu_barrier();
  dput(d);
  (void)cancel_delayed_work_sync(&delayed_fput_work);
}

// A user task's last close releases the file on its way back to user mode: after the
// close returned (the frame's v0 already holds its result), before the next call.
TEST(FileRelease, OnReturnToUserMode) {
  FsBoard board(UserTask::board());
  krevo_test::KernelEnv& env = board.env();
  env.run([&env] {
    UserTask user(env);
    user.install();
    cputest::ElfImage img = user.load(std::string(KREVO_FS_PROGS) + "/u_close.elf");
    task_struct* me = current;
    void* own_stack = me->stack;
    me->stack = user.ti();
    me->flags &= ~PF_KTHREAD;
    int fd = install(pattern_file(10));
    int other = install(pattern_file(10));
    ASSERT_GE(fd, 0);
    ASSERT_GE(other, 0);
    user.user_word(img.sym("fd")) = static_cast<std::uint32_t>(fd);
    user.user_word(img.sym("other")) = static_cast<std::uint32_t>(other);
    pt_regs r{};
    krevo_test::UserExit e = user.run(img.sym("__start"), r);
    me->flags |= PF_KTHREAD;
    me->stack = own_stack;
    ASSERT_TRUE(e.ended);
    EXPECT_EQ(e.code, kBreak);
    EXPECT_EQ(user.user_word(img.sym("close_ret")), 0u);
    EXPECT_EQ(user.user_word(img.sym("read_ret")), 1u);
    EXPECT_EQ(op_log().flushes, 1) << "the close flushed";
    EXPECT_EQ(op_log().releases, 1) << "released before the program went on";
    EXPECT_EQ(op_log().release_v0, 0u) << "released after the close returned (v0 was 4006 inside it)";
    EXPECT_EQ(op_log().reads, 1);
    EXPECT_EQ(fcheck_files(current->files, static_cast<unsigned>(fd)), nullptr);
  });
}

// Capacities: 32 slots in the table's own record, then 256 x 2^k, bounded by nr_open
// (rounded up to a whole word).
KERNEL_TEST_ON(FsBoard, DescriptorTable, Capacities) {
  int src = install(pattern_file(1));
  ASSERT_EQ(src, 0);
  EXPECT_EQ(table(), &current->files->embedded_table);
  struct Case {
    unsigned fd, capacity;
  } cases[] = {{31, 32}, {32, 256}, {255, 256}, {256, 512}, {5000, 8192}, {65535, 65536}, {65536, 131072}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fd);
    ASSERT_EQ(sys_dup2(0, c.fd), static_cast<long>(c.fd));
    EXPECT_EQ(table()->capacity, c.capacity);
    EXPECT_EQ(fcheck_files(current->files, c.fd), fcheck_files(current->files, 0)) << "kept across growth";
  }
  // A lower nr_open bounds the next table: 599 would take 1024 slots, 608 are made.
  files_struct* f2 = nullptr;
  int err = 0;
  unsigned saved = sysctl_nr_open;
  sysctl_nr_open = 600;
  files_struct* mine = current->files;
  f2 = dup_fd(&init_files, &err);
  ASSERT_NE(f2, nullptr);
  current->files = f2;
  ASSERT_EQ(install(pattern_file(1)), 0);
  EXPECT_EQ(sys_dup2(0, 599), 599);
  EXPECT_EQ(table()->capacity, 608u);
  EXPECT_EQ(sys_dup2(0, 600), 600) << "inside the table made";
  EXPECT_EQ(sys_dup2(0, 608), -EBADF) << "growth past nr_open";
  sysctl_nr_open = saved;
  current->files = mine;
  put_files_struct(f2);
  EXPECT_EQ(op_log().releases, 0) << "the first table still holds its file";
  rcu_barrier();
}

// Allocation: the lowest free descriptor, past the hint and the full words.
KERNEL_TEST_ON(FsBoard, DescriptorTable, LowestFreeAndHint) {
  filp* f = pattern_file(1);
  for (unsigned i = 0; i < 70; i++) ASSERT_EQ(install(get_file(f)), static_cast<int>(i));
  EXPECT_EQ(current->files->next_free_hint, 70u);
  EXPECT_EQ(table()->full_words_bits[0], 3ul) << "words 0 and 1 are full";
  EXPECT_EQ(sys_close(40), 0);
  EXPECT_EQ(table()->full_words_bits[0], 1ul) << "word 1 has a free slot again";
  EXPECT_EQ(current->files->next_free_hint, 40u);
  EXPECT_EQ(sys_close(7), 0);
  EXPECT_EQ(install(get_file(f)), 7);
  EXPECT_EQ(install(get_file(f)), 40);
  EXPECT_EQ(install(get_file(f)), 70);
  EXPECT_EQ(__alloc_fd(current->files, 100, 101, 0), 100);
  EXPECT_EQ(__alloc_fd(current->files, 100, 101, 0), -EMFILE) << "nothing free below the end";
  put_unused_fd(100);
  fput(f);
}

// Descriptor numbers are unsigned words: values with the top bit set are out of range,
// never negative indexes.
KERNEL_TEST_ON(FsBoard, DescriptorTable, NumbersAreUnsigned) {
  ASSERT_EQ(install(pattern_file(1)), 0);
  char buf[4];
  for (unsigned bad : {0x80000000u, 0xFFFFFFFFu, static_cast<unsigned>(fs_test::kNoFile)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(sys_dup2(0, bad), -EBADF);
    EXPECT_EQ(sys_dup3(0, bad, 0), -EBADF);
    EXPECT_EQ(sys_dup3(bad, 3, 0), -EBADF);
    EXPECT_EQ(sys_dup2(bad, bad), -EBADF);
    EXPECT_EQ(sys_dup(bad), -EBADF);
    EXPECT_EQ(sys_close(bad), -EBADF);
    EXPECT_EQ(sys_read(bad, buf, 1), -EBADF);
    EXPECT_EQ(sys_lseek(bad, 0, SEEK_SET), -EBADF);
    EXPECT_EQ(fget(bad), nullptr);
    EXPECT_FALSE(__fdget(bad));
  }
  EXPECT_EQ(table()->capacity, 32u) << "no growth attempted";
  EXPECT_EQ(sys_dup3(0, 0, 0), -EINVAL);
  EXPECT_EQ(sys_dup2(0, 0), 0);
  EXPECT_EQ(sys_dup3(0, 1, 1), -EINVAL) << "flags other than O_CLOEXEC";
  // The soft limit bounds both: ten descriptors, then -EMFILE; dup2 to 10 is -EBADF.
  current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 10;
  for (int fd = 1; fd < 10; fd++) EXPECT_EQ(sys_dup(0), fd);
  EXPECT_EQ(sys_dup(0), -EMFILE);
  EXPECT_EQ(sys_dup2(0, 10), -EBADF);
  EXPECT_EQ(sys_dup2(0, 9), 9);
  current->signal->rlim[RLIMIT_NOFILE].rlim_cur = fs_test::kNoFile;
}

// dup2 and dup3 onto live, free and reserved slots; close-on-exec.
KERNEL_TEST_ON(FsBoard, DescriptorTable, DupAndCloseOnExec) {
  filp* a = pattern_file(1);
  filp* b = pattern_file(1);
  ASSERT_EQ(install(a), 0);
  ASSERT_EQ(install(b), 1);
  int reserved = get_unused_fd_flags(0);
  ASSERT_EQ(reserved, 2);
  EXPECT_EQ(sys_dup2(0, 2), -EBUSY) << "an open in progress holds the slot";
  EXPECT_EQ(sys_dup3(0, 5, O_CLOEXEC), 5);
  EXPECT_TRUE(get_close_on_exec(5));
  EXPECT_EQ(sys_dup2(0, 1), 1) << "replaces b";
  flush_delayed_fput();
  EXPECT_EQ(op_log().releases, 1);
  EXPECT_EQ(file_count(a), 3);
  EXPECT_EQ(sys_dup(0), 3);
  EXPECT_FALSE(get_close_on_exec(3));
  do_close_on_exec(current->files);
  EXPECT_EQ(fcheck_files(current->files, 5), nullptr);
  EXPECT_EQ(fcheck_files(current->files, 3), a);
  EXPECT_EQ(file_count(a), 3);
  put_unused_fd(2);
}

// A copy for a new task leaves out reserved slots and references every file.
KERNEL_TEST_ON(FsBoard, DescriptorTable, CopyLeavesOutReserved) {
  filp* f = pattern_file(1);
  ASSERT_EQ(install(f), 0);
  ASSERT_EQ(get_unused_fd_flags(0), 1);
  ASSERT_EQ(sys_dup2(0, 300), 300);
  int err = 0;
  files_struct* copy = dup_fd(current->files, &err);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->table->capacity, 512u);
  EXPECT_EQ(copy->table->slots[0], f);
  EXPECT_EQ(copy->table->slots[300], f);
  EXPECT_FALSE(test_bit(1, copy->table->open_bits)) << "the reserved slot is free in the copy";
  EXPECT_EQ(file_count(f), 4);
  put_files_struct(copy);
  EXPECT_EQ(file_count(f), 2);
  put_unused_fd(1);
  rcu_barrier();
}

// Light lookups take no reference while the table has one user; the position lock is
// taken only for a file that is shared.
KERNEL_TEST_ON(FsBoard, DescriptorTable, LightLookups) {
  filp* f = pattern_file(1, FM_READ | FM_ATOMIC_POS);
  ASSERT_EQ(install(f), 0);
  fd_ref r = __fdget(0);
  EXPECT_EQ(r.file(), f);
  EXPECT_EQ(r.flags(), 0ul);
  EXPECT_EQ(file_count(f), 1);
  fd_ref_put(r);
  r = __fdget_pos(0);
  EXPECT_EQ(r.flags(), 0ul) << "not shared: no position lock";
  fd_ref_put(r);
  get_file(f);
  r = __fdget_pos(0);
  EXPECT_EQ(r.flags(), FDREF_POS_UNLOCK);
  EXPECT_TRUE(mutex_is_locked(&f->f_pos_lock));
  fd_ref_put(r);
  EXPECT_FALSE(mutex_is_locked(&f->f_pos_lock));
  fput(f);
  atomic_inc(&current->files->users);  // a second user of the table
  r = __fdget(0);
  EXPECT_EQ(r.flags(), FDREF_PUT);
  EXPECT_EQ(file_count(f), 2);
  fd_ref_put(r);
  EXPECT_EQ(file_count(f), 1);
  atomic_dec(&current->files->users);
  // Path-only files: only the raw lookups find them.
  filp* p = pattern_file(1, FM_PATH);
  ASSERT_EQ(install(p), 1);
  EXPECT_EQ(fget(1), nullptr);
  EXPECT_FALSE(__fdget(1));
  filp* raw = fget_raw(1);
  EXPECT_EQ(raw, p);
  fput(raw);
  EXPECT_EQ(__fdget_raw(1).file(), p);
}

// CPU 0 closes and reinstalls one descriptor while CPU 1 reads through it: every read
// sees a whole file or none (-EBADF), and every file is released once.
constexpr int kRounds = 3000;

TEST(DescriptorRaces, CloseAgainstRead) {
  FsBoard board;
  static volatile int stop;
  static volatile int reads_ok, reads_bad, wrong_bytes;
  stop = 0;
  reads_ok = reads_bad = wrong_bytes = 0;
  board.env().run_on(1, [] { fs_test::share_files_with_cpu0(); });
  board.env().run_both(
      [] {
        for (int i = 0; i < kRounds; i++) {
          EXPECT_EQ(install(pattern_file(100)), 0);
          EXPECT_EQ(sys_close(0), 0);
        }
        while (reads_ok + reads_bad == 0) cpu_relax();  // however late the reader started
        stop = 1;
      },
      [] {
        unsigned char buf[8];
        while (!stop) {
          long n = sys_pread64(0, reinterpret_cast<char*>(buf), sizeof buf, 0, 3, 0);
          if (n == sizeof buf) {
            reads_ok = reads_ok + 1;
            for (unsigned i = 0; i < sizeof buf; i++)
              if (buf[i] != fs_test::pattern_byte(3 + i)) wrong_bytes = wrong_bytes + 1;
          } else if (n == -EBADF) {
            reads_bad = reads_bad + 1;
          } else {
            wrong_bytes = wrong_bytes + 1000;
          }
        }
      });
  board.env().run([] {
    flush_delayed_fput();
    EXPECT_EQ(op_log().releases, kRounds);
    EXPECT_EQ(op_log().flushes, kRounds);
    (void)cancel_delayed_work_sync(&delayed_fput_work);
    rcu_barrier();
  });
  EXPECT_EQ(wrong_bytes, 0);
  EXPECT_GT(reads_ok + reads_bad, 0);
}

// CPU 1 takes references through __fget while CPU 0 closes and replaces: a reference is
// taken only on a live file, never on one whose count reached zero (which would release
// it twice), and the last reference releases it wherever it is dropped.
TEST(DescriptorRaces, CloseAgainstFget) {
  FsBoard board;
  static volatile int stop;
  static volatile int got;
  stop = 0;
  got = 0;
  board.env().run_on(1, [] { fs_test::share_files_with_cpu0(); });
  board.env().run_both(
      [] {
        for (int i = 0; i < kRounds; i++) {
          EXPECT_EQ(install(pattern_file(1)), 0);
          EXPECT_EQ(sys_dup2(0, 1), 1);  // replaces the last round's file in slot 1
          EXPECT_EQ(sys_close(0), 0);
        }
        // However late the other processor started, it finds the last file in slot 1.
        while (!got) cpu_relax();
        EXPECT_EQ(sys_close(1), 0);
        stop = 1;
      },
      [] {
        while (!stop) {
          for (unsigned fd = 0; fd < 2; fd++) {
            filp* f = fget(fd);
            if (!f) continue;
            got = got + 1;
            fput(f);
          }
        }
      });
  board.env().run([] {
    flush_delayed_fput();
    EXPECT_EQ(op_log().releases, kRounds);
    (void)cancel_delayed_work_sync(&delayed_fput_work);
    rcu_barrier();
  });
  EXPECT_GT(got, 0);
}

}  // namespace

namespace {

// The /proc/sys/fs entries' text, read through their handlers.
std::vector<unsigned long> sysctl_numbers(const char* name) {
  ctl_table* t = fs_sysctl_table;
  while (t->procname && std::strcmp(t->procname, name) != 0) t++;
  EXPECT_NE(t->procname, nullptr) << name;
  std::vector<unsigned long> v;
  if (!t->procname) return v;
  char* buf = static_cast<char*>(kzalloc(256, GFP_KERNEL));
  size_t len = 255;
  loff_t pos = 0;
  EXPECT_EQ(t->proc_handler(t, 0, buf, &len, &pos), 0);
  std::string text(buf, len);
  kfree(buf);
  size_t at = 0;
  while (at < text.size()) {
    size_t end;
    v.push_back(std::stoul(text.substr(at), &end));
    at += end;
    while (at < text.size() && (text[at] == '\t' || text[at] == '\n')) at++;
  }
  return v;
}

// "file-nr" counts open files against "file-max"; "dentry-state" and "inode-nr" count
// the caches' records and the unused ones.
KERNEL_TEST_ON(FsBoard, FsSysctl, Counts) {
  std::vector<unsigned long> files = sysctl_numbers("file-nr");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[1], 0ul);
  EXPECT_GE(files[2], 8192ul);
  EXPECT_EQ(sysctl_numbers("file-max"), std::vector<unsigned long>{files[2]});
  // The count is the approximate one (each processor folds its part in batches).
  filp* many[200];
  for (filp*& m : many) m = pattern_file(1);
  unsigned long now = sysctl_numbers("file-nr")[0];
  EXPECT_GE(now + 2 * static_cast<unsigned long>(percpu_counter_batch), files[0] + 200);
  EXPECT_LE(now, files[0] + 200);
  for (filp* m : many) fput(m);
  std::vector<unsigned long> dentries = sysctl_numbers("dentry-state");
  ASSERT_EQ(dentries.size(), 6u);
  EXPECT_EQ(dentries[2], 45ul) << "the age limit";
  krevo_test::TestFs& fs = fs_test::fs();
  dentry* d = krevo_test::add_entry(fs, fs.root(), "counted", S_IFREG | 0644);
  dput(d);
  std::vector<unsigned long> after = sysctl_numbers("dentry-state");
  EXPECT_EQ(after[0], dentries[0] + 1);
  EXPECT_EQ(after[1], dentries[1] + 1) << "unused, cached";
  std::vector<unsigned long> inodes = sysctl_numbers("inode-nr");
  ASSERT_EQ(inodes.size(), 2u);
  EXPECT_GE(inodes[0], 3ul);
  EXPECT_EQ(sysctl_numbers("nr_open"), std::vector<unsigned long>{1048576});
}

}  // namespace
