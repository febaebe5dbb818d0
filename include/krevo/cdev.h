// Character devices: reserved ranges of device numbers and the records that serve them.
#pragma once
#include <krevo/list.h>
#include <krevo/types.h>

namespace krevo {

struct file_operations;
struct module;

struct cdev {
  module* owner;
  const file_operations* ops;
  dev_t dev;
  unsigned count;
  bool allocated;  // made by cdev_alloc: cdev_del frees it
  bool added;
};

cdev* cdev_alloc();
void cdev_init(cdev* c, const file_operations* fops);
// Makes the record reachable for count numbers from dev: 0, or -EBUSY when a number is
// served already, or -ENOMEM.
[[nodiscard]] int cdev_add(cdev* c, dev_t dev, unsigned count);
// Unreachable again; a record from cdev_alloc is freed.
void cdev_del(cdev* c);
// The record serving the number, or null.
cdev* cdev_lookup(dev_t dev);

// Ranges of numbers: 0, -EBUSY when the range overlaps a reserved one, -EINVAL, -ENOMEM.
[[nodiscard]] int register_chrdev_region(dev_t from, unsigned count, const char* name);
// A range on a free major chosen from the top down (254 to 234).
[[nodiscard]] int alloc_chrdev_region(dev_t* dev, unsigned baseminor, unsigned count, const char* name);
void unregister_chrdev_region(dev_t from, unsigned count);

}  // namespace krevo
