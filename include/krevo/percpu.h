// Dynamic per-processor areas: one instance of the area for every possible processor.
// The address handed out names the instance of processor 0; per_cpu_ptr(p, cpu) gives
// processor cpu's instance.
#pragma once
#include <krevo/gfp.h>
#include <krevo/smp.h>
#include <krevo/types.h>

namespace krevo {

// Distance between two processors' instances of the same area.
constexpr size_t PCPU_UNIT_SIZE = 256u << 10;

void* __alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void* __alloc_percpu(size_t size, size_t align);
void free_percpu(void* ptr);

template <typename T>
T* __per_cpu_ptr(T* p, unsigned cpu) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(p) + cpu * PCPU_UNIT_SIZE);
}

template <typename T>
T* alloc_percpu_gfp(gfp_t gfp) {
  return static_cast<T*>(__alloc_percpu_gfp(sizeof(T), alignof(T), gfp));
}
template <typename T>
T* alloc_percpu() { return alloc_percpu_gfp<T>(GFP_KERNEL); }

}  // namespace krevo
