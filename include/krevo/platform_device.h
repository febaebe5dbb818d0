// Platform devices: the chip's peripherals that the board describes to the driver model
// (interim: a registry of the devices added, with their copied resources and data; no
// bus matches drivers to them).
#pragma once
#include <krevo/device.h>
#include <krevo/ioport.h>
#include <krevo/types.h>

namespace krevo {

constexpr int PLATFORM_DEVID_NONE = -1;

struct platform_device {
  const char* name;
  int id;
  device dev;
  u32 num_resources;
  struct resource* resource;  // copied at platform_device_add_resources
  u64 dma_mask;        // dev.dma_mask points here when a mask is given
  bool registered;
  platform_device* next;  // in the registry, in order of addition
  char dev_name[32];      // "name.id", or the name alone for no id
};

inline platform_device* to_platform_device(device* dev) {
  return container_of(dev, platform_device, dev);
}

// Everything platform_device_register_full needs in one step.
struct platform_device_info {
  device* parent;
  void* fwnode;
  const char* name;
  int id;
  const struct resource* res;
  unsigned num_res;
  const void* data;
  size_t size_data;
  u64 dma_mask;
};

// A new, unregistered device (name copied by reference: it must outlive the device), or
// null when memory is short.
platform_device* platform_device_alloc(const char* name, int id);
// Copies the caller's records into the device: 0 or -ENOMEM.
[[nodiscard]] int platform_device_add_resources(platform_device* pdev, const struct resource* res,
                                                unsigned num);
[[nodiscard]] int platform_device_add_data(platform_device* pdev, const void* data, size_t size);
// Names the device, inserts its memory resources below iomem_resource and adds it to the
// registry: 0, -EBUSY when a resource conflicts, or -EEXIST when the name is taken.
[[nodiscard]] int platform_device_add(platform_device* pdev);
// Drops the device: an unregistered one is freed with its copies; ignores null.
void platform_device_put(platform_device* pdev);
// Allocates, fills and adds a device; it or an error pointer.
platform_device* platform_device_register_full(const platform_device_info* info);
// A statically defined device: added as it is (its resources and data are not copied).
[[nodiscard]] int platform_device_register(platform_device* pdev);
// Takes the device out of the registry and releases its resources.
void platform_device_unregister(platform_device* pdev);

// The registered device of that name and id, or null; the registry's first device and
// the one after pdev, in order of registration.
platform_device* platform_device_find(const char* name, int id);
platform_device* platform_device_first();
platform_device* platform_device_next(platform_device* pdev);
// Whether the device is a registered platform device's.
bool dev_is_platform(const device* dev);
// The device's resource of that type, the num'th of its kind, or null.
struct resource* platform_get_resource(platform_device* pdev, unsigned long type, unsigned num);

// The device-model core's start-up: an empty platform bus.
void driver_init();

}  // namespace krevo
