// Formatted scanning and the lenient number readers.
//
// They never report errors: the caller learns what was read from the number of
// assignments or from the end pointer.
#include "vsprintf.h"

#include <cstdarg>
#include <krevo/ctype.h>
#include <krevo/kernel.h>
#include <krevo/kstrtox.h>
#include <krevo/math64.h>
#include <krevo/string.h>

namespace krevo {

unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base) {
  unsigned long long result;
  cp = _parse_integer_fixup_radix(cp, &base);
  unsigned int rv = _parse_integer(cp, base, &result);
  // An overflow is not reported: the value is what the multiply-add produced.
  cp += (rv & ~KSTRTOX_OVERFLOW);
  if (endp) *endp = const_cast<char*>(cp);
  return result;
}

unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base) {
  return static_cast<unsigned long>(simple_strtoull(cp, endp, base));
}

long simple_strtol(const char* cp, char** endp, unsigned int base) {
  if (*cp == '-') return static_cast<long>(0ul - simple_strtoul(cp + 1, endp, base));
  return static_cast<long>(simple_strtoul(cp, endp, base));
}

long long simple_strtoll(const char* cp, char** endp, unsigned int base) {
  if (*cp == '-') return static_cast<long long>(0ull - simple_strtoull(cp + 1, endp, base));
  return static_cast<long long>(simple_strtoull(cp, endp, base));
}

namespace {

// The character set of a %[ conversion: one bit per byte value.
struct CharSet {
  u32 bits[8] = {};
  void set(u8 c) { bits[c >> 5] |= 1u << (c & 31); }
  void clear(u8 c) { bits[c >> 5] &= ~(1u << (c & 31)); }
  bool test(u8 c) const { return bits[c >> 5] & (1u << (c & 31)); }
  void complement() {
    for (u32& w : bits) w = ~w;
  }
};

constexpr s16 SHRT_MAX_ = 0x7FFF;

}  // namespace

