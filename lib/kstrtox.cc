// Strict number parsing and the digit scanner shared with the lenient readers.
#include <krevo/ctype.h>
#include <krevo/errno.h>
#include <krevo/kstrtox.h>
#include <krevo/math64.h>
#include "asm/uaccess.h"

namespace krevo {

const char* _parse_integer_fixup_radix(const char* s, unsigned int* base) {
  if (*base == 0) {
    if (s[0] == '0') {
      if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
        *base = 16;
      else
        *base = 8;
    } else {
      *base = 10;
    }
  }
  if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x') s += 2;
  return s;
}

unsigned int _parse_integer(const char* s, unsigned int base, unsigned long long* p) {
  unsigned long long res = 0;
  unsigned int rv = 0;
  for (;; s++) {
    unsigned int c = static_cast<unsigned char>(*s);
    unsigned int lc = c | 0x20;  // letters of either case (no table fold here)
    unsigned int val;
    if (c >= '0' && c <= '9')
      val = c - '0';
    else if (lc >= 'a' && lc <= 'f')
      val = lc - 'a' + 10;
    else
      break;
    if (val >= base) break;
    // Only a value with one of its top four bits set can wrap (bases up to 16).
    if (unlikely(res & (~0ull << 60))) {
      if (res > div_u64(~0ull - val, base)) rv |= KSTRTOX_OVERFLOW;
    }
    res = res * base + val;
    rv++;
  }
  *p = res;
  return rv;
}

namespace {

int kstrtoull_core(const char* s, unsigned int base, unsigned long long* res) {
  unsigned long long r;
  s = _parse_integer_fixup_radix(s, &base);
  unsigned int rv = _parse_integer(s, base, &r);
  if (rv & KSTRTOX_OVERFLOW) return -ERANGE;
  if (rv == 0) return -EINVAL;
  s += rv;
  if (*s == '\n') s++;
  if (*s) return -EINVAL;
  *res = r;
  return 0;
}

template <typename T>
int kstrto_unsigned(const char* s, unsigned int base, T* res) {
  unsigned long long tmp;
  int rv = kstrtoull(s, base, &tmp);
  if (rv < 0) return rv;
  if (tmp != static_cast<T>(tmp)) return -ERANGE;
  *res = static_cast<T>(tmp);
  return 0;
}

template <typename T>
int kstrto_signed(const char* s, unsigned int base, T* res) {
  long long tmp;
  int rv = kstrtoll(s, base, &tmp);
  if (rv < 0) return rv;
  if (tmp != static_cast<T>(tmp)) return -ERANGE;
  *res = static_cast<T>(tmp);
  return 0;
}

// Copies at most max bytes of user text into a terminated local buffer and parses it.
template <size_t Max, typename F>
int from_user(const char* s, size_t count, F parse) {
  char buf[Max + 1];
  if (count > Max) count = Max;
  if (copy_from_user(buf, s, count)) return -EFAULT;
  buf[count] = '\0';
  return parse(buf);
}

}  // namespace

int kstrtoull(const char* s, unsigned int base, unsigned long long* res) {
  if (s[0] == '+') s++;
  return kstrtoull_core(s, base, res);
}

int kstrtoll(const char* s, unsigned int base, long long* res) {
  unsigned long long tmp;
  if (s[0] == '-') {
    int rv = kstrtoull_core(s + 1, base, &tmp);
    if (rv < 0) return rv;
    if (static_cast<long long>(0ull - tmp) > 0) return -ERANGE;
    *res = static_cast<long long>(0ull - tmp);
  } else {
    int rv = kstrtoull(s, base, &tmp);
    if (rv < 0) return rv;
    if (static_cast<long long>(tmp) < 0) return -ERANGE;
    *res = static_cast<long long>(tmp);
  }
  return 0;
}

int _kstrtoul(const char* s, unsigned int base, unsigned long* res) { return kstrto_unsigned(s, base, res); }
int _kstrtol(const char* s, unsigned int base, long* res) { return kstrto_signed(s, base, res); }
int kstrtouint(const char* s, unsigned int base, unsigned int* res) { return kstrto_unsigned(s, base, res); }
int kstrtoint(const char* s, unsigned int base, int* res) { return kstrto_signed(s, base, res); }
int kstrtou16(const char* s, unsigned int base, u16* res) { return kstrto_unsigned(s, base, res); }
int kstrtos16(const char* s, unsigned int base, s16* res) { return kstrto_signed(s, base, res); }
int kstrtou8(const char* s, unsigned int base, u8* res) { return kstrto_unsigned(s, base, res); }
int kstrtos8(const char* s, unsigned int base, s8* res) { return kstrto_signed(s, base, res); }

int kstrtobool(const char* s, bool* res) {
  if (!s) return -EINVAL;
  switch (s[0]) {
    case 'y': case 'Y': case '1':
      *res = true;
      return 0;
    case 'n': case 'N': case '0':
      *res = false;
      return 0;
    case 'o': case 'O':
      switch (s[1]) {
        case 'n': case 'N':
          *res = true;
          return 0;
        case 'f': case 'F':
          *res = false;
          return 0;
        default:
          break;
      }
      break;
    default:
      break;
  }
  return -EINVAL;
}

#define KSTRTO_FROM_USER(name, max, type)                                                  \
  int name##_from_user(const char* s, size_t count, unsigned int base, type* res) {        \
    return from_user<max>(s, count, [&](const char* b) { return name(b, base, res); });    \
  }
KSTRTO_FROM_USER(kstrtoull, 66, unsigned long long)
KSTRTO_FROM_USER(kstrtoll, 66, long long)
KSTRTO_FROM_USER(kstrtoul, 34, unsigned long)
KSTRTO_FROM_USER(kstrtol, 34, long)
KSTRTO_FROM_USER(kstrtouint, 34, unsigned int)
KSTRTO_FROM_USER(kstrtoint, 34, int)
KSTRTO_FROM_USER(kstrtou16, 18, u16)
KSTRTO_FROM_USER(kstrtos16, 18, s16)
KSTRTO_FROM_USER(kstrtou8, 10, u8)
KSTRTO_FROM_USER(kstrtos8, 10, s8)
#undef KSTRTO_FROM_USER

int kstrtobool_from_user(const char* s, size_t count, bool* res) {
  return from_user<3>(s, count, [&](const char* b) { return kstrtobool(b, res); });
}

}  // namespace krevo
