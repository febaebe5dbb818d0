// Object caches (interim): a cache records its object size, alignment and constructor;
// each object is a general allocation with room to align it, the allocation's address
// kept in the word before the object.
#include <krevo/kernel.h>
#include <krevo/slab.h>
#include <krevo/string.h>

namespace krevo {

struct kmem_cache {
  const char* name;
  size_t size;
  size_t align;
  void (*ctor)(void*);
  unsigned long flags;
};

kmem_cache* kmem_cache_create(const char* name, size_t size, size_t align, unsigned long flags,
                              void (*ctor)(void*)) {
  auto* s = static_cast<kmem_cache*>(kzalloc(sizeof(kmem_cache), GFP_KERNEL));
  if (!s) {
    if (flags & SLAB_PANIC) panic("kmem_cache_create: Failed to create slab '%s'. Error %d\n", name, -ENOMEM);
    pr_warn("kmem_cache_create(%s) failed with error %d\n", name, -ENOMEM);
    return nullptr;
  }
  if ((flags & SLAB_HWCACHE_ALIGN) && align < L1_CACHE_BYTES) align = L1_CACHE_BYTES;
  if (align < sizeof(void*)) align = sizeof(void*);
  s->name = name;
  s->size = size;
  s->align = align;
  s->ctor = ctor;
  s->flags = flags;
  return s;
}

void kmem_cache_destroy(kmem_cache* s) { kfree(s); }

void* kmem_cache_alloc(kmem_cache* s, gfp_t flags) {
  void* raw = __kmalloc(s->size + s->align + sizeof(void*), flags & ~__GFP_ZERO);
  if (!raw) return nullptr;
  uintptr_t p = (reinterpret_cast<uintptr_t>(raw) + sizeof(void*) + s->align - 1) & ~(s->align - 1);
  reinterpret_cast<void**>(p)[-1] = raw;
  void* obj = reinterpret_cast<void*>(p);
  if (s->ctor) s->ctor(obj);
  if (flags & __GFP_ZERO) memset(obj, 0, s->size);
  return obj;
}

void kmem_cache_free(kmem_cache*, void* obj) {
  if (obj) kfree(static_cast<void**>(obj)[-1]);
}

}  // namespace krevo
