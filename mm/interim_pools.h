// Where the interim allocators' pools sit in low RAM: one stretch that starts at the
// first megabyte boundary above the kernel image (physical 0x1000 up) and holds the
// general-purpose pool (mm/slab.cc). Start-up reserves the stretch, so the page
// allocator never hands it out. (vmalloc's region comes from the boot allocator.)
#pragma once
#include <krevo/types.h>
#include "asm/hosted.h"
#include "asm/io.h"

namespace krevo::interim {

constexpr u32 GENERAL_POOL_SIZE = 32u << 20;

constexpr u32 GENERAL_POOL_OFFSET = 0;
constexpr u32 POOLS_SIZE = GENERAL_POOL_OFFSET + GENERAL_POOL_SIZE;
static_assert(POOLS_SIZE % (1u << 20) == 0 && POOLS_SIZE < (256u << 20));

// Physical start of the stretch.
inline phys_addr_t pools_base() { return (0x1000 + hw_image_size() + 0xFFFFF) & ~0xFFFFFu; }

}  // namespace krevo::interim
