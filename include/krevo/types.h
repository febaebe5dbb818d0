// Basic kernel types. The box is ILP32 little-endian: long, pointers and size_t are
// 32 bits. 64-bit fields of ABI-visible or on-disk records that the o32 ABI aligns to
// 8 bytes say so with `aligned_u64`.
#pragma once
#include <cstddef>
#include <cstdint>

namespace krevo {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s8 = std::int8_t;
using s16 = std::int16_t;
using s32 = std::int32_t;
using s64 = std::int64_t;

using size_t = std::size_t;
using ssize_t = long;
using uintptr_t = std::uintptr_t;
using phys_addr_t = u32;
using dma_addr_t = u32;
using loff_t = s64;
using gfp_t = u32;
using umode_t = unsigned short;  // file type and permission bits
using dev_t = u32;               // device number: major in bits 20-31, minor in 0-19

// A 64-bit value aligned as the o32 ABI aligns it (i386 would use 4).
using aligned_u64 = u64 __attribute__((aligned(8)));
using aligned_s64 = s64 __attribute__((aligned(8)));

static_assert(sizeof(long) == 4 && sizeof(void*) == 4 && sizeof(size_t) == 4,
              "the box is ILP32");

}  // namespace krevo
