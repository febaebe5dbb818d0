// Atomic operations on kernel words, on the compiler's atomic built-ins (the host's
// <atomic> pulls the host C library's headers along, so kernel code does not use it).
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>

namespace krevo {

enum class mo : int {
  relaxed = __ATOMIC_RELAXED, acquire = __ATOMIC_ACQUIRE, release = __ATOMIC_RELEASE,
  acq_rel = __ATOMIC_ACQ_REL, seq_cst = __ATOMIC_SEQ_CST,
};

// A word accessed only atomically.
template <typename T>
struct Atomic {
  T v{};

  constexpr Atomic() = default;
  constexpr Atomic(T x) : v(x) {}
  Atomic(const Atomic&) = delete;
  Atomic& operator=(const Atomic&) = delete;

  T load(mo o = mo::seq_cst) const { return __atomic_load_n(&v, static_cast<int>(o)); }
  void store(T x, mo o = mo::seq_cst) { __atomic_store_n(&v, x, static_cast<int>(o)); }
  T exchange(T x, mo o = mo::seq_cst) { return __atomic_exchange_n(&v, x, static_cast<int>(o)); }
  bool compare_exchange(T& expected, T desired, mo o = mo::seq_cst) {
    int fail = o == mo::acq_rel ? __ATOMIC_ACQUIRE : o == mo::release ? __ATOMIC_RELAXED : static_cast<int>(o);
    return __atomic_compare_exchange_n(&v, &expected, desired, false, static_cast<int>(o), fail);
  }
  T fetch_add(T x, mo o = mo::seq_cst) { return __atomic_fetch_add(&v, x, static_cast<int>(o)); }
  T fetch_sub(T x, mo o = mo::seq_cst) { return __atomic_fetch_sub(&v, x, static_cast<int>(o)); }
  T fetch_or(T x, mo o = mo::seq_cst) { return __atomic_fetch_or(&v, x, static_cast<int>(o)); }
  T fetch_and(T x, mo o = mo::seq_cst) { return __atomic_fetch_and(&v, x, static_cast<int>(o)); }
  T fetch_xor(T x, mo o = mo::seq_cst) { return __atomic_fetch_xor(&v, x, static_cast<int>(o)); }
};

inline void atomic_fence(mo o = mo::seq_cst) { __atomic_thread_fence(static_cast<int>(o)); }

// The kernel's counter type and its operations.
struct atomic_t { volatile int counter; };
#define ATOMIC_INIT(i) {(i)}

__always_inline int atomic_read(const atomic_t* a) { return __atomic_load_n(&a->counter, __ATOMIC_RELAXED); }
__always_inline void atomic_set(atomic_t* a, int i) { __atomic_store_n(&a->counter, i, __ATOMIC_RELAXED); }
__always_inline void atomic_add(int i, atomic_t* a) { __atomic_fetch_add(&a->counter, i, __ATOMIC_RELAXED); }
__always_inline void atomic_sub(int i, atomic_t* a) { __atomic_fetch_sub(&a->counter, i, __ATOMIC_RELAXED); }
__always_inline void atomic_inc(atomic_t* a) { atomic_add(1, a); }
__always_inline void atomic_dec(atomic_t* a) { atomic_sub(1, a); }
__always_inline int atomic_add_return(int i, atomic_t* a) { return __atomic_add_fetch(&a->counter, i, __ATOMIC_SEQ_CST); }
__always_inline int atomic_sub_return(int i, atomic_t* a) { return __atomic_sub_fetch(&a->counter, i, __ATOMIC_SEQ_CST); }
__always_inline int atomic_inc_return(atomic_t* a) { return atomic_add_return(1, a); }
__always_inline int atomic_dec_return(atomic_t* a) { return atomic_sub_return(1, a); }
__always_inline bool atomic_dec_and_test(atomic_t* a) { return atomic_sub_return(1, a) == 0; }
__always_inline bool atomic_inc_and_test(atomic_t* a) { return atomic_add_return(1, a) == 0; }
__always_inline bool atomic_add_negative(int i, atomic_t* a) { return atomic_add_return(i, a) < 0; }
__always_inline int atomic_xchg(atomic_t* a, int n) { return __atomic_exchange_n(&a->counter, n, __ATOMIC_SEQ_CST); }
__always_inline int atomic_cmpxchg(atomic_t* a, int old, int n) {
  int expected = old;
  __atomic_compare_exchange_n(&a->counter, &expected, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;
}
// Adds i unless the counter is u: whether it added.
__always_inline bool atomic_add_unless(atomic_t* a, int i, int u) {
  int c = atomic_read(a);
  while (c != u) {
    if (__atomic_compare_exchange_n(&a->counter, &c, c + i, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
      return true;
  }
  return false;
}
__always_inline bool atomic_inc_not_zero(atomic_t* a) { return atomic_add_unless(a, 1, 0); }

}  // namespace krevo