int vsscanf(const char* buf, const char* fmt, va_list args) {
  const char* str = buf;
  int num = 0;

  while (*fmt) {
    // White space in the format matches any amount of it (none included).
    if (isspace(*fmt)) {
      fmt = skip_spaces(++fmt);
      str = skip_spaces(str);
    }
    // Anything else but a conversion must match exactly.
    if (*fmt != '%' && *fmt) {
      if (*fmt++ != *str++) break;
      continue;
    }
    if (!*fmt) break;
    ++fmt;

    // Suppressed: skip both up to the next white space.
    if (*fmt == '*') {
      if (!*str) break;
      while (!isspace(*fmt) && *fmt != '%' && *fmt) {
        if (*fmt == '[') return num;  // suppressed sets are not supported
        fmt++;
      }
      while (!isspace(*str) && *str) str++;
      continue;
    }

    s16 field_width = -1;
    if (isdigit(*fmt)) {
      field_width = static_cast<s16>(skip_atoi(&fmt));
      if (field_width <= 0) break;
    }

    u8 qualifier = 0xFF;
    if (*fmt == 'h' || _tolower(*fmt) == 'l' || _tolower(*fmt) == 'z') {
      qualifier = static_cast<u8>(*fmt++);
      if (unlikely(qualifier == static_cast<u8>(*fmt))) {
        if (qualifier == 'h') {
          qualifier = 'H';
          fmt++;
        } else if (qualifier == 'l') {
          qualifier = 'L';
          fmt++;
        }
      }
    }

    if (!*fmt) break;
    if (*fmt == 'n') {
      *va_arg(args, int*) = static_cast<int>(str - buf);
      ++fmt;
      continue;
    }
    if (!*str) break;

    unsigned int base = 10;
    bool is_sign = false;
    switch (*fmt++) {
      case 'c': {
        char* s = va_arg(args, char*);
        if (field_width == -1) field_width = 1;
        do {
          *s++ = *str++;
        } while (--field_width > 0 && *str);
        num++;
        continue;
      }
      case 's': {
        char* s = va_arg(args, char*);
        if (field_width == -1) field_width = SHRT_MAX_;
        str = skip_spaces(str);
        while (*str && !isspace(*str) && field_width--) *s++ = *str++;
        *s = '\0';
        num++;
        continue;
      }
      case '[': {
        // No ranges ('-' is a member), ']' cannot be a member, a width is required.
        char* s = va_arg(args, char*);
        CharSet set;
        unsigned len = 0;
        bool negate = *fmt == '^';
        if (field_width == -1) return num;
        if (negate) ++fmt;
        for (; *fmt && *fmt != ']'; ++fmt, ++len) set.set(static_cast<u8>(*fmt));
        if (!*fmt || !len) return num;
        ++fmt;
        if (negate) {
          set.complement();
          set.clear(0);  // never the NUL
        }
        if (!set.test(static_cast<u8>(*str))) return num;
        while (set.test(static_cast<u8>(*str)) && field_width--) *s++ = *str++;
        *s = '\0';
        ++num;
        continue;
      }
      case 'o':
        base = 8;
        break;
      case 'x':
      case 'X':
        base = 16;
        break;
      case 'i':
        base = 0;
        [[fallthrough]];
      case 'd':
        is_sign = true;
        break;
      case 'u':
        break;
      case '%':
        if (*str++ != '%') return num;
        continue;
      default:
        return num;
    }

    // An integer: skip white space; the first character must be a digit of the base.
    str = skip_spaces(str);
    char digit = *str;
    if (is_sign && digit == '-') digit = str[1];
    if (!digit || (base == 16 && !isxdigit(digit)) || (base == 10 && !isdigit(digit)) ||
        (base == 8 && (!isdigit(digit) || digit > '7')) || (base == 0 && !isdigit(digit)))
      break;

    char* next;
    union {
      long long s;
      unsigned long long u;
    } val;
    if (is_sign)
      val.s = qualifier != 'L' ? simple_strtol(str, &next, base) : simple_strtoll(str, &next, base);
    else
      val.u = qualifier != 'L' ? simple_strtoul(str, &next, base) : simple_strtoull(str, &next, base);

    // More consumed than the width allows: take digits back off, one per division.
    if (field_width > 0 && next - str > field_width) {
      if (base == 0) _parse_integer_fixup_radix(str, &base);
      while (next - str > field_width) {
        if (is_sign)
          val.s = div_s64(val.s, static_cast<s32>(base));
        else
          val.u = div_u64(val.u, base);
        --next;
      }
    }

    switch (qualifier) {
      case 'H':
        if (is_sign)
          *va_arg(args, signed char*) = static_cast<signed char>(val.s);
        else
          *va_arg(args, unsigned char*) = static_cast<unsigned char>(val.u);
        break;
      case 'h':
        if (is_sign)
          *va_arg(args, short*) = static_cast<short>(val.s);
        else
          *va_arg(args, unsigned short*) = static_cast<unsigned short>(val.u);
        break;
      case 'l':
        if (is_sign)
          *va_arg(args, long*) = static_cast<long>(val.s);
        else
          *va_arg(args, unsigned long*) = static_cast<unsigned long>(val.u);
        break;
      case 'L':
        if (is_sign)
          *va_arg(args, long long*) = val.s;
        else
          *va_arg(args, unsigned long long*) = val.u;
        break;
      case 'Z':
      case 'z':
        *va_arg(args, size_t*) = static_cast<size_t>(val.u);
        break;
      default:
        if (is_sign)
          *va_arg(args, int*) = static_cast<int>(val.s);
        else
          *va_arg(args, unsigned int*) = static_cast<unsigned int>(val.u);
        break;
    }
    num++;
    str = next;
  }
  return num;
}

int sscanf(const char* buf, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int i = vsscanf(buf, fmt, args);
  va_end(args);
  return i;
}

}  // namespace krevo
