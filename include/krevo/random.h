// Random numbers: the kernel's random source and the fast pseudo-random generator.
#pragma once
#include <krevo/types.h>

namespace krevo {

// Fills buf from the kernel's random-number generator without blocking.
void get_random_bytes(void* buf, int nbytes);
// Fills buf from the fast pseudo-random generator.
void prandom_bytes(void* buf, size_t nbytes);
u32 prandom_u32();

}  // namespace krevo
