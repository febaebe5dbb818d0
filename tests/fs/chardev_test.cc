// Character devices: dynamic majors and the warning below the dynamic range, overlapping
// and major-crossing ranges, the /proc/devices lines, the device-number map's narrowest
// match, and opening device inodes (binding, module requests for unknown numbers).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krevo_test.h"
#include "host_errno_off.h"
#include "fs_board.h"
#include "log_capture.h"
#include "seq_text.h"
#include <krevo/cdev.h>
#include <krevo/errno.h>
#include <krevo/fs.h>
#include <krevo/kmod.h>
#include <krevo/kobj_map.h>
#include <krevo/mutex.h>
#include <krevo/seq_file.h>
#include <krevo/stat.h>

namespace {

using namespace krevo;
using fs_test::FsBoard;

// The /proc/devices lines of buckets 4 and 255 (the latter prints nothing).
int show_buckets(seq_file* f, void*) {
  chrdev_show(f, 4);
  chrdev_show(f, 255);
  return 0;
}
void* start_once(seq_file*, loff_t* pos) { return *pos == 0 ? pos : nullptr; }
void* next_none(seq_file*, void*, loff_t* pos) {
  ++*pos;
  return nullptr;
}
void stop_none(seq_file*, void*) {}
const seq_operations bucket_ops = {.start = start_once, .stop = stop_none, .next = next_none, .show = show_buckets};

KERNEL_TEST_ON(FsBoard, CharDev, DynamicMajorsFromTheTopAndTheWarningBelow) {
  LogCapture log;
  krevo::dev_t dev = 0;
  for (unsigned want = 254; want >= 234; --want) {
    ASSERT_EQ(alloc_chrdev_region(&dev, 3, 2, "dyn"), 0);
    EXPECT_EQ(dev, MKDEV(want, 3));
  }
  EXPECT_EQ(log.text().find("goes below"), std::string::npos);
  ASSERT_EQ(alloc_chrdev_region(&dev, 0, 1, "low"), 0);
  EXPECT_EQ(MAJOR(dev), 233u);
  EXPECT_NE(log.text().find("CHRDEV \"low\" major number 233 goes below the dynamic allocation range"),
            std::string::npos);
  // A bucket that holds any region is taken, even by another major of its remainder.
  ASSERT_EQ(register_chrdev_region(MKDEV(232 + 255, 0), 1, "alias"), 0);
  ASSERT_EQ(alloc_chrdev_region(&dev, 0, 1, "next"), 0);
  EXPECT_EQ(MAJOR(dev), 231u);
  // A fixed major gives 0, a dynamic one the major chosen.
  static const file_operations ops{};
  EXPECT_EQ(__register_chrdev(120, 0, 4, "fixed", &ops), 0);
  EXPECT_EQ(__register_chrdev(0, 0, 4, "chosen", &ops), 230);
  EXPECT_NE(cdev_lookup(MKDEV(230, 3)), nullptr);
  __unregister_chrdev(230, 0, 4, "chosen");
  EXPECT_EQ(cdev_lookup(MKDEV(230, 3)), nullptr);
  __unregister_chrdev(120, 0, 4, "fixed");
}

KERNEL_TEST_ON(FsBoard, CharDev, OverlapsPiecesAndProcLines) {
  EXPECT_EQ(register_chrdev_region(MKDEV(100, 0), 10, "a"), 0);
  EXPECT_EQ(register_chrdev_region(MKDEV(100, 5), 10, "b"), -EBUSY);
  EXPECT_EQ(register_chrdev_region(MKDEV(100, 10), 10, "c"), 0);
  EXPECT_EQ(register_chrdev_region(MKDEV(100, 19), 1, "d"), -EBUSY);
  // Across a major boundary: one piece per major; a failing piece undoes the earlier ones.
  ASSERT_EQ(register_chrdev_region(MKDEV(111, 0), 1, "taken"), 0);
  EXPECT_EQ(register_chrdev_region(MKDEV(110, 0xFFFFF), 2, "cross"), -EBUSY);
  EXPECT_EQ(register_chrdev_region(MKDEV(110, 0xFFFFF), 1, "again"), 0);
  unregister_chrdev_region(MKDEV(111, 0), 1);
  unregister_chrdev_region(MKDEV(110, 0xFFFFF), 1);
  EXPECT_EQ(register_chrdev_region(MKDEV(110, 0xFFFFF), 2, "cross"), 0);
  unregister_chrdev_region(MKDEV(110, 0xFFFFF), 2);
  EXPECT_EQ(register_chrdev_region(MKDEV(111, 0), 1, "free"), 0);

  // Majors 255 and up share the bucket of their remainder, after the smaller major.
  ASSERT_EQ(register_chrdev_region(MKDEV(259, 0), 1, "big"), 0);
  ASSERT_EQ(register_chrdev_region(MKDEV(4, 64), 4, "ttyS"), 0);
  EXPECT_EQ(krevo_test::read_seq_file(&bucket_ops), "  4 ttyS\n259 big\n");
}

// A map of its own: the narrowest covering range first, the later of two equal ones, and
// ranges over several majors.
int map_tag[4];
void* tag_probe(krevo::dev_t, int* index, void* data) {
  static_cast<int*>(data)[1] = *index;
  return data;
}
void* catch_all(krevo::dev_t, int* index, void*) {
  map_tag[3] = *index;
  return &map_tag[3];
}

KERNEL_TEST(CharDev, DeviceNumberMap) {
  DEFINE_MUTEX(lock);
  struct kobj_map* map = kobj_map_init(catch_all, &lock);
  ASSERT_NE(map, nullptr);
  int narrow[2] = {}, wide[2] = {}, later[2] = {}, multi[2] = {};
  ASSERT_EQ(kobj_map(map, MKDEV(4, 0), 256, nullptr, tag_probe, nullptr, wide), 0);
  ASSERT_EQ(kobj_map(map, MKDEV(4, 64), 4, nullptr, tag_probe, nullptr, narrow), 0);
  int index = -1;
  EXPECT_EQ(kobj_lookup(map, MKDEV(4, 65), &index), narrow);
  EXPECT_EQ(narrow[1], 1);
  EXPECT_EQ(kobj_lookup(map, MKDEV(4, 70), &index), wide);
  EXPECT_EQ(kobj_lookup(map, MKDEV(5, 70), &index), &map_tag[3]);
  EXPECT_EQ(map_tag[3], static_cast<int>(MKDEV(5, 70) - 1));
  ASSERT_EQ(kobj_map(map, MKDEV(4, 64), 4, nullptr, tag_probe, nullptr, later), 0);
  EXPECT_EQ(kobj_lookup(map, MKDEV(4, 65), &index), later);
  kobj_unmap(map, MKDEV(4, 64), 4);
  EXPECT_EQ(kobj_lookup(map, MKDEV(4, 65), &index), narrow);

  ASSERT_EQ(kobj_map(map, MKDEV(10, 5), MKDEV(12, 0) - MKDEV(10, 5) + 1, nullptr, tag_probe, nullptr, multi), 0);
  for (krevo::dev_t n : {MKDEV(10, 5), MKDEV(11, 0), MKDEV(12, 0)}) EXPECT_EQ(kobj_lookup(map, n, &index), multi);
  kobj_unmap(map, MKDEV(10, 5), MKDEV(12, 0) - MKDEV(10, 5) + 1);
  for (unsigned major : {10u, 11u, 12u}) EXPECT_EQ(kobj_lookup(map, MKDEV(major, 5), &index), &map_tag[3]);
}

// Module requests, answered with the loader's "not found" status.
std::vector<std::string> requests;
int request_answer;
int record_request(const char* name) {
  requests.emplace_back(name);
  return request_answer;
}

int opens;
int count_open(inode*, filp*) {
  ++opens;
  return 0;
}

KERNEL_TEST_ON(FsBoard, CharDev, OpenBindsTheInodeOrAsksForAModule) {
  const krevo_test::TestFs& fs = fs_test::fs();
  dentry* d = krevo_test::add_entry(fs, fs.root(), "node", S_IFCHR | 0600);
  inode* ino = d->d_inode;
  init_special_inode(ino, S_IFCHR | 0600, MKDEV(120, 3));
  filp* f = krevo_test::open_entry(fs, d, FM_READ, &def_chr_fops);

  // Nothing serves 120:3: the loader is asked by major and minor, then by major when it
  // answers with a positive status; a negative answer stops after the first.
  request_module_hook = record_request;
  request_answer = 1;
  EXPECT_EQ(def_chr_fops.open(ino, f), -ENXIO);
  EXPECT_EQ(requests, (std::vector<std::string>{"char-major-120-3", "char-major-120"}));
  requests.clear();
  request_answer = -ENOENT;
  EXPECT_EQ(def_chr_fops.open(ino, f), -ENXIO);
  EXPECT_EQ(requests, (std::vector<std::string>{"char-major-120-3"}));
  request_module_hook = nullptr;

  static const file_operations dev_ops = {.open = count_open};
  cdev* c = cdev_alloc();
  ASSERT_NE(c, nullptr);
  c->ops = &dev_ops;
  ASSERT_EQ(cdev_add(c, MKDEV(120, 0), 8), 0);
  EXPECT_EQ(def_chr_fops.open(ino, f), 0);
  EXPECT_EQ(f->fops, &dev_ops);
  EXPECT_EQ(ino->i_cdev, c);
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(kref_read(&c->kobj), 2u);  // the creator's and the open file's
  // Bound: a second open takes a reference without the map, even once the record is
  // unreachable.
  cdev_del(c);
  EXPECT_EQ(cdev_lookup(MKDEV(120, 3)), nullptr);
  EXPECT_EQ(def_chr_fops.open(ino, f), 0);
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(kref_read(&c->kobj), 2u);
  cdev_put(c);
  // The last close unbinds the inode and frees the record.
  cdev_put(c);
  EXPECT_EQ(ino->i_cdev, nullptr);
  EXPECT_TRUE(list_empty(&ino->i_devices));
  f->fops = nullptr;
  fput(f);
  dput(d);
}

}  // namespace
