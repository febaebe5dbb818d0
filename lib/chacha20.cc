// The ChaCha20 block function: 20 rounds (ten column-and-diagonal double rounds).
#include <krevo/chacha20.h>

namespace krevo {

namespace {

constexpr u32 rol32(u32 x, unsigned n) { return (x << n) | (x >> (32 - n)); }

inline void quarter_round(u32* x, unsigned a, unsigned b, unsigned c, unsigned d) {
  x[a] += x[b]; x[d] = rol32(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = rol32(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = rol32(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = rol32(x[b] ^ x[c], 7);
}

}  // namespace

void chacha20_block(u32* state, void* stream) {
  u32 x[16];
  for (unsigned i = 0; i < 16; i++) x[i] = state[i];
  for (unsigned i = 0; i < 10; i++) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  auto* out = static_cast<u8*>(stream);
  for (unsigned i = 0; i < 16; i++) {
    u32 v = x[i] + state[i];  // stored little-endian, as the box's words are
    __builtin_memcpy(out + 4 * i, &v, 4);
  }
  state[12]++;
}

}  // namespace krevo
