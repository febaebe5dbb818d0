// Resource trees (interim): the two roots and busy-region claims, plain or managed.
#include <krevo/device.h>
#include <krevo/errno.h>
#include <krevo/ioport.h>
#include <krevo/kernel.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>

namespace krevo {

resource ioport_resource = {0, 0xFFFF, "PCI IO", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
resource iomem_resource = {0, 0xFFFFFFFFu, "PCI mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};

namespace {

DEFINE_SPINLOCK(resource_lock);

// Links new_res below root unless it overlaps a child: returns null when linked, else
// the node in the way (root itself when the range does not fit in it).
resource* request_resource_conflict(resource* root, resource* new_res) {
  if (new_res->end < new_res->start || new_res->start < root->start || new_res->end > root->end) return root;
  resource** p = &root->child;
  for (;;) {
    resource* tmp = *p;
    if (!tmp || tmp->start > new_res->end) {
      new_res->sibling = tmp;
      *p = new_res;
      new_res->parent = root;
      return nullptr;
    }
    p = &tmp->sibling;
    if (tmp->end < new_res->start) continue;
    return tmp;
  }
}

}  // namespace

int request_resource(resource* root, resource* new_res) {
  SpinLockIrqSave g(resource_lock);
  return request_resource_conflict(root, new_res) ? -EBUSY : 0;
}

resource* __request_region(resource* parent, u32 start, u32 n, const char* name, int flags) {
  auto* res = static_cast<resource*>(kzalloc(sizeof(resource), GFP_KERNEL));
  if (!res) return nullptr;
  res->name = name;
  res->start = start;
  res->end = start + n - 1;
  SpinLockIrqSave g(resource_lock);
  for (;;) {
    res->flags = resource_type(parent) | IORESOURCE_BUSY | static_cast<unsigned long>(flags);
    resource* conflict = request_resource_conflict(parent, res);
    if (!conflict) return res;
    if (conflict != parent && !(conflict->flags & IORESOURCE_BUSY)) {
      parent = conflict;
      continue;
    }
    break;
  }
  kfree(res);
  return nullptr;
}

int insert_resource(resource* parent, resource* new_res) {
  if (new_res->end < new_res->start) return -EBUSY;
  SpinLockIrqSave g(resource_lock);
  // Descend to the deepest node that holds the whole range.
  for (;;) {
    if (new_res->start < parent->start || new_res->end > parent->end) return -EBUSY;
    resource* inside = nullptr;
    for (resource* c = parent->child; c; c = c->sibling) {
      if (c == new_res) return -EBUSY;
      if (c->start <= new_res->start && c->end >= new_res->end) {
        inside = c;
        break;
      }
    }
    if (!inside) break;
    parent = inside;
  }
  // The children it overlaps must lie wholly inside it: they move below it.
  resource** first = nullptr;
  resource** p = &parent->child;
  for (; *p && (*p)->start <= new_res->end; p = &(*p)->sibling) {
    resource* c = *p;
    if (c->end < new_res->start) continue;
    if (c->start < new_res->start || c->end > new_res->end) return -EBUSY;
    if (!first) first = p;
  }
  if (!first) {
    new_res->child = nullptr;
    new_res->sibling = *p;
    *p = new_res;
  } else {
    new_res->child = *first;
    new_res->sibling = *p;
    *p = nullptr;
    for (resource* c = new_res->child; c; c = c->sibling) c->parent = new_res;
    *first = new_res;
  }
  new_res->parent = parent;
  return 0;
}

int release_resource(resource* old) {
  SpinLockIrqSave g(resource_lock);
  resource* parent = old->parent;
  if (!parent) return -EINVAL;
  for (resource** p = &parent->child; *p; p = &(*p)->sibling) {
    if (*p != old) continue;
    *p = old->sibling;
    old->sibling = nullptr;
    old->parent = nullptr;
    return 0;
  }
  return -EINVAL;
}

void __release_region(resource* parent, u32 start, u32 n) {
  u32 end = start + n - 1;
  resource* found = nullptr;
  {
    SpinLockIrqSave g(resource_lock);
    resource** p = &parent->child;
    while (resource* res = *p) {
      if (res->start <= start && res->end >= end) {
        if (!(res->flags & IORESOURCE_BUSY)) {
          p = &res->child;
          continue;
        }
        if (res->start != start || res->end != end) break;
        *p = res->sibling;
        found = res;
        break;
      }
      p = &res->sibling;
    }
  }
  if (found) {
    kfree(found);
    return;
  }
  pr_warn("Trying to free nonexistent resource <%08x-%08x>\n", start, end);
}

namespace {

struct region_devres {
  resource* parent;
  u32 start;
  u32 n;
};

void devm_region_release(device*, void* res) {
  auto* r = static_cast<region_devres*>(res);
  __release_region(r->parent, r->start, r->n);
}

int devm_region_match(device*, void* res, void* match_data) {
  auto* a = static_cast<region_devres*>(res);
  auto* b = static_cast<region_devres*>(match_data);
  return a->parent == b->parent && a->start == b->start && a->n == b->n;
}

}  // namespace

resource* __devm_request_region(device* dev, resource* parent, u32 start, u32 n, const char* name) {
  auto* dr = static_cast<region_devres*>(devres_alloc(devm_region_release, sizeof(region_devres), GFP_KERNEL));
  if (!dr) return nullptr;
  dr->parent = parent;
  dr->start = start;
  dr->n = n;
  resource* res = __request_region(parent, start, n, name, 0);
  if (res)
    devres_add(dev, dr);
  else
    devres_free(dr);
  return res;
}

void __devm_release_region(device* dev, resource* parent, u32 start, u32 n) {
  region_devres match = {parent, start, n};
  __release_region(parent, start, n);
  WARN_ON(devres_destroy(dev, devm_region_release, devm_region_match, &match));
}

}  // namespace krevo
