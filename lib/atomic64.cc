// 64-bit atomics on hashed spin locks. The lock array is static zeroed data, so the
// locks are free from the start without any set-up call.
#include <krevo/atomic64.h>
#include <krevo/spinlock.h>

namespace krevo {

namespace {

struct alignas(64) atomic64_lock_slot {
  raw_spinlock_t lock;
};
static_assert(sizeof(atomic64_lock_slot) == 64);

atomic64_lock_slot atomic64_lock[NR_ATOMIC64_LOCKS];
static_assert(sizeof(atomic64_lock) == 1024);

raw_spinlock_t& lock_addr(const atomic64_t* v) {
  return atomic64_lock[atomic64_lock_index(reinterpret_cast<uintptr_t>(v))].lock;
}

// Runs op on the value under its lock with interrupts off; op returns the result.
template <typename Op>
s64 locked(const atomic64_t* v, Op op) {
  SpinLockIrqSave g(lock_addr(v));
  return op(const_cast<atomic64_t*>(v)->counter);
}

// Wrap-around arithmetic without signed overflow.
s64 wrap_add(s64 a, s64 b) { return static_cast<s64>(static_cast<u64>(a) + static_cast<u64>(b)); }
s64 wrap_sub(s64 a, s64 b) { return static_cast<s64>(static_cast<u64>(a) - static_cast<u64>(b)); }

}  // namespace

s64 atomic64_read(const atomic64_t* v) {
  return locked(v, [](s64& c) { return c; });
}
void atomic64_set(atomic64_t* v, s64 i) {
  locked(v, [i](s64& c) { return c = i; });
}

// The operations in the three forms: no result, the new value, the old value.
#define ATOMIC64_OP(name, expr)                                                            \
  void atomic64_##name(s64 a, atomic64_t* v) {                                             \
    locked(v, [a](s64& c) { return c = expr; });                                           \
  }                                                                                        \
  s64 atomic64_##name##_return(s64 a, atomic64_t* v) {                                     \
    return locked(v, [a](s64& c) { return c = expr; });                                    \
  }                                                                                        \
  s64 atomic64_fetch_##name(s64 a, atomic64_t* v) {                                        \
    return locked(v, [a](s64& c) { s64 old = c; c = expr; return old; });                  \
  }

ATOMIC64_OP(add, wrap_add(c, a))
ATOMIC64_OP(sub, wrap_sub(c, a))
ATOMIC64_OP(and, c & a)
ATOMIC64_OP(or, c | a)
ATOMIC64_OP(xor, c ^ a)
#undef ATOMIC64_OP

s64 atomic64_dec_if_positive(atomic64_t* v) {
  return locked(v, [](s64& c) {
    s64 r = wrap_sub(c, 1);
    if (r >= 0) c = r;
    return r;
  });
}

s64 atomic64_cmpxchg(atomic64_t* v, s64 o, s64 n) {
  return locked(v, [o, n](s64& c) {
    s64 old = c;
    if (old == o) c = n;
    return old;
  });
}

s64 atomic64_xchg(atomic64_t* v, s64 n) {
  return locked(v, [n](s64& c) {
    s64 old = c;
    c = n;
    return old;
  });
}

int atomic64_add_unless(atomic64_t* v, s64 a, s64 u) {
  return static_cast<int>(locked(v, [a, u](s64& c) -> s64 {
    if (c == u) return 0;
    c = wrap_add(c, a);
    return 1;
  }));
}

}  // namespace krevo
