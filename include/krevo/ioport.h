// Resource trees: the address ranges that the platform, buses and drivers own
// (interim: the records, the memory root, insertion and region claims).
#pragma once
#include <krevo/types.h>

namespace krevo {

struct resource {
  u32 start;
  u32 end;  // last address, inclusive
  const char* name;
  unsigned long flags;
  unsigned long desc;
  resource* parent;
  resource* sibling;
  resource* child;
};

constexpr unsigned long IORESOURCE_TYPE_BITS = 0x00001F00;
constexpr unsigned long IORESOURCE_IO = 0x00000100, IORESOURCE_MEM = 0x00000200,
                        IORESOURCE_IRQ = 0x00000400, IORESOURCE_DMA = 0x00000800,
                        IORESOURCE_BUS = 0x00001000;
constexpr unsigned long IORESOURCE_SYSRAM = 0x01000000;
constexpr unsigned long IORESOURCE_SYSTEM_RAM = IORESOURCE_MEM | IORESOURCE_SYSRAM;
constexpr unsigned long IORESOURCE_BUSY = 0x80000000;

extern resource iomem_resource;
extern resource ioport_resource;

inline u32 resource_size(const resource* r) { return r->end - r->start + 1; }
inline unsigned long resource_type(const resource* r) { return r->flags & IORESOURCE_TYPE_BITS; }

// Links new_res as a child of root if it fits and overlaps no child: 0 or -EBUSY.
int request_resource(resource* root, resource* new_res);
// Inserts new_res into the tree below the deepest node of parent's tree that holds it;
// the children it overlaps, which must lie wholly inside it, move below it: 0 or -EBUSY.
int insert_resource(resource* parent, resource* new_res);
// Unlinks a node (with its children) from its parent: 0, or -EINVAL when unlinked.
int release_resource(resource* old);
// Claims [start, start + n - 1] below parent (descending into ranges that describe
// hardware); the new busy node, or null when the range is taken or memory is short.
resource* __request_region(resource* parent, u32 start, u32 n, const char* name, int flags);
void __release_region(resource* parent, u32 start, u32 n);

struct device;
// The same, released automatically with the device's resources.
resource* __devm_request_region(device* dev, resource* parent, u32 start, u32 n, const char* name);
void __devm_release_region(device* dev, resource* parent, u32 start, u32 n);

}  // namespace krevo
