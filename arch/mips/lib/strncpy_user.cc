// The user-string routines: measure and copy a NUL-terminated string from user memory.
//
// Each checks the source address (not its length) against the address-limit mask,
// then walks the string; a fault on a user byte ends in the fix-up of its site, which
// returns the routine's failure value (0 for the lengths, -EFAULT for the copy). The
// kernel names are the same code, and the nocheck entries enter it after the check.
// User bytes are fetched a page piece at a time into a small buffer; the walk itself
// stops where the box's byte loop stops.
#include <krevo/errno.h>
#include "asm/thread_info.h"
#include "asm/uaccess.h"
#include "uaccess_site.h"

namespace krevo {

namespace {

using uaccess::mapped;
using uaccess::ptr;
using uaccess::room;

constexpr u32 PIECE = 128;

inline bool address_fails(const void* s) {
  return uaccess::addr(s) & current_thread_info()->addr_limit;
}

// Walks the bytes from a up to `limit` bytes (or without limit), handing each piece to
// `take` (pointer, count), which returns how many it used (fewer: the walk stops).
// Returns false after a fault.
template <typename Take>
bool walk(u32 a, u32 limit, bool bounded, uaccess::Site site, Take take) {
  u8 buf[PIECE];
  for (u32 done = 0; !bounded || done < limit;) {
    u32 p = a + done;
    u32 n = room(p);
    if (n > PIECE) n = PIECE;
    if (bounded && n > limit - done) n = limit - done;
    const u8* bytes;
    if (mapped(p)) {
      if (!uaccess::access(p, buf, n, false, site)) return false;
      bytes = buf;
    } else {
      bytes = ptr<const u8>(p);
    }
    u32 used = take(bytes, n);
    done += used;
    if (used < n) break;
  }
  return true;
}

long strncpy_body(char* dst, const char* src, long count) {
  if (count <= 0) return 0;
  u32 s = uaccess::addr(src);
  long res = 0;
  bool nul = false;
  bool ok = walk(s, static_cast<u32>(count), true, UACCESS_SITE(__strncpy_from_user_load),
                 [&](const u8* b, u32 n) -> u32 {
                   for (u32 i = 0; i < n; i++) {
                     dst[res] = static_cast<char>(b[i]);
                     if (!b[i]) {
                       nul = true;
                       return i;
                     }
                     res++;
                   }
                   return n;
                 });
  (void)nul;
  if (!ok) return -EFAULT;
  // A copy that ran across 0x80000000 fails.
  if ((s ^ (s + static_cast<u32>(res))) & 0x80000000u) return -EFAULT;
  return res;
}

long strnlen_body(const char* str, long n) {
  u32 limit = n > 0 ? static_cast<u32>(n) : 0;
  u32 len = 0;
  bool nul = false;
  bool ok = walk(uaccess::addr(str), limit, true, UACCESS_SITE(__strnlen_user_load),
                 [&](const u8* b, u32 k) -> u32 {
                   for (u32 i = 0; i < k; i++)
                     if (!b[i]) {
                       nul = true;
                       len += i;
                       return i;
                     }
                   len += k;
                   return k;
                 });
  if (!ok) return 0;
  return static_cast<long>((nul ? len : limit) + 1);
}

long strlen_body(const char* str) {
  u32 len = 0;
  bool ok = walk(uaccess::addr(str), 0, false, UACCESS_SITE(__strlen_user_load),
                 [&](const u8* b, u32 k) -> u32 {
                   for (u32 i = 0; i < k; i++)
                     if (!b[i]) {
                       len += i;
                       return i;
                     }
                   len += k;
                   return k;
                 });
  return ok ? static_cast<long>(len + 1) : 0;
}

}  // namespace

long __strncpy_from_user_nocheck_asm(char* dst, const char __user* src, long count) {
  return strncpy_body(dst, src, count);
}
long __strncpy_from_kernel_nocheck_asm(char* dst, const char* src, long count) {
  return strncpy_body(dst, src, count);
}
long __strncpy_from_user_asm(char* dst, const char __user* src, long count) {
  if (address_fails(src)) return -EFAULT;
  return strncpy_body(dst, src, count);
}
long __strncpy_from_kernel_asm(char* dst, const char* src, long count) {
  return __strncpy_from_user_asm(dst, src, count);
}

long __strlen_user_asm(const char __user* s) {
  if (address_fails(s)) return 0;
  return strlen_body(s);
}
long __strlen_kernel_asm(const char* s) { return __strlen_user_asm(s); }

long __strnlen_user_nocheck_asm(const char __user* s, long n) { return strnlen_body(s, n); }
long __strnlen_kernel_nocheck_asm(const char* s, long n) { return strnlen_body(s, n); }
long __strnlen_user_asm(const char __user* s, long n) {
  if (address_fails(s)) return 0;
  return strnlen_body(s, n);
}
long __strnlen_kernel_asm(const char* s, long n) { return __strnlen_user_asm(s, n); }

}  // namespace krevo
