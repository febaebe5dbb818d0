// Where the interim large-allocation region (mm/vmalloc.cc) sits in low RAM: it starts
// at the first megabyte boundary above the kernel image (physical 0x1000 up). Start-up
// reserves it, so the page allocator never hands it out.
#pragma once
#include <krevo/types.h>
#include "asm/hosted.h"
#include "asm/io.h"

namespace krevo::interim {

constexpr u32 LARGE_REGION_SIZE = 64u << 20;

constexpr u32 LARGE_REGION_OFFSET = 0;
constexpr u32 POOLS_SIZE = LARGE_REGION_OFFSET + LARGE_REGION_SIZE;
static_assert(POOLS_SIZE % (1u << 20) == 0 && POOLS_SIZE < (256u << 20));

// Physical start of the region.
inline phys_addr_t pools_base() { return (0x1000 + hw_image_size() + 0xFFFFF) & ~0xFFFFFu; }

}  // namespace krevo::interim
