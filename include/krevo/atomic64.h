// 64-bit atomic values. The processor has no 64-bit atomic instruction: every operation
// runs under one of 16 spin locks chosen by hashing the value's address, with local
// interrupts off, so that interrupt handlers and both processors may share a value.
#pragma once
#include <krevo/types.h>

namespace krevo {

struct atomic64_t {
  aligned_s64 counter;  // low word first
};
static_assert(sizeof(atomic64_t) == 8 && alignof(atomic64_t) == 8);
#define ATOMIC64_INIT(i) {(i)}

constexpr unsigned NR_ATOMIC64_LOCKS = 16;
// The lock of a value: values in the same 64-byte line always share one.
constexpr unsigned atomic64_lock_index(uintptr_t addr) {
  return static_cast<unsigned>(((addr >> 6) ^ (addr >> 14) ^ (addr >> 22)) & (NR_ATOMIC64_LOCKS - 1));
}

s64 atomic64_read(const atomic64_t* v);
void atomic64_set(atomic64_t* v, s64 i);
void atomic64_add(s64 a, atomic64_t* v);
s64 atomic64_add_return(s64 a, atomic64_t* v);
s64 atomic64_fetch_add(s64 a, atomic64_t* v);
void atomic64_sub(s64 a, atomic64_t* v);
s64 atomic64_sub_return(s64 a, atomic64_t* v);
s64 atomic64_fetch_sub(s64 a, atomic64_t* v);
void atomic64_and(s64 a, atomic64_t* v);
s64 atomic64_and_return(s64 a, atomic64_t* v);
s64 atomic64_fetch_and(s64 a, atomic64_t* v);
void atomic64_or(s64 a, atomic64_t* v);
s64 atomic64_or_return(s64 a, atomic64_t* v);
s64 atomic64_fetch_or(s64 a, atomic64_t* v);
void atomic64_xor(s64 a, atomic64_t* v);
s64 atomic64_xor_return(s64 a, atomic64_t* v);
s64 atomic64_fetch_xor(s64 a, atomic64_t* v);
// Decrements only when the result is not negative; returns the value less one either way.
s64 atomic64_dec_if_positive(atomic64_t* v);
s64 atomic64_cmpxchg(atomic64_t* v, s64 o, s64 n);
s64 atomic64_xchg(atomic64_t* v, s64 n);
// Adds a unless the value is u; 1 when it added.
int atomic64_add_unless(atomic64_t* v, s64 a, s64 u);

inline void atomic64_inc(atomic64_t* v) { atomic64_add(1, v); }
inline void atomic64_dec(atomic64_t* v) { atomic64_sub(1, v); }
inline s64 atomic64_inc_return(atomic64_t* v) { return atomic64_add_return(1, v); }
inline s64 atomic64_dec_return(atomic64_t* v) { return atomic64_sub_return(1, v); }
inline bool atomic64_dec_and_test(atomic64_t* v) { return atomic64_sub_return(1, v) == 0; }
inline bool atomic64_inc_not_zero(atomic64_t* v) { return atomic64_add_unless(v, 1, 0); }

}  // namespace krevo
