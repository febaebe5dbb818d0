// Access to user memory.
//
// The current thread's address limit is a mask: USER_DS (0x80000000) while user accesses
// are checked, KERNEL_DS (0) while kernel addresses pass as "user" addresses. A range
// [addr, addr + size) passes when (addr | (addr + size) | size) & mask is 0.
//
// The routines below never let a fault propagate: they return the bytes not copied or
// cleared, a zero length or -EFAULT. The copy-from, copy-to and clear wrappers are
// expanded at each caller.
#pragma once
#include <krevo/compiler.h>
#include <krevo/errno.h>
#include <krevo/string.h>
#include <krevo/types.h>
#include "asm/thread_info.h"

#define __user

namespace krevo {

// The address-limit mask of the running thread.
using mm_segment_t = u32;
constexpr mm_segment_t KERNEL_DS = 0;
constexpr mm_segment_t USER_DS = 0x80000000u;

inline mm_segment_t get_fs() { return current_thread_info()->addr_limit; }
inline void set_fs(mm_segment_t s) { current_thread_info()->addr_limit = s; }
constexpr mm_segment_t get_ds() { return KERNEL_DS; }
constexpr bool segment_eq(mm_segment_t a, mm_segment_t b) { return a == b; }

constexpr int VERIFY_READ = 0, VERIFY_WRITE = 1;

constexpr bool __access_ok(u32 addr, u32 size, u32 mask) {
  return ((addr | (addr + size) | size) & mask) == 0;
}
inline bool access_ok(const void __user* addr, size_t size) {
  return __access_ok(static_cast<u32>(reinterpret_cast<uintptr_t>(addr)), size, get_fs());
}
inline bool access_ok(int, const void __user* addr, size_t size) { return access_ok(addr, size); }

// The copy behind memcpy, covered by the exception table. Returns the bytes not
// copied; after a source fault the rest of the destination is cleared.
[[nodiscard]] size_t __copy_user(void* to, const void* from, size_t n);
// As __copy_user, but a source fault leaves the rest of the destination untouched.
[[nodiscard]] size_t __copy_user_inatomic(void* to, const void* from, size_t n);
// Clears n bytes; returns the bytes not cleared.
[[nodiscard]] size_t __bzero(void* addr, size_t n);

// The user-string routines. The kernel names are the same code; the nocheck entries
// skip the address check on the source.
[[nodiscard]] long __strncpy_from_user_asm(char* dst, const char __user* src, long count);
[[nodiscard]] long __strncpy_from_kernel_asm(char* dst, const char* src, long count);
[[nodiscard]] long __strncpy_from_user_nocheck_asm(char* dst, const char __user* src, long count);
[[nodiscard]] long __strncpy_from_kernel_nocheck_asm(char* dst, const char* src, long count);
[[nodiscard]] long __strlen_user_asm(const char __user* s);
[[nodiscard]] long __strlen_kernel_asm(const char* s);
[[nodiscard]] long __strnlen_user_asm(const char __user* s, long n);
[[nodiscard]] long __strnlen_kernel_asm(const char* s, long n);
[[nodiscard]] long __strnlen_user_nocheck_asm(const char __user* s, long n);
[[nodiscard]] long __strnlen_kernel_nocheck_asm(const char* s, long n);

[[nodiscard]] inline size_t copy_from_user(void* to, const void __user* from, size_t n) {
  if (likely(access_ok(VERIFY_READ, from, n))) return __copy_user(to, from, n);
  memset(to, 0, n);
  return n;
}

[[nodiscard]] inline size_t copy_to_user(void __user* to, const void* from, size_t n) {
  if (likely(access_ok(VERIFY_WRITE, to, n))) return __copy_user(to, from, n);
  return n;
}

[[nodiscard]] inline size_t __copy_from_user(void* to, const void __user* from, size_t n) {
  return __copy_user(to, from, n);
}
[[nodiscard]] inline size_t __copy_to_user(void __user* to, const void* from, size_t n) {
  return __copy_user(to, from, n);
}
[[nodiscard]] inline size_t __copy_from_user_inatomic(void* to, const void __user* from, size_t n) {
  return __copy_user_inatomic(to, from, n);
}
[[nodiscard]] inline size_t __copy_to_user_inatomic(void __user* to, const void* from, size_t n) {
  return __copy_user(to, from, n);
}

// One value of type T to or from a user address that was checked: 0 or -EFAULT (a
// faulting read leaves x 0).
template <class T>
[[nodiscard]] inline int __put_user(T x, void __user* p) {
  return __copy_to_user(p, &x, sizeof(T)) ? -EFAULT : 0;
}
template <class T>
[[nodiscard]] inline int __get_user(T& x, const void __user* p) {
  return __copy_from_user(&x, p, sizeof(T)) ? -EFAULT : 0;
}

[[nodiscard]] inline size_t __clear_user(void __user* addr, size_t n) { return __bzero(addr, n); }
[[nodiscard]] inline size_t clear_user(void __user* addr, size_t n) {
  if (likely(access_ok(VERIFY_WRITE, addr, n))) return __bzero(addr, n);
  return n;
}

[[nodiscard]] inline long strncpy_from_user(char* dst, const char __user* src, long count) {
  if (segment_eq(get_fs(), get_ds())) return __strncpy_from_kernel_asm(dst, src, count);
  return __strncpy_from_user_asm(dst, src, count);
}
[[nodiscard]] inline long __strncpy_from_user(char* dst, const char __user* src, long count) {
  if (segment_eq(get_fs(), get_ds())) return __strncpy_from_kernel_nocheck_asm(dst, src, count);
  return __strncpy_from_user_nocheck_asm(dst, src, count);
}
inline long strlen_user(const char __user* s) {
  if (segment_eq(get_fs(), get_ds())) return __strlen_kernel_asm(s);
  return __strlen_user_asm(s);
}
[[nodiscard]] inline long strnlen_user(const char __user* s, long n) {
  if (segment_eq(get_fs(), get_ds())) return __strnlen_kernel_asm(s, n);
  return __strnlen_user_asm(s, n);
}
[[nodiscard]] inline long __strnlen_user(const char __user* s, long n) {
  if (segment_eq(get_fs(), get_ds())) return __strnlen_kernel_nocheck_asm(s, n);
  return __strnlen_user_nocheck_asm(s, n);
}

}  // namespace krevo
