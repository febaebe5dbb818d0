// In-place heap sort of an array with caller-supplied compare and swap (not stable).
#pragma once
#include <krevo/types.h>

namespace krevo {

using cmp_func_t = int (*)(const void* a, const void* b);
using swap_func_t = void (*)(void* a, void* b, int size);

// swap null: u32_swap for 4-byte elements at a 4-aligned base, u64_swap for 8-byte
// elements at an 8-aligned base, otherwise byte by byte.
void sort(void* base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap);

}  // namespace krevo
