// kernfs open files through the system calls: direct reads of at most a page per call,
// writes cut to a page or refused above the atomic length, NUL-terminated buffers,
// preallocation, the sequential-file path, the open permission check, mappings,
// polling and coalesced change notification.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "kernfs_board.h"
#include "pending_work.h"
#include <krevo/errno.h>
#include <krevo/fdtable.h>
#include <krevo/fs.h>
#include <krevo/fsnotify.h>
#include <krevo/kernfs.h>
#include <krevo/mm_fault.h>
#include <krevo/sched.h>
#include <krevo/seq_file.h>
#include <krevo/slab.h>
#include <krevo/syscalls.h>

namespace {

using namespace krevo;
using kernfs_test::KernfsBoard;
using kernfs_test::open_path;
using kernfs_test::poll_now;
using kernfs_test::read_once;
using kernfs_test::write_text;

// What the owner's operations saw.
struct Calls {
  int reads = 0, writes = 0, shows = 0;
  size_t last_len = 0;
  loff_t last_off = -1;
  bool nul_terminated = false;
  std::string last_written;
  krevo::ssize_t write_result = 0;  // 0: the length
};
Calls g_calls;

krevo::ssize_t ten_bytes_read(kernfs_open_file*, char* buf, size_t len, loff_t off) {
  g_calls.reads++;
  g_calls.last_len = len;
  g_calls.last_off = off;
  static const char text[] = "0123456789";
  if (off >= 10) return 0;
  size_t n = std::min(len, static_cast<size_t>(10 - off));
  std::memcpy(buf, text + off, n);
  return static_cast<krevo::ssize_t>(n);
}

krevo::ssize_t recording_write(kernfs_open_file*, char* buf, size_t len, loff_t off) {
  g_calls.writes++;
  g_calls.last_len = len;
  g_calls.last_off = off;
  g_calls.nul_terminated = buf[len] == '\0';
  g_calls.last_written.assign(buf, len);
  return g_calls.write_result ? g_calls.write_result : static_cast<krevo::ssize_t>(len);
}

int event_show(seq_file* sf, void*) {
  g_calls.shows++;
  seq_printf(sf, "shown %d\n", g_calls.shows);
  return 0;
}

const kernfs_ops direct_ops = {.read = ten_bytes_read, .write = recording_write};
const kernfs_ops atomic_ops = {.atomic_write_len = 4096, .write = recording_write};
const kernfs_ops prealloc_ops = {.read = ten_bytes_read, .prealloc = true, .write = recording_write};
const kernfs_ops small_prealloc_ops = {
    .read = ten_bytes_read, .atomic_write_len = 8, .prealloc = true, .write = recording_write};
const kernfs_ops prealloc_seq_ops = {.seq_show = event_show, .prealloc = true};
const kernfs_ops seq_ops = {.seq_show = event_show};
const kernfs_ops no_ops = {};

// The board with a hierarchy mounted on /k.
kernfs_root* g_root;
struct FileBoard : KernfsBoard {
  FileBoard() {
    env().run([] {
      g_calls = {};
      g_root = kernfs_test::mount_hierarchy("/k");
    });
  }
};

kernfs_node* file(kernfs_node* parent, const char* name, const kernfs_ops* ops, umode_t mode = 0644) {
  kernfs_node* kn = kernfs_create_file(parent, name, mode, 4096, ops, nullptr);
  EXPECT_FALSE(IS_ERR(kn)) << name;
  return kn;
}

KERNEL_TEST_ON(FileBoard, KernfsFile, DirectReadsReachReadOncePerCall) {
  file(g_root->kn, "ten", &direct_ops);
  int fd = open_path("/k/ten", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_once(fd, 100), "0123456789");
  EXPECT_EQ(read_once(fd, 100), "") << "the end: read returned 0";
  EXPECT_EQ(g_calls.reads, 2);
  EXPECT_EQ(g_calls.last_off, 10);
  ASSERT_EQ(sys_lseek(static_cast<unsigned>(fd), 0, SEEK_SET), 0);
  EXPECT_EQ(read_once(fd, 100000), "0123456789");
  EXPECT_EQ(g_calls.last_len, 4096u) << "at most a page per call";
  kernfs_test::close_fd(fd);
}

KERNEL_TEST_ON(FileBoard, KernfsFile, WritesAreCutOrRefusedAndNulTerminated) {
  file(g_root->kn, "plain", &direct_ops);
  file(g_root->kn, "atomic", &atomic_ops);
  file(g_root->kn, "prealloc", &prealloc_ops);
  std::string big(5000, 'w');
  int plain = open_path("/k/plain", O_RDWR);
  int atomic = open_path("/k/atomic", O_WRONLY);
  int pre = open_path("/k/prealloc", O_RDWR);
  ASSERT_GE(plain, 0);
  ASSERT_GE(atomic, 0);
  ASSERT_GE(pre, 0);

  EXPECT_EQ(write_text(plain, big.c_str(), big.size()), 4096) << "the rest is left for the next call";
  EXPECT_EQ(g_calls.last_len, 4096u);
  EXPECT_TRUE(g_calls.nul_terminated);
  EXPECT_EQ(sys_lseek(static_cast<unsigned>(plain), 0, SEEK_CUR), 4096);
  g_calls.write_result = -EIO;
  EXPECT_EQ(write_text(plain, "x"), -EIO);
  EXPECT_EQ(sys_lseek(static_cast<unsigned>(plain), 0, SEEK_CUR), 4096) << "an error does not move the position";
  g_calls.write_result = 0;

  int writes = g_calls.writes;
  EXPECT_EQ(write_text(atomic, big.c_str(), big.size()), -E2BIG);
  EXPECT_EQ(g_calls.writes, writes) << "nothing is written";
  EXPECT_EQ(write_text(atomic, big.c_str(), 4096), 4096);

  // The preallocated buffer still ends the bytes with a NUL, also after a longer write.
  EXPECT_EQ(write_text(pre, big.c_str(), 300), 300);
  EXPECT_EQ(write_text(pre, "abc"), 3);
  EXPECT_TRUE(g_calls.nul_terminated);
  EXPECT_EQ(g_calls.last_written, "abc");
  EXPECT_EQ(g_calls.last_off, 300) << "positioned at the file position";
  ASSERT_EQ(sys_lseek(static_cast<unsigned>(pre), 0, SEEK_SET), 0);
  EXPECT_EQ(read_once(pre, 4), "0123");
  for (int fd : {plain, atomic, pre}) kernfs_test::close_fd(fd);
}

// A preallocated buffer smaller than a page bounds the read handed to the owner.
KERNEL_TEST_ON(FileBoard, KernfsFile, ReadsFitTheSmallPreallocatedBuffer) {
  file(g_root->kn, "small", &small_prealloc_ops);
  int fd = open_path("/k/small", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_once(fd, 4096), "01234567");
  EXPECT_EQ(g_calls.last_len, 8u);
  EXPECT_EQ(write_text(fd, "123456789"), -E2BIG);
  kernfs_test::close_fd(fd);
}

KERNEL_TEST_ON(FileBoard, KernfsFile, SequentialFilesShowFromPositionZero) {
  file(g_root->kn, "seq", &seq_ops);
  file(g_root->kn, "bad", &prealloc_seq_ops);
  file(g_root->kn, "none", &no_ops);
  int fd = open_path("/k/seq", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_once(fd, 100), "shown 1\n");
  EXPECT_EQ(read_once(fd, 100), "");
  ASSERT_EQ(sys_lseek(static_cast<unsigned>(fd), 0, SEEK_SET), 0);
  EXPECT_EQ(read_once(fd, 100), "shown 2\n") << "every read from 0 shows again";
  kernfs_test::close_fd(fd);
  EXPECT_EQ(open_path("/k/bad", O_RDONLY), -EINVAL) << "preallocation with a sequential show";
  int none = open_path("/k/none", O_RDWR);
  ASSERT_GE(none, 0);
  long err;
  (void)read_once(none, 10, &err);
  EXPECT_EQ(err, -EINVAL);
  EXPECT_EQ(write_text(none, "x"), -EINVAL);
  kernfs_test::close_fd(none);
}

// Only a hierarchy that asks for it refuses opens against the mode and operations;
// elsewhere the mode bits alone decide (and the administrator passes them).
KERNEL_TEST_ON(FileBoard, KernfsFile, ExtraOpenPermissionCheck) {
  kernfs_root* strict = kernfs_test::mount_hierarchy("/s", ROOT_EXTRA_OPEN_PERM_CHECK);
  for (kernfs_root* r : {g_root, strict}) {
    file(r->kn, "ro", &direct_ops, 0444);
    file(r->kn, "showonly", &seq_ops, 0644);
    file(r->kn, "writeonly", &atomic_ops, 0200);
  }
  struct Row {
    const char* path;
    unsigned flags;
    bool refused;
  } rows[] = {
      {"/k/ro", O_WRONLY, false},       {"/s/ro", O_WRONLY, true},       {"/s/ro", O_RDONLY, false},
      {"/k/showonly", O_WRONLY, false}, {"/s/showonly", O_WRONLY, true}, {"/s/writeonly", O_RDONLY, true},
      {"/s/writeonly", O_WRONLY, false},
  };
  for (const Row& r : rows) {
    int fd = open_path(r.path, r.flags);
    if (r.refused) {
      EXPECT_EQ(fd, -EACCES) << r.path;
    } else {
      EXPECT_GE(fd, 0) << r.path;
      if (fd >= 0) kernfs_test::close_fd(fd);
    }
  }
}

// Two notifications before the worker runs: one delivery (one pair of modify events),
// and poll reports the change until the file is read again.
KERNEL_TEST_ON(FileBoard, KernfsFile, NotificationsCoalesceAndPollSeesThemOnce) {
  kernfs_node* kn = file(g_root->kn, "state", &seq_ops);
  int fd = open_path("/k/state", O_RDONLY);
  ASSERT_GE(fd, 0);
  (void)read_once(fd, 100);
  EXPECT_EQ(poll_now(fd), 0x45u);
  unsigned long modify = interim_fsnotify.modify;
  kernfs_notify(kn);
  kernfs_notify(kn);
  EXPECT_EQ(krevo_test::run_pending_work(), 1u);
  EXPECT_EQ(interim_fsnotify.modify, modify + 2) << "the parent's child event and the file's own";
  EXPECT_EQ(interim_fsnotify.last_mask, FS_MODIFY);
  EXPECT_EQ(poll_now(fd), 0x4fu);
  EXPECT_EQ(poll_now(fd), 0x4fu) << "until read";
  ASSERT_EQ(sys_lseek(static_cast<unsigned>(fd), 0, SEEK_SET), 0);
  (void)read_once(fd, 100);
  EXPECT_EQ(poll_now(fd), 0x45u);
  kernfs_notify(g_root->kn);  // not a file: a warning, nothing queued
  EXPECT_EQ(krevo_test::run_pending_work(), 0u);
  kernfs_remove(kn);
  EXPECT_EQ(poll_now(fd), 0x4fu) << "a removed file";
  long err = 0;
  ASSERT_EQ(sys_lseek(static_cast<unsigned>(fd), 0, SEEK_SET), 0);
  (void)read_once(fd, 100, &err);
  EXPECT_EQ(err, -ENODEV);
  kernfs_test::close_fd(fd);
}

// Mappings: the owner's area operations are wrapped once, refused when they differ on a
// second mapping or have a close, and give a bus error once the node is gone.
struct MapState {
  const vm_operations_struct* install = nullptr;
  int faults = 0;
};
MapState g_map;

int owner_fault(vm_area_struct*, vm_fault*) {
  g_map.faults++;
  return 0;
}
void owner_close(vm_area_struct*) {}
const vm_operations_struct owner_vm_a = {.fault = owner_fault};
const vm_operations_struct owner_vm_b = {.fault = owner_fault};
const vm_operations_struct owner_vm_closing = {.close = owner_close};

int owner_mmap(kernfs_open_file*, vm_area_struct* vma) {
  vma->ops = g_map.install;
  return 0;
}
const kernfs_ops mmap_ops = {.mmap = owner_mmap};

KERNEL_TEST_ON(FileBoard, KernfsFile, MappingsWrapTheOwnersOperations) {
  g_map = {};
  kernfs_node* kn = file(g_root->kn, "map", &mmap_ops, 0600);
  file(g_root->kn, "plain", &direct_ops);
  int fd = open_path("/k/map", O_RDWR);
  int fd2 = open_path("/k/map", O_RDWR);
  int plain = open_path("/k/plain", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_GE(fd2, 0);
  filp* f = fget(static_cast<unsigned>(fd));
  filp* f2 = fget(static_cast<unsigned>(fd2));
  filp* fp = fget(static_cast<unsigned>(plain));
  auto* vma = static_cast<vm_area_struct*>(kzalloc(3 * sizeof(vm_area_struct), GFP_KERNEL));
  vma[0].file = vma[1].file = f;
  vma[2].file = f2;
  EXPECT_EQ(fp->fops->mmap(fp, &vma[0]), -ENODEV) << "no mmap operation";
  g_map.install = &owner_vm_a;
  ASSERT_EQ(f->fops->mmap(f, &vma[0]), 0);
  EXPECT_NE(vma[0].ops, &owner_vm_a);
  EXPECT_EQ(vma[0].ops->fault(&vma[0], nullptr), 0);
  EXPECT_EQ(g_map.faults, 1);
  g_map.install = &owner_vm_b;
  EXPECT_EQ(f->fops->mmap(f, &vma[1]), -EINVAL) << "other operations on the same open file";
  g_map.install = &owner_vm_closing;
  EXPECT_EQ(f2->fops->mmap(f2, &vma[2]), -EINVAL) << "operations with a close";
  kernfs_remove(kn);
  EXPECT_EQ(vma[0].ops->fault(&vma[0], nullptr), FR_SIGBUS);
  EXPECT_EQ(vma[0].ops->access(&vma[0], 0, nullptr, 0, 0), -EINVAL);
  EXPECT_EQ(f->fops->mmap(f, &vma[1]), -ENODEV);
  kfree(vma);
  for (filp* x : {f, f2, fp}) fput(x);
  for (int x : {fd, fd2, plain}) kernfs_test::close_fd(x);
}

}  // namespace
