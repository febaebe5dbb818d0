// Access to user memory (interim).
#include <krevo/errno.h>
#include <krevo/string.h>
#include <krevo/uaccess.h>

namespace krevo {

namespace {

// Kernel addresses (0x80000000 and up) are reached directly; there are no user
// address spaces yet, so a lower address is a fault.
bool reachable(const void* p, unsigned long n) {
  u32 a = static_cast<u32>(reinterpret_cast<uintptr_t>(p));
  return a >= 0x80000000u && a + n >= a;
}

}  // namespace

unsigned long __copy_from_user(void* to, const void* from, unsigned long n) {
  if (!reachable(from, n)) {
    memset(to, 0, n);
    return n;
  }
  memcpy(to, from, n);
  return 0;
}

unsigned long copy_from_user(void* to, const void* from, unsigned long n) {
  if (!access_ok(from, n)) {
    memset(to, 0, n);
    return n;
  }
  return __copy_from_user(to, from, n);
}

int __get_user_u8(u8* dst, const void* from) {
  if (!reachable(from, 1)) {
    *dst = 0;
    return -EFAULT;
  }
  *dst = *static_cast<const u8*>(from);
  return 0;
}

}  // namespace krevo
