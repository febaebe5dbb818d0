// Device attribute files (interim: a device records the files it shows; no file system
// presents them yet, so a reader calls the attribute's read routine itself).
#include <krevo/device.h>
#include <krevo/errno.h>
#include <krevo/string.h>

namespace krevo {

const device_attribute* device_find_file(device* dev, const char* name) {
  for (const device_attribute* a : dev->files)
    if (a && strcmp(a->name, name) == 0) return a;
  return nullptr;
}

int device_create_file(device* dev, const device_attribute* attr) {
  if (!dev || !attr) return -EINVAL;
  if (device_find_file(dev, attr->name)) return -EEXIST;
  for (const device_attribute*& slot : dev->files) {
    if (!slot) {
      slot = attr;
      return 0;
    }
  }
  return -ENOMEM;
}

void device_remove_file(device* dev, const device_attribute* attr) {
  if (!dev || !attr) return;
  for (const device_attribute*& slot : dev->files)
    if (slot == attr) slot = nullptr;
}

}  // namespace krevo
