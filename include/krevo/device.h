// The driver model's device record (interim: the name, the bound driver and the
// device-resource list that managed allocations hang on).
#pragma once
#include <krevo/gfp.h>
#include <krevo/list.h>
#include <krevo/printk.h>
#include <krevo/spinlock.h>
#include <krevo/types.h>

namespace krevo {

struct device_driver {
  const char* name;
};

struct devres_node;
struct dma_map_ops;
struct device_attribute;

// The files a device shows (interim: at most this many, with no file system behind them).
constexpr unsigned DEVICE_MAX_FILES = 32;

struct device {
  const char* init_name;
  device_driver* driver;
  spinlock_t devres_lock;
  devres_node* devres_head;  // newest record first
  const dma_map_ops* dma_ops = nullptr;  // its own DMA operations, or the default ones
  list_head dma_pools{&dma_pools, &dma_pools};  // its DMA pools, newest first
  const device_attribute* files[DEVICE_MAX_FILES] = {};
  void* platform_data = nullptr;  // the board's description for the driver
  u64* dma_mask = nullptr;        // the addresses it can reach by streaming DMA
  u64 coherent_dma_mask = 0;      // ... and in coherent buffers
};

// A device's attribute file: its name, mode, read routine (which fills a 4096-byte
// buffer and returns the bytes written) and write routine (which takes count bytes and
// returns the bytes taken or an error), if it is writable.
struct device_attribute {
  const char* name;
  unsigned mode;
  ssize_t (*show)(device* dev, device_attribute* attr, char* buf);
  ssize_t (*store)(device* dev, device_attribute* attr, const char* buf, size_t count) = nullptr;
};
// Adds the file to the device: 0, -EEXIST when it has it already, or -ENOMEM when the
// device has no room for another; removal of a file it does not have does nothing.
[[nodiscard]] int device_create_file(device* dev, const device_attribute* attr);
void device_remove_file(device* dev, const device_attribute* attr);
// The device's file of that name, or null.
const device_attribute* device_find_file(device* dev, const char* name);

inline const char* dev_name(const device* dev) { return dev->init_name ? dev->init_name : ""; }
inline const char* dev_driver_string(const device* dev) {
  return dev->driver && dev->driver->name ? dev->driver->name : "";
}

// Messages prefixed with the driver and device name.
int dev_printk(const char* level, const device* dev, const char* fmt, ...) __printf(3, 4);
#define dev_err(dev, fmt, ...) ::krevo::dev_printk(KERN_ERR, (dev), fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) ::krevo::dev_printk(KERN_WARNING, (dev), fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) ::krevo::dev_printk(KERN_INFO, (dev), fmt, ##__VA_ARGS__)

// Device resources: records released in reverse order of addition when the device's
// resources are released (driver detach or failed probe).
using dr_release_t = void (*)(device* dev, void* res);
using dr_match_t = int (*)(device* dev, void* res, void* match_data);

void* devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid);
inline void* devres_alloc(dr_release_t release, size_t size, gfp_t gfp) {
  return devres_alloc_node(release, size, gfp, -1);
}
void devres_free(void* res);
void devres_add(device* dev, void* res);
// Removes the newest matching record (and frees it / runs its release first); 0 or -ENOENT.
[[nodiscard]] int devres_destroy(device* dev, dr_release_t release, dr_match_t match,
                                 void* match_data);
[[nodiscard]] int devres_release(device* dev, dr_release_t release, dr_match_t match,
                                 void* match_data);
// Releases every record of the device, newest first; returns how many.
int devres_release_all(device* dev);

// Probing: 0 when no probe is in progress; waits until all probing has finished.
int driver_probe_done();
void wait_for_device_probe();
// Mounts the device file system on the directory mntdir (relative to the caller's working
// directory): 0 or an error.
int devtmpfs_mount(const char* mntdir);

}  // namespace krevo
