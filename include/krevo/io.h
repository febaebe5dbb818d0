// Device-managed I/O mappings: mappings that go away with the device's resources.
#pragma once
#include <krevo/ioport.h>
#include "asm/io.h"

namespace krevo {

struct device;

void __iomem* devm_ioremap(device* dev, phys_addr_t offset, unsigned long size);
void __iomem* devm_ioremap_nocache(device* dev, phys_addr_t offset, unsigned long size);
void __iomem* devm_ioremap_wc(device* dev, phys_addr_t offset, unsigned long size);
void devm_iounmap(device* dev, void __iomem* addr);
// The mapped address, or an error pointer: -EINVAL (no memory resource), -EBUSY
// (region taken), -ENOMEM (mapping failed).
void __iomem* devm_ioremap_resource(device* dev, resource* res);
void __iomem* devm_ioport_map(device* dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(device* dev, void __iomem* addr);

// The record actions.
void devm_ioremap_release(device* dev, void* res);
int devm_ioremap_match(device* dev, void* res, void* match_data);
void devm_ioport_map_release(device* dev, void* res);
int devm_ioport_map_match(device* dev, void* res, void* match_data);

}  // namespace krevo
