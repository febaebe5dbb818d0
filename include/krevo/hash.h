// Multiplicative hashing: a 32-bit value times the golden-ratio constant, keeping the top
// bits, spreads consecutive keys and aligned addresses over the buckets.
#pragma once
#include <krevo/types.h>

namespace krevo {

constexpr u32 GOLDEN_RATIO_32 = 0x61C88647;

// The top `bits` bits of val x GOLDEN_RATIO_32.
constexpr u32 hash_32(u32 val, unsigned bits) { return (val * GOLDEN_RATIO_32) >> (32 - bits); }
// The same for a pointer's address.
inline u32 hash_ptr(const void* ptr, unsigned bits) {
  return hash_32(static_cast<u32>(reinterpret_cast<uintptr_t>(ptr)), bits);
}

}  // namespace krevo
