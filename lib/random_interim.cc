// Random sources (interim stand-ins, replaced by the random-number driver and the
// pseudo-random generator): a shared xorshift state stepped under an atomic exchange.
// Not suitable for keys; the definitions are weak so that the real ones take over.
#include <krevo/atomic.h>
#include <krevo/random.h>

namespace krevo {

namespace {

Atomic<u32> state{0x2545F491u};

u32 next() {
  u32 s = state.load(mo::relaxed), n;
  do {
    n = s;
    n ^= n << 13;
    n ^= n >> 17;
    n ^= n << 5;
  } while (!state.compare_exchange(s, n, mo::relaxed));
  return n;
}

void fill(void* buf, size_t n) {
  u8* p = static_cast<u8*>(buf);
  while (n) {
    u32 v = next();
    for (int i = 0; i < 4 && n; i++, n--, v >>= 8) *p++ = static_cast<u8>(v);
  }
}

}  // namespace

__attribute__((weak)) u32 prandom_u32() { return next(); }
__attribute__((weak)) void prandom_bytes(void* buf, size_t nbytes) { fill(buf, nbytes); }
__attribute__((weak)) void get_random_bytes(void* buf, int nbytes) {
  if (nbytes > 0) fill(buf, static_cast<size_t>(nbytes));
}

}  // namespace krevo
