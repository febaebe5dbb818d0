// Random numbers: bytes from the system's random pool, and the fast pseudo-random
// generator (not unpredictable: for statistics, hints and jitter, never for secrets).
#pragma once
#include <krevo/smp.h>
#include <krevo/types.h>

namespace krevo {

// The random pool.
void get_random_bytes(void* buf, int nbytes);
// A random word from the pool.
unsigned long get_random_long();

// The four-word state of the combined Tausworthe generator; each word has a lower bound
// below which the generator degenerates (2, 8, 16, 128).
struct rnd_state {
  u32 s1, s2, s3, s4;
};

u32 prandom_u32_state(rnd_state* state);
void prandom_bytes_state(rnd_state* state, void* buf, size_t nbytes);
// Seeds every processor's state of the set fully from the random pool.
void prandom_seed_full_state(percpu_var<rnd_state>* pcpu_state);

// Runs the generator 10 steps, discarding the outputs.
void prandom_warmup(rnd_state* state);

// On the current processor's state.
u32 prandom_u32();
void prandom_bytes(void* buf, size_t nbytes);
// Mixes 32 bits into the first word of every processor's state.
void prandom_seed(u32 entropy);
// The guarded full reseed of the per-processor states: runs once unless forced, and not
// at all while another one is running.
void __prandom_reseed(bool late);
void prandom_reseed_late();

// Start-up (core level: weak seeding; late level: the first full reseed and the start of
// the periodic one) and the periodic reseed's timer function.
int prandom_init();
int prandom_reseed();
void __prandom_timer(unsigned long dontcare);

}  // namespace krevo
