// Access to user memory: the processor's routines and their in-place wrappers, and the
// fault-safe probes of kernel memory.
#pragma once
#include "asm/uaccess.h"

namespace krevo {

// Whether native code may load from the kernel page that holds addr without ending the
// host process (any address below 0x80000000 is user memory and counts as backed: the
// user-copy routines reach it through the processor and take its faults).
[[nodiscard]] bool kernel_page_backed(u32 addr);

// Copies that a bad kernel or user address cannot turn into a fault: 0, or -EFAULT when
// any byte was not copied.
[[nodiscard]] long probe_kernel_read(void* dst, const void* src, size_t size);
[[nodiscard]] long probe_kernel_write(void* dst, const void* src, size_t size);
// Copies a string of at most count bytes; bytes consumed including the NUL, 0 for
// count <= 0, or -EFAULT. The destination is always terminated.
[[nodiscard]] long strncpy_from_unsafe(char* dst, const void* unsafe_addr, long count);

// Kernel copies of user buffers and strings (GFP_KERNEL; may sleep): the copy or an
// error pointer.
[[nodiscard]] void* memdup_user(const void __user* src, size_t len);
[[nodiscard]] void* memdup_user_nul(const void __user* src, size_t len);
[[nodiscard]] char* strndup_user(const char __user* s, long n);

}  // namespace krevo
