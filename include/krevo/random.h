// Random numbers: the kernel's generator and the fast pseudo-random one.
#pragma once
#include <krevo/types.h>

namespace krevo {

void get_random_bytes(void* buf, int nbytes);
unsigned get_random_int();
u32 prandom_u32();

}  // namespace krevo
