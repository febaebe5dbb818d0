// Sockets as the memory allocators see them.
#pragma once

namespace krevo {

// Sockets that may use the emergency reserves; while any does, the slab allocator tracks
// slabs built from the reserves.
extern int memalloc_socks;
inline bool sk_memalloc_socks() { return __atomic_load_n(&memalloc_socks, __ATOMIC_RELAXED) > 0; }

}  // namespace krevo
