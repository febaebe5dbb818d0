// Device-managed I/O mappings: each mapping is a device-resource record holding the
// mapped (or port) address.
#include <krevo/device.h>
#include <krevo/io.h>
#include <krevo/kernel.h>

namespace krevo {

void devm_ioremap_release(device*, void* res) { iounmap(*static_cast<void __iomem**>(res)); }

int devm_ioremap_match(device*, void* res, void* match_data) {
  return *static_cast<void**>(res) == match_data;
}

namespace {

// A record holding the address that map() returns; none when it returns none.
template <typename Map>
void __iomem* devm_map(device* dev, dr_release_t release, Map map) {
  auto* ptr = static_cast<void __iomem**>(devres_alloc(release, sizeof(void*), GFP_KERNEL));
  if (!ptr) return nullptr;
  void __iomem* addr = map();
  if (addr) {
    *ptr = addr;
    devres_add(dev, ptr);
  } else {
    devres_free(ptr);
  }
  return addr;
}

}  // namespace

void __iomem* devm_ioremap(device* dev, phys_addr_t offset, unsigned long size) {
  return devm_map(dev, devm_ioremap_release, [&] { return ioremap(offset, size); });
}

// Every mapping made here is uncached.
void __iomem* devm_ioremap_nocache(device* dev, phys_addr_t offset, unsigned long size) {
  return devm_ioremap(dev, offset, size);
}
void __iomem* devm_ioremap_wc(device* dev, phys_addr_t offset, unsigned long size) {
  return devm_ioremap(dev, offset, size);
}

void devm_iounmap(device* dev, void __iomem* addr) {
  WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, addr));
  iounmap(addr);
}

void __iomem* devm_ioremap_resource(device* dev, resource* res) {
  BUG_ON(!dev);
  if (!res || resource_type(res) != IORESOURCE_MEM) {
    dev_err(dev, "invalid resource\n");
    return ERR_PTR(-EINVAL);
  }
  u32 size = resource_size(res);
  const char* name = res->name ? res->name : dev_name(dev);
  if (!__devm_request_region(dev, &iomem_resource, res->start, size, name)) {
    dev_err(dev, "can't request region for resource %pR\n", static_cast<void*>(res));
    return ERR_PTR(-EBUSY);
  }
  void __iomem* dest = devm_ioremap(dev, res->start, size);
  if (!dest) {
    dev_err(dev, "ioremap failed for resource %pR\n", static_cast<void*>(res));
    __devm_release_region(dev, &iomem_resource, res->start, size);
    return ERR_PTR(-ENOMEM);
  }
  return dest;
}

void devm_ioport_map_release(device*, void* res) { ioport_unmap(*static_cast<void __iomem**>(res)); }

int devm_ioport_map_match(device*, void* res, void* match_data) {
  return *static_cast<void**>(res) == match_data;
}

void __iomem* devm_ioport_map(device* dev, unsigned long port, unsigned int nr) {
  return devm_map(dev, devm_ioport_map_release, [&] { return ioport_map(port, nr); });
}

void devm_ioport_unmap(device* dev, void __iomem* addr) {
  ioport_unmap(addr);
  WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_ioport_map_match, addr));
}

}  // namespace krevo
