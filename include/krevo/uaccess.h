// Access to user memory (interim: the address-limit check and byte copies; user address
// spaces do not exist yet, so every access below 0x80000000 faults).
#pragma once
#include <krevo/types.h>
#include "asm/thread_info.h"

namespace krevo {

// The address-limit mask of the running thread: USER_DS while user accesses are
// checked, KERNEL_DS while kernel addresses pass as "user" addresses.
using mm_segment_t = u32;
constexpr mm_segment_t USER_DS = 0x80000000u, KERNEL_DS = 0;

inline mm_segment_t get_fs() { return current_thread_info()->addr_limit; }
inline void set_fs(mm_segment_t s) { current_thread_info()->addr_limit = s; }

// Whether [addr, addr + size) passes the running thread's address limit.
inline bool access_ok(const void* addr, unsigned long size) {
  u32 a = static_cast<u32>(reinterpret_cast<uintptr_t>(addr));
  return ((a | (a + size) | size) & get_fs()) == 0;
}

// Copies n bytes from user memory after the range check; returns the bytes not copied
// (the rest of the destination is zero-filled).
unsigned long copy_from_user(void* to, const void* from, unsigned long n);
// The same without the range check.
unsigned long __copy_from_user(void* to, const void* from, unsigned long n);

// Reads one byte of user memory without the range check: 0, or -EFAULT on a fault.
int __get_user_u8(u8* dst, const void* from);

}  // namespace krevo
