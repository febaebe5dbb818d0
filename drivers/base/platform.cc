// Platform devices (interim): devices added with copies of their resources and data, kept
// in a registry in order of addition; no bus matches drivers to them and no sysfs shows
// them yet.
#include <new>

#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/platform_device.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>

namespace krevo {

namespace {

DEFINE_SPINLOCK(platform_lock);
platform_device* platform_head;

void release_resources(platform_device* pdev) {
  for (u32 i = 0; i < pdev->num_resources; i++) {
    struct resource* r = &pdev->resource[i];
    if (r->parent) (void)release_resource(r);
  }
}

}  // namespace

void driver_init() {
  SpinLockIrqSave g(platform_lock);
  platform_head = nullptr;
}

platform_device* platform_device_alloc(const char* name, int id) {
  auto* pdev = static_cast<platform_device*>(kzalloc(sizeof(platform_device), GFP_KERNEL));
  if (!pdev) return nullptr;
  new (&pdev->dev) device{};
  pdev->name = name;
  pdev->id = id;
  return pdev;
}

int platform_device_add_resources(platform_device* pdev, const struct resource* res, unsigned num) {
  struct resource* copy = nullptr;
  if (res && num) {
    copy = static_cast<struct resource*>(kmemdup(res, sizeof(*res) * num, GFP_KERNEL));
    if (!copy) return -ENOMEM;
    for (unsigned i = 0; i < num; i++) copy[i].parent = copy[i].sibling = copy[i].child = nullptr;
  }
  kfree(pdev->resource);
  pdev->resource = copy;
  pdev->num_resources = copy ? num : 0;
  return 0;
}

int platform_device_add_data(platform_device* pdev, const void* data, size_t size) {
  void* copy = nullptr;
  if (data) {
    copy = kmemdup(data, size, GFP_KERNEL);
    if (!copy) return -ENOMEM;
  }
  kfree(pdev->dev.platform_data);
  pdev->dev.platform_data = copy;
  return 0;
}

int platform_device_add(platform_device* pdev) {
  if (!pdev) return -EINVAL;
  if (pdev->id == PLATFORM_DEVID_NONE)
    strlcpy(pdev->dev_name, pdev->name, sizeof(pdev->dev_name));
  else
    snprintf(pdev->dev_name, sizeof(pdev->dev_name), "%s.%d", pdev->name, pdev->id);
  pdev->dev.init_name = pdev->dev_name;
  if (platform_device_find(pdev->name, pdev->id)) return -EEXIST;

  for (u32 i = 0; i < pdev->num_resources; i++) {
    struct resource* r = &pdev->resource[i];
    if (!r->name) r->name = pdev->dev_name;
    if (resource_type(r) != IORESOURCE_MEM) continue;
    if (insert_resource(&iomem_resource, r) != 0) {
      pr_err("%s: failed to claim resource %u\n", pdev->dev_name, i);
      release_resources(pdev);
      return -EBUSY;
    }
  }

  SpinLockIrqSave g(platform_lock);
  platform_device** p = &platform_head;
  while (*p) p = &(*p)->next;
  pdev->next = nullptr;
  *p = pdev;
  pdev->registered = true;
  return 0;
}

void platform_device_put(platform_device* pdev) {
  if (!pdev || pdev->registered) return;
  kfree(pdev->resource);
  kfree(pdev->dev.platform_data);
  kfree(pdev);
}

int platform_device_register(platform_device* pdev) { return platform_device_add(pdev); }

void platform_device_unregister(platform_device* pdev) {
  if (!pdev || !pdev->registered) return;
  {
    SpinLockIrqSave g(platform_lock);
    for (platform_device** p = &platform_head; *p; p = &(*p)->next) {
      if (*p == pdev) {
        *p = pdev->next;
        break;
      }
    }
    pdev->registered = false;
  }
  release_resources(pdev);
}

platform_device* platform_device_register_full(const platform_device_info* info) {
  platform_device* pdev = platform_device_alloc(info->name, info->id);
  if (!pdev) return ERR_PTR<platform_device>(-ENOMEM);
  int ret = 0;
  if (info->dma_mask) {
    pdev->dma_mask = info->dma_mask;
    pdev->dev.dma_mask = &pdev->dma_mask;
    pdev->dev.coherent_dma_mask = info->dma_mask;
  }
  ret = platform_device_add_resources(pdev, info->res, info->num_res);
  if (!ret) ret = platform_device_add_data(pdev, info->data, info->size_data);
  if (!ret) ret = platform_device_add(pdev);
  if (ret) {
    platform_device_put(pdev);
    return ERR_PTR<platform_device>(ret);
  }
  return pdev;
}

platform_device* platform_device_find(const char* name, int id) {
  SpinLockIrqSave g(platform_lock);
  for (platform_device* p = platform_head; p; p = p->next)
    if (p->id == id && strcmp(p->name, name) == 0) return p;
  return nullptr;
}

bool dev_is_platform(const device* dev) {
  SpinLockIrqSave g(platform_lock);
  for (platform_device* p = platform_head; p; p = p->next)
    if (&p->dev == dev) return true;
  return false;
}

platform_device* platform_device_first() {
  SpinLockIrqSave g(platform_lock);
  return platform_head;
}

platform_device* platform_device_next(platform_device* pdev) {
  SpinLockIrqSave g(platform_lock);
  return pdev->next;
}

struct resource* platform_get_resource(platform_device* pdev, unsigned long type, unsigned num) {
  for (u32 i = 0; i < pdev->num_resources; i++) {
    struct resource* r = &pdev->resource[i];
    if (resource_type(r) == type && num-- == 0) return r;
  }
  return nullptr;
}

}  // namespace krevo
