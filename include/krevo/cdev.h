// Character devices: reserved ranges of device numbers and the records that serve them.
#pragma once
#include <krevo/kref.h>
#include <krevo/list.h>
#include <krevo/types.h>

namespace krevo {

struct file_operations;
struct module;
struct seq_file;

// A character device. Its count stands in for the kernel object of the driver model: the
// last reference releases the record (and frees it when cdev_alloc made it).
struct cdev {
  kref kobj;
  bool allocated;  // made by cdev_alloc
  module* owner;
  const file_operations* ops;
  list_head list;  // the inodes bound to it (through inode::i_devices)
  dev_t dev;
  unsigned count;
};

// Buckets of the region registry (by major modulo their count) and of /proc/devices.
constexpr unsigned CHRDEV_MAJOR_HASH_SIZE = 255;
// The dynamic majors, given from the top down; below the bottom a warning is logged.
constexpr unsigned CHRDEV_MAJOR_DYN_END = 234;

cdev* cdev_alloc();
void cdev_init(cdev* c, const file_operations* fops);
// Makes the record reachable for count numbers from dev: 0 or -ENOMEM.
[[nodiscard]] int cdev_add(cdev* c, dev_t dev, unsigned count);
// Unreachable again, and the creator's reference dropped; open files keep it.
void cdev_del(cdev* c);
// Drops a reference (an open file's) and the owner module's.
void cdev_put(cdev* c);
// The record serving the number, or null; no reference is kept (for checks).
cdev* cdev_lookup(dev_t dev);

// Ranges of numbers: 0, -EBUSY when the range overlaps a reserved one, -ENOMEM.
[[nodiscard]] int register_chrdev_region(dev_t from, unsigned count, const char* name);
// A range on a free major chosen from the top down (254 first).
[[nodiscard]] int alloc_chrdev_region(dev_t* dev, unsigned baseminor, unsigned count, const char* name);
void unregister_chrdev_region(dev_t from, unsigned count);
// A region and a record for it in one: 0 for a fixed major, the major chosen for 0, or an
// error.
[[nodiscard]] int __register_chrdev(unsigned major, unsigned baseminor, unsigned count, const char* name,
                                    const file_operations* fops);
void __unregister_chrdev(unsigned major, unsigned baseminor, unsigned count, const char* name);

// The /proc/devices lines of one bucket.
void chrdev_show(seq_file* f, loff_t offset);
// Makes the device-number map (start-up).
void chrdev_init();

}  // namespace krevo
