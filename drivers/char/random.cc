// The random pool (interim: a ChaCha20 key stream keyed from the cycle counter and the
// tick count; the entropy-gathering pool replaces it).
#include <krevo/compiler.h>
#include <krevo/chacha20.h>
#include <krevo/jiffies.h>
#include <krevo/random.h>
#include <krevo/spinlock.h>
#include "asm/timex.h"

namespace krevo {

namespace {

DEFINE_SPINLOCK(pool_lock);
u32 pool_state[16];
bool pool_ready;

}  // namespace

void get_random_bytes(void* buf, int nbytes) {
  auto* p = static_cast<u8*>(buf);
  SpinLockIrqSave g(pool_lock);
  if (!pool_ready) {
    pool_state[0] = 0x61707865u;  // "expand 32-byte k"
    pool_state[1] = 0x3320646eu;
    pool_state[2] = 0x79622d32u;
    pool_state[3] = 0x6b206574u;
    for (unsigned i = 4; i < 12; i++) pool_state[i] = static_cast<u32>(random_get_entropy()) * (2 * i + 1) ^ i;
    pool_ready = true;
  }
  // Fresh timing bits go into the nonce before each request.
  pool_state[14] ^= static_cast<u32>(random_get_entropy());
  pool_state[15] ^= static_cast<u32>(jiffies);
  while (nbytes > 0) {
    u8 block[CHACHA20_BLOCK_SIZE];
    chacha20_block(pool_state, block);
    int n = nbytes < static_cast<int>(sizeof(block)) ? nbytes : static_cast<int>(sizeof(block));
    __builtin_memcpy(p, block, n);
    p += n;
    nbytes -= n;
  }
}

__attribute__((weak)) unsigned long get_random_long() {
  unsigned long v;
  get_random_bytes(&v, sizeof v);
  return v;
}

}  // namespace krevo
