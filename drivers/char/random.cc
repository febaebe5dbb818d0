// The kernel's random-number generator (interim: no entropy is gathered yet; bytes come
// from a xorshift generator stirred with the cycle counter at every request).
#include <krevo/random.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>
#include "asm/mipsregs.h"

namespace krevo {

namespace {
DEFINE_SPINLOCK(random_lock);
u64 pool_state = 0x9E3779B97F4A7C15ull;

u64 next_word() {
  u64 x = pool_state ^ (static_cast<u64>(read_c0_count()) << 17);
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  pool_state = x;
  return x * 0x2545F4914F6CDD1Dull;
}
}  // namespace

void get_random_bytes(void* buf, int nbytes) {
  auto* p = static_cast<u8*>(buf);
  SpinLockIrqSave g(random_lock);
  while (nbytes > 0) {
    u64 w = next_word();
    int n = nbytes < 8 ? nbytes : 8;
    memcpy(p, &w, static_cast<size_t>(n));
    p += n;
    nbytes -= n;
  }
}

unsigned get_random_int() {
  unsigned v;
  get_random_bytes(&v, sizeof(v));
  return v;
}

}  // namespace krevo
