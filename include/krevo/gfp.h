// Allocation flags (25 bits defined, mask 0x1ffffff).
#pragma once
#include <krevo/types.h>

namespace krevo {

constexpr gfp_t __GFP_DMA = 0x01u, __GFP_HIGHMEM = 0x02u, __GFP_DMA32 = 0x04u,
                __GFP_MOVABLE = 0x08u, __GFP_RECLAIMABLE = 0x10u, __GFP_HIGH = 0x20u,
                __GFP_IO = 0x40u, __GFP_FS = 0x80u, __GFP_COLD = 0x100u,
                __GFP_NOWARN = 0x200u, __GFP_REPEAT = 0x400u, __GFP_NOFAIL = 0x800u,
                __GFP_NORETRY = 0x1000u, __GFP_MEMALLOC = 0x2000u, __GFP_COMP = 0x4000u,
                __GFP_ZERO = 0x8000u, __GFP_NOMEMALLOC = 0x10000u, __GFP_HARDWALL = 0x20000u,
                __GFP_THISNODE = 0x40000u, __GFP_ATOMIC = 0x80000u, __GFP_ACCOUNT = 0x100000u,
                __GFP_NOTRACK = 0x200000u, __GFP_DIRECT_RECLAIM = 0x400000u,
                __GFP_WRITE = 0x800000u, __GFP_KSWAPD_RECLAIM = 0x1000000u;
constexpr gfp_t __GFP_RECLAIM = __GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM;
constexpr gfp_t GFP_ATOMIC = __GFP_HIGH | __GFP_ATOMIC | __GFP_KSWAPD_RECLAIM;
constexpr gfp_t GFP_KERNEL = __GFP_RECLAIM | __GFP_IO | __GFP_FS;
constexpr gfp_t GFP_KERNEL_ACCOUNT = GFP_KERNEL | __GFP_ACCOUNT;
constexpr gfp_t GFP_NOWAIT = __GFP_KSWAPD_RECLAIM;
constexpr gfp_t GFP_NOIO = __GFP_RECLAIM;
constexpr gfp_t GFP_NOFS = __GFP_RECLAIM | __GFP_IO;
constexpr gfp_t GFP_TEMPORARY = __GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_RECLAIMABLE;
constexpr gfp_t GFP_USER = __GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_HARDWALL;
constexpr gfp_t GFP_DMA = __GFP_DMA, GFP_DMA32 = __GFP_DMA32;
constexpr gfp_t GFP_HIGHUSER = GFP_USER | __GFP_HIGHMEM;
constexpr gfp_t GFP_HIGHUSER_MOVABLE = GFP_HIGHUSER | __GFP_MOVABLE;
static_assert(GFP_KERNEL == 0x14000C0u && GFP_ATOMIC == 0x1080020u && GFP_NOFS == 0x1400040u &&
              GFP_TEMPORARY == 0x14000D0u && GFP_HIGHUSER_MOVABLE == 0x14200CAu);

inline bool gfpflags_allow_blocking(gfp_t f) { return (f & __GFP_DIRECT_RECLAIM) != 0; }

}  // namespace krevo

namespace krevo {

// Whole pages: 2^order physically contiguous pages, by their kernel address.
unsigned long __get_free_pages(gfp_t gfp, unsigned order);
void free_pages(unsigned long addr, unsigned order);

}  // namespace krevo
