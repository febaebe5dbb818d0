// Compiler helpers shared by all kernel code.
#pragma once

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#undef __always_inline  // the host C library may define it first
#define __always_inline inline __attribute__((always_inline))
#define __noreturn __attribute__((noreturn))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __aligned(n) __attribute__((aligned(n)))
#define __packed __attribute__((packed))
#define __maybe_unused __attribute__((unused))
// Marks a pointer into user space (documentation only).
#define __user

// Start-up code and data. The hosted image cannot hand its own pages back to the page
// allocator, so the markers only document what is start-up only.
#define __init
#define __initdata
#define __exit

// The lock text and the scheduler text: named sections whose bounds the linker provides
// (__start_/__stop_ plus the section name), so that an address can be told to lie in a
// lock or sleeping function.
#define __lockfunc __attribute__((section("krevo_lock_text"), noinline))
#define __sched __attribute__((section("krevo_sched_text")))

namespace krevo {

inline void barrier() { asm volatile("" ::: "memory"); }

template <typename T>
__always_inline T READ_ONCE(const T& x) {
  return *static_cast<const volatile T*>(&x);
}
template <typename T, typename V>
__always_inline void WRITE_ONCE(T& x, V v) {
  *static_cast<volatile T*>(&x) = static_cast<T>(v);
}

inline void smp_mb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void smp_rmb() { __atomic_thread_fence(__ATOMIC_ACQUIRE); }
inline void smp_wmb() { __atomic_thread_fence(__ATOMIC_RELEASE); }

}  // namespace krevo

#define container_of(ptr, type, member) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - __builtin_offsetof(type, member)))
