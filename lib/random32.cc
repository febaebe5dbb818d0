// The fast pseudo-random generator: L'Ecuyer's four-component combined Tausworthe
// generator (LFSR113, period about 2^113), one state per processor, seeded weakly at the
// core start-up level, fully from the random pool at the late level, and then with fresh
// pool bytes in its first word every 40 to 79 seconds.
#include <krevo/init.h>
#include <krevo/jiffies.h>
#include <krevo/random.h>
#include <krevo/smp.h>
#include <krevo/spinlock.h>
#include <krevo/timer.h>
#include "asm/timex.h"

namespace krevo {

DEFINE_PER_CPU(rnd_state, net_rand_state);
timer_list seed_timer;

namespace {

DEFINE_SPINLOCK(reseed_lock);
bool reseed_latch;

// The bounds below which a word degenerates.
constexpr u32 BOUND1 = 2, BOUND2 = 8, BOUND3 = 16, BOUND4 = 128;

constexpr u32 seed_rule(u32 x, u32 m) { return x < m ? x + m : x; }

constexpr u32 tausworthe(u32 s, unsigned a, unsigned b, u32 mask, unsigned d) {
  return ((s & mask) << d) ^ (((s << a) ^ s) >> b);
}

constexpr u32 lcg(u32 x) { return x * 69069u; }

constexpr unsigned RESEED_MIN_SECS = 40, RESEED_SPREAD_SECS = 40;

}  // namespace

u32 prandom_u32_state(rnd_state* state) {
  state->s1 = tausworthe(state->s1, 6, 13, 0xFFFFFFFEu, 18);
  state->s2 = tausworthe(state->s2, 2, 27, 0xFFFFFFF8u, 2);
  state->s3 = tausworthe(state->s3, 13, 21, 0xFFFFFFF0u, 7);
  state->s4 = tausworthe(state->s4, 3, 12, 0xFFFFFF80u, 13);
  return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

u32 prandom_u32() { return prandom_u32_state(this_cpu_ptr(net_rand_state)); }

void prandom_bytes_state(rnd_state* state, void* buf, size_t nbytes) {
  auto* p = static_cast<u8*>(buf);
  for (; nbytes >= 4; nbytes -= 4, p += 4) {
    u32 v = prandom_u32_state(state);
    __builtin_memcpy(p, &v, 4);  // little-endian, as the box stores words
  }
  if (nbytes) {
    u32 v = prandom_u32_state(state);
    for (; nbytes; nbytes--, v >>= 8) *p++ = static_cast<u8>(v);
  }
}

void prandom_bytes(void* buf, size_t nbytes) { prandom_bytes_state(this_cpu_ptr(net_rand_state), buf, nbytes); }

void prandom_warmup(rnd_state* state) {
  for (int i = 0; i < 10; i++) prandom_u32_state(state);
}

void prandom_seed(u32 entropy) {
  // No lock: racing with a step on another processor only mixes the state further.
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
    rnd_state* state = per_cpu_ptr(net_rand_state, cpu);
    state->s1 = seed_rule(state->s1 ^ entropy, BOUND1);
    prandom_warmup(state);
  }
}

int prandom_init() {
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
    rnd_state* state = per_cpu_ptr(net_rand_state, cpu);
    u32 weak = static_cast<u32>((cpu + jiffies) ^ random_get_entropy());
    state->s1 = seed_rule(lcg(weak), BOUND1);
    state->s2 = seed_rule(lcg(state->s1), BOUND2);
    state->s3 = seed_rule(lcg(state->s2), BOUND3);
    state->s4 = seed_rule(lcg(state->s3), BOUND4);
    prandom_warmup(state);
  }
  return 0;
}
core_initcall(prandom_init);

void prandom_seed_full_state(percpu_var<rnd_state>* pcpu_state) {
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
    rnd_state* state = per_cpu_ptr(*pcpu_state, cpu);
    u32 seeds[4];
    get_random_bytes(seeds, sizeof(seeds));
    state->s1 = seed_rule(seeds[0], BOUND1);
    state->s2 = seed_rule(seeds[1], BOUND2);
    state->s3 = seed_rule(seeds[2], BOUND3);
    state->s4 = seed_rule(seeds[3], BOUND4);
    prandom_warmup(state);
  }
}

void __prandom_reseed(bool late) {
  unsigned long flags;
  local_irq_save(flags);
  // A reseed already running (possibly further up this call chain) is enough.
  if (!spin_trylock(&reseed_lock)) {
    local_irq_restore(flags);
    return;
  }
  if (!reseed_latch || late) {
    reseed_latch = true;
    prandom_seed_full_state(&net_rand_state);
  }
  spin_unlock(&reseed_lock);
  local_irq_restore(flags);
}

void prandom_reseed_late() { __prandom_reseed(true); }

void __prandom_timer(unsigned long) {
  u32 entropy;
  get_random_bytes(&entropy, sizeof(entropy));
  prandom_seed(entropy);
  // 40 to 79 seconds from now.
  u32 r = static_cast<u32>((static_cast<u64>(prandom_u32()) * RESEED_SPREAD_SECS) >> 32);
  seed_timer.expires = jiffies + __msecs_to_jiffies((RESEED_MIN_SECS + r) * 1000);
  add_timer(&seed_timer);
}

int prandom_reseed() {
  __prandom_reseed(false);
  setup_timer(&seed_timer, __prandom_timer, 0);
  seed_timer.expires = jiffies + msecs_to_jiffies(RESEED_MIN_SECS * 1000);
  add_timer(&seed_timer);
  return 0;
}
late_initcall(prandom_reseed);

}  // namespace krevo
