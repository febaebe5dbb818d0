// Per-processor areas. The static per-CPU section (the variables DEFINE_PER_CPU makes)
// is copied into one unit per possible processor of the first chunk at start-up;
// dynamic areas are the same offset in every unit of a chunk. A per-CPU pointer plus
// __per_cpu_offset[cpu] is processor cpu's instance (per_cpu_ptr).
#pragma once
#include <krevo/gfp.h>
#include <krevo/smp.h>
#include <krevo/types.h>

namespace krevo {

// The largest single dynamic allocation, and the least unit size.
constexpr size_t PCPU_MIN_UNIT_SIZE = 32u << 10;
// Bytes of the first chunk reserved for the static per-CPU data of loadable modules,
// and the dynamic part asked for (at least PERCPU_DYNAMIC_EARLY_SIZE).
constexpr size_t PERCPU_MODULE_RESERVE = 8u << 10;
constexpr size_t PERCPU_DYNAMIC_RESERVE = 20u << 10;
constexpr size_t PERCPU_DYNAMIC_EARLY_SIZE = 12u << 10;

void* __alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void* __alloc_percpu(size_t size, size_t align);
void* __alloc_reserved_percpu(size_t size, size_t align);
// Null is ignored; any context.
void free_percpu(void* ptr);

template <typename T>
T* __per_cpu_ptr(T* p, unsigned cpu) {
  return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(p) + __per_cpu_offset[cpu]);
}

template <typename T>
T* alloc_percpu_gfp(gfp_t gfp) {
  return static_cast<T*>(__alloc_percpu_gfp(sizeof(T), alignof(T), gfp));
}
template <typename T>
T* alloc_percpu() { return alloc_percpu_gfp<T>(GFP_KERNEL); }

// Start-up: the first chunk in boot memory (before the page allocator), the start-up
// area maps moved to slab memory (after the slab allocator), background work allowed
// (level-4 initcall).
void setup_per_cpu_areas();
void percpu_init_late();
int percpu_enable_async();
// The early option "percpu_alloc": only the embedding exists, so any value only warns.
int percpu_alloc_setup(char* str);

}  // namespace krevo
