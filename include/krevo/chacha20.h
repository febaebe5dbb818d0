// The ChaCha20 block function.
#pragma once
#include <krevo/types.h>

namespace krevo {

constexpr unsigned CHACHA20_BLOCK_SIZE = 64;

// Produces 64 bytes of key stream from the 16-word state (constants, key, counter and
// nonce laid out by the caller) and then increases the block counter, word 12, by one
// (with no carry into word 13).
void chacha20_block(u32* state, void* stream);

}  // namespace krevo
