// Device resources (interim): a per-device list of records, each a header followed by
// the caller's data, released newest first.
#include <krevo/device.h>
#include <krevo/kernel.h>
#include <krevo/slab.h>

namespace krevo {

struct devres_node {
  devres_node* next;
  dr_release_t release;
  size_t size;
  // The caller's data follows, aligned for any scalar.
  alignas(8) unsigned char data[];
};

namespace {
devres_node* node_of(void* res) { return container_of(static_cast<unsigned char*>(res), devres_node, data); }

// Unlinks and returns the newest record of dev with that release action that matches.
devres_node* find_and_unlink(device* dev, dr_release_t release, dr_match_t match, void* match_data) {
  SpinLockIrqSave g(dev->devres_lock);
  for (devres_node** p = &dev->devres_head; *p; p = &(*p)->next) {
    devres_node* n = *p;
    if (n->release != release) continue;
    if (match && !match(dev, n->data, match_data)) continue;
    *p = n->next;
    n->next = nullptr;
    return n;
  }
  return nullptr;
}
}  // namespace

int dev_printk(const char* level, const device* dev, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return printk("%s%s %s: %s", level, dev_driver_string(dev), dev_name(dev), buf);
}

void* devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int) {
  auto* n = static_cast<devres_node*>(__kmalloc(sizeof(devres_node) + size, gfp | __GFP_ZERO));
  if (!n) return nullptr;
  n->release = release;
  n->size = size;
  return n->data;
}

void devres_free(void* res) {
  if (res) kfree(node_of(res));
}

void devres_add(device* dev, void* res) {
  devres_node* n = node_of(res);
  SpinLockIrqSave g(dev->devres_lock);
  n->next = dev->devres_head;
  dev->devres_head = n;
}

int devres_destroy(device* dev, dr_release_t release, dr_match_t match, void* match_data) {
  devres_node* n = find_and_unlink(dev, release, match, match_data);
  if (!n) return -ENOENT;
  kfree(n);
  return 0;
}

int devres_release(device* dev, dr_release_t release, dr_match_t match, void* match_data) {
  devres_node* n = find_and_unlink(dev, release, match, match_data);
  if (!n) return -ENOENT;
  n->release(dev, n->data);
  kfree(n);
  return 0;
}

int devres_release_all(device* dev) {
  int count = 0;
  for (;;) {
    devres_node* n;
    {
      SpinLockIrqSave g(dev->devres_lock);
      n = dev->devres_head;
      if (!n) break;
      dev->devres_head = n->next;
    }
    n->release(dev, n->data);
    kfree(n);
    count++;
  }
  return count;
}

}  // namespace krevo
