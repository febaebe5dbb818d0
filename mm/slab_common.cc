// Object caches (interim): each cache hands out general-purpose blocks of its object
// size. Every block is new to the cache, so the constructor runs on each allocation.
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/slab.h>
#include <krevo/string.h>

namespace krevo {

struct kmem_cache {
  const char* name;
  size_t size;
  size_t align;
  unsigned long flags;
  void (*ctor)(void* obj);
};

namespace {

// What the general allocator guarantees for every block.
constexpr size_t KMALLOC_MIN_ALIGN = 16;

kmem_cache* create_failed(const char* name, unsigned long flags, int err) {
  if (flags & SLAB_PANIC) panic("kmem_cache_create: Failed to create slab '%s'. Error %d\n", name, err);
  WARN(true, "kmem_cache_create(%s) failed with error %d\n", name, err);
  return nullptr;
}

}  // namespace

kmem_cache* kmem_cache_create(const char* name, size_t size, size_t align, unsigned long flags,
                              void (*ctor)(void* obj)) {
  if (!name || !size || (align & (align - 1)) || align > KMALLOC_MIN_ALIGN)
    return create_failed(name ? name : "(null)", flags, -EINVAL);
  auto* c = static_cast<kmem_cache*>(kzalloc(sizeof(kmem_cache), GFP_KERNEL));
  if (!c) return create_failed(name, flags, -ENOMEM);
  c->name = name;
  c->size = size;
  c->align = align;
  c->flags = flags;
  c->ctor = ctor;
  return c;
}

void kmem_cache_destroy(kmem_cache* cache) { kfree(cache); }

void* kmem_cache_alloc(kmem_cache* cache, gfp_t flags) {
  void* obj = kmalloc(cache->size, flags & ~__GFP_ZERO);
  if (!obj) return nullptr;
  if (cache->ctor) cache->ctor(obj);
  if (flags & __GFP_ZERO) memset(obj, 0, cache->size);
  return obj;
}

void kmem_cache_free(kmem_cache* cache, void* obj) { kfree(obj); }

}  // namespace krevo
