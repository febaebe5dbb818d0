// Fast pseudo-random numbers (interim: one shared generator, seeded from the kernel's
// random-number generator on first use).
#include <krevo/random.h>
#include <krevo/spinlock.h>

namespace krevo {

namespace {
DEFINE_SPINLOCK(prandom_lock);
u32 prandom_state;
}  // namespace

u32 prandom_u32() {
  SpinLockIrqSave g(prandom_lock);
  u32 x = prandom_state;
  if (!x) x = get_random_int() | 1;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  prandom_state = x;
  return x;
}

}  // namespace krevo
