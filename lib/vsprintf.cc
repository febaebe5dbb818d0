// Formatted printing: the one formatting engine of the kernel and its wrappers.
//
// Differences from the C library's printf that are this system's rules: no floating
// point and no %n (an unsupported conversion stops the output there, with a one-time
// warning); 'h'/'hh' narrow the int argument; a string pointer below 4096 prints
// "(null)"; zero-padding stays in force together with a precision; widths and
// precisions live in 24 and 16 signed bits; %p prints 8 zero-padded lower-case hex
// digits (and its letters select the pointer extensions).
#include "vsprintf.h"

#include <krevo/ctype.h>
#include <krevo/kernel.h>
#include <krevo/slab.h>
#include <krevo/string.h>

namespace krevo {

const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";

namespace {

// decpair[n]: the two digits of n, units first (digits are produced backwards).
struct DecPairs {
  char v[100][2];
  constexpr DecPairs() : v{} {
    for (int n = 0; n < 100; n++) {
      v[n][0] = static_cast<char>('0' + n % 10);
      v[n][1] = static_cast<char>('0' + n / 10);
    }
  }
};
constexpr DecPairs decpair_table;
inline void put_pair(char* buf, unsigned n) {
  buf[0] = decpair_table.v[n][0];
  buf[1] = decpair_table.v[n][1];
}

// 1 <= r < 10^8 (0 gives "0"): the digits backwards, no leading zeros.
char* put_dec_trunc8(char* buf, unsigned r) {
  unsigned q;
  if (r < 100) goto out_r;
  q = static_cast<unsigned>((r * 0x28F5C29ull) >> 32);  // r / 100
  put_pair(buf, r - 100 * q);
  buf += 2;
  if (q < 100) goto out_q;
  r = static_cast<unsigned>((q * 0x28F5C29ull) >> 32);
  put_pair(buf, q - 100 * r);
  buf += 2;
  if (r < 100) goto out_r;
  q = (r * 0x147B) >> 19;  // r < 10^4
  put_pair(buf, r - 100 * q);
  buf += 2;
out_q:
  r = q;
out_r:
  put_pair(buf, r);
  return buf + (r < 10 ? 1 : 2);
}

// Four digits of r < 10^4, always four characters.
void put_dec_full4(char* buf, unsigned r) {
  unsigned q = (r * 0x147B) >> 19;
  put_pair(buf, r - 100 * q);
  put_pair(buf + 2, q);
}

// x up to 1,125,520,955: emits the four low decimal digits, returns x / 10000.
unsigned put_dec_helper4(char* buf, unsigned x) {
  unsigned q = static_cast<unsigned>((x * 0x346DC5D7ull) >> 43);
  put_dec_full4(buf, x - q * 10000);
  return q;
}

// A 64-bit value with 32-bit arithmetic only: four 16-bit parts against the powers
// 2^16 = 6 5536, 2^32 = 42 9496 7296, 2^48 = 281 4749 7671 0656.
char* put_dec(char* buf, unsigned long long n) {
  if (n < 100000000) return put_dec_trunc8(buf, static_cast<unsigned>(n));
  u32 d1 = (static_cast<u32>(n) >> 16);
  u32 h = static_cast<u32>(n >> 32);
  u32 d2 = h & 0xFFFF;
  u32 d3 = h >> 16;
  u32 q = 656 * d3 + 7296 * d2 + 5536 * d1 + (static_cast<u32>(n) & 0xFFFF);
  q = put_dec_helper4(buf, q);
  q += 7671 * d3 + 9496 * d2 + 6 * d1;
  q = put_dec_helper4(buf + 4, q);
  q += 4749 * d3 + 42 * d2;
  q = put_dec_helper4(buf + 8, q);
  q += 281 * d3;
  buf += 12;
  if (q)
    buf = put_dec_trunc8(buf, q);
  else
    while (buf[-1] == '0') --buf;
  return buf;
}

void set_field_width(printf_spec* spec, int width) {
  spec->field_width = width;
  if (WARN_ONCE(spec->field_width != width, "field width %d too large", width))
    spec->field_width = clamp(width, -FIELD_WIDTH_MAX, FIELD_WIDTH_MAX);
}

void set_precision(printf_spec* spec, int prec) {
  spec->precision = prec;
  if (WARN_ONCE(spec->precision != prec, "precision %d too large", prec))
    spec->precision = clamp(prec, 0, PRECISION_MAX);
}

// Decodes one step of the format; returns the characters consumed.
int format_decode(const char* fmt, printf_spec* spec) {
  const char* start = fmt;
  char qualifier;

  // Resuming after a width or precision taken from the argument list.
  if (spec->type == FORMAT_TYPE_WIDTH) {
    if (spec->field_width < 0) {
      spec->field_width = -spec->field_width;
      spec->flags |= LEFT;
    }
    spec->type = FORMAT_TYPE_NONE;
    goto precision;
  }
  if (spec->type == FORMAT_TYPE_PRECISION) {
    if (spec->precision < 0) spec->precision = 0;
    spec->type = FORMAT_TYPE_NONE;
    goto qualifier;
  }

  spec->type = FORMAT_TYPE_NONE;
  for (; *fmt; ++fmt)
    if (*fmt == '%') break;
  // Literal text up to the next '%' (or the end).
  if (fmt != start || !*fmt) return static_cast<int>(fmt - start);

  spec->flags = 0;
  for (;;) {  // also skips the '%'
    ++fmt;
    if (*fmt == '-') spec->flags |= LEFT;
    else if (*fmt == '+') spec->flags |= PLUS;
    else if (*fmt == ' ') spec->flags |= SPACE;
    else if (*fmt == '#') spec->flags |= SPECIAL;
    else if (*fmt == '0') spec->flags |= ZEROPAD;
    else break;
  }

  spec->field_width = -1;
  if (isdigit(*fmt)) {
    spec->field_width = skip_atoi(&fmt);
  } else if (*fmt == '*') {
    spec->type = FORMAT_TYPE_WIDTH;
    return static_cast<int>(++fmt - start);
  }

precision:
  spec->precision = -1;
  if (*fmt == '.') {
    ++fmt;
    if (isdigit(*fmt)) {
      spec->precision = skip_atoi(&fmt);
      if (spec->precision < 0) spec->precision = 0;
    } else if (*fmt == '*') {
      spec->type = FORMAT_TYPE_PRECISION;
      return static_cast<int>(++fmt - start);
    }
  }

qualifier:
  qualifier = 0;
  if (*fmt == 'h' || _tolower(*fmt) == 'l' || _tolower(*fmt) == 'z' || *fmt == 't') {
    qualifier = *fmt++;
    if (unlikely(qualifier == *fmt)) {
      if (qualifier == 'l') {
        qualifier = 'L';
        ++fmt;
      } else if (qualifier == 'h') {
        qualifier = 'H';
        ++fmt;
      }
    }
  }

  spec->base = 10;
  switch (*fmt) {
    case 'c':
      spec->type = FORMAT_TYPE_CHAR;
      return static_cast<int>(++fmt - start);
    case 's':
      spec->type = FORMAT_TYPE_STR;
      return static_cast<int>(++fmt - start);
    case 'p':
      spec->type = FORMAT_TYPE_PTR;
      return static_cast<int>(++fmt - start);
    case '%':
      spec->type = FORMAT_TYPE_PERCENT_CHAR;
      return static_cast<int>(++fmt - start);
    case 'o':
      spec->base = 8;
      break;
    case 'x':
      spec->flags |= SMALL;
      [[fallthrough]];
    case 'X':
      spec->base = 16;
      break;
    case 'd':
    case 'i':
      spec->flags |= SIGN;
      break;
    case 'u':
      break;
    default:  // %n included: it is not supported
      WARN_ONCE(1, "Please remove unsupported %%%c in format string\n", *fmt);
      spec->type = FORMAT_TYPE_INVALID;
      return static_cast<int>(fmt - start);
  }

  unsigned sign = spec->flags & SIGN;
  if (qualifier == 'L')
    spec->type = FORMAT_TYPE_LONG_LONG;
  else if (qualifier == 'l')
    spec->type = FORMAT_TYPE_ULONG + sign;
  else if (_tolower(qualifier) == 'z')
    spec->type = FORMAT_TYPE_SIZE_T;
  else if (qualifier == 't')
    spec->type = FORMAT_TYPE_PTRDIFF;
  else if (qualifier == 'H')
    spec->type = FORMAT_TYPE_UBYTE + sign;
  else if (qualifier == 'h')
    spec->type = FORMAT_TYPE_USHORT + sign;
  else
    spec->type = FORMAT_TYPE_UINT + sign;
  return static_cast<int>(++fmt - start);
}

static_assert(FORMAT_TYPE_ULONG + SIGN == FORMAT_TYPE_LONG && FORMAT_TYPE_UBYTE + SIGN == FORMAT_TYPE_BYTE &&
              FORMAT_TYPE_USHORT + SIGN == FORMAT_TYPE_SHORT && FORMAT_TYPE_UINT + SIGN == FORMAT_TYPE_INT);
static_assert(' ' + ZEROPAD == '0' && ('X' | SMALL) == 'x');

inline void put(char*& buf, char* end, char c) {
  if (buf < end) *buf = c;
  ++buf;
}

// Moves the len characters at buf right by spaces and fills the gap with blanks, all
// clipped at end.
void move_right(char* buf, char* end, unsigned len, unsigned spaces) {
  if (buf >= end) return;
  size_t size = static_cast<size_t>(end - buf);
  if (size <= spaces) {
    memset(buf, ' ', size);
    return;
  }
  if (len) {
    if (len > size - spaces) len = static_cast<unsigned>(size - spaces);
    memmove(buf + spaces, buf, len);
  }
  memset(buf, ' ', spaces);
}

}  // namespace

int skip_atoi(const char** s) {
  int i = 0;
  do {
    i = i * 10 + (*((*s)++) - '0');
  } while (isdigit(**s));
  return i;
}

char* number(char* buf, char* end, unsigned long long num, printf_spec spec) {
  char tmp[3 * sizeof(num)];
  bool need_pfx = (spec.flags & SPECIAL) && spec.base != 10;
  bool is_zero = num == 0;
  int field_width = spec.field_width;
  int precision = spec.precision;
  char locase = static_cast<char>(spec.flags & SMALL);
  if (spec.flags & LEFT) spec.flags &= ~ZEROPAD;

  char sign = 0;
  if (spec.flags & SIGN) {
    if (static_cast<long long>(num) < 0) {
      sign = '-';
      num = 0ull - num;
      field_width--;
    } else if (spec.flags & PLUS) {
      sign = '+';
      field_width--;
    } else if (spec.flags & SPACE) {
      sign = ' ';
      field_width--;
    }
  }
  if (need_pfx) {
    if (spec.base == 16)
      field_width -= 2;
    else if (!is_zero)
      field_width--;
  }

  // The digits, backwards.
  int i = 0;
  if (num < spec.base) {
    tmp[i++] = hex_asc_upper[num] | locase;
  } else if (spec.base != 10) {
    unsigned mask = spec.base - 1, shift = spec.base == 16 ? 4 : 3;
    do {
      tmp[i++] = hex_asc_upper[static_cast<unsigned char>(num) & mask] | locase;
      num >>= shift;
    } while (num);
  } else {
    i = static_cast<int>(put_dec(tmp, num) - tmp);
  }

  if (i > precision) precision = i;
  field_width -= precision;
  if (!(spec.flags & (ZEROPAD | LEFT)))
    while (--field_width >= 0) put(buf, end, ' ');
  if (sign) put(buf, end, sign);
  if (need_pfx) {
    if (spec.base == 16 || !is_zero) put(buf, end, '0');
    if (spec.base == 16) put(buf, end, 'X' | locase);
  }
  if (!(spec.flags & LEFT)) {
    char c = static_cast<char>(' ' + (spec.flags & ZEROPAD));
    while (--field_width >= 0) put(buf, end, c);
  }
  while (i <= --precision) put(buf, end, '0');
  while (--i >= 0) put(buf, end, tmp[i]);
  while (--field_width >= 0) put(buf, end, ' ');
  return buf;
}

char* widen_string(char* buf, int n, char* end, printf_spec spec) {
  if (likely(n >= spec.field_width)) return buf;
  unsigned spaces = static_cast<unsigned>(spec.field_width - n);
  if (!(spec.flags & LEFT)) {
    move_right(buf - n, end, static_cast<unsigned>(n), spaces);
    return buf + spaces;
  }
  while (spaces--) put(buf, end, ' ');
  return buf;
}

char* string(char* buf, char* end, const char* s, printf_spec spec) {
  int len = 0;
  size_t lim = static_cast<size_t>(static_cast<long>(spec.precision));  // -1: no limit
  if (reinterpret_cast<uintptr_t>(s) < 4096) s = "(null)";
  while (lim--) {
    char c = *s++;
    if (!c) break;
    put(buf, end, c);
    ++len;
  }
  return widen_string(buf, len, end, spec);
}

// pointer() and its extensions are in vsprintf_ptr.cc.

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args) {
  if (WARN_ON_ONCE(size > static_cast<size_t>(__INT_MAX__))) return 0;

  char* str = buf;
  // A buffer that would reach past the top of the address space ends at the top.
  uintptr_t b = reinterpret_cast<uintptr_t>(buf);
  uintptr_t e = b + size < b ? ~uintptr_t(0) : b + size;
  char* end = buf + (e - b);

  printf_spec spec = {};
  while (*fmt) {
    const char* old_fmt = fmt;
    int read = format_decode(fmt, &spec);
    fmt += read;

    switch (spec.type) {
      case FORMAT_TYPE_NONE: {
        int copy = read;
        if (str < end) {
          if (copy > end - str) copy = static_cast<int>(end - str);
          memcpy(str, old_fmt, static_cast<size_t>(copy));
        }
        str += read;
        break;
      }
      case FORMAT_TYPE_WIDTH:
        set_field_width(&spec, va_arg(args, int));
        break;
      case FORMAT_TYPE_PRECISION:
        set_precision(&spec, va_arg(args, int));
        break;
      case FORMAT_TYPE_CHAR: {
        if (!(spec.flags & LEFT))
          while (--spec.field_width > 0) put(str, end, ' ');
        char c = static_cast<char>(static_cast<unsigned char>(va_arg(args, int)));
        put(str, end, c);
        while (--spec.field_width > 0) put(str, end, ' ');
        break;
      }
      case FORMAT_TYPE_STR:
        str = string(str, end, va_arg(args, char*), spec);
        break;
      case FORMAT_TYPE_PTR:
        str = pointer(fmt, str, end, va_arg(args, void*), spec);
        while (isalnum(*fmt)) fmt++;
        break;
      case FORMAT_TYPE_PERCENT_CHAR:
        put(str, end, '%');
        break;
      case FORMAT_TYPE_INVALID:
        goto out;
      default: {
        unsigned long long num;
        switch (spec.type) {
          case FORMAT_TYPE_LONG_LONG: num = va_arg(args, long long); break;
          case FORMAT_TYPE_ULONG: num = va_arg(args, unsigned long); break;
          case FORMAT_TYPE_LONG: num = static_cast<unsigned long long>(va_arg(args, long)); break;
          case FORMAT_TYPE_SIZE_T:
            if (spec.flags & SIGN)
              num = static_cast<unsigned long long>(va_arg(args, ssize_t));
            else
              num = va_arg(args, size_t);
            break;
          case FORMAT_TYPE_PTRDIFF:
            num = static_cast<unsigned long long>(va_arg(args, ptrdiff_t));
            break;
          case FORMAT_TYPE_UBYTE: num = static_cast<unsigned char>(va_arg(args, int)); break;
          case FORMAT_TYPE_BYTE:
            num = static_cast<unsigned long long>(static_cast<signed char>(va_arg(args, int)));
            break;
          case FORMAT_TYPE_USHORT: num = static_cast<unsigned short>(va_arg(args, int)); break;
          case FORMAT_TYPE_SHORT:
            num = static_cast<unsigned long long>(static_cast<short>(va_arg(args, int)));
            break;
          case FORMAT_TYPE_INT: num = static_cast<unsigned long long>(va_arg(args, int)); break;
          default: num = va_arg(args, unsigned int); break;
        }
        str = number(str, end, num, spec);
      }
    }
  }
out:
  if (size > 0) {
    if (str < end)
      *str = '\0';
    else
      end[-1] = '\0';
  }
  return static_cast<int>(str - buf);
}

int snprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int i = vsnprintf(buf, size, fmt, args);
  va_end(args);
  return i;
}

int vscnprintf(char* buf, size_t size, const char* fmt, va_list args) {
  int i = vsnprintf(buf, size, fmt, args);
  if (likely(static_cast<size_t>(i) < size)) return i;
  if (size != 0) return static_cast<int>(size - 1);
  return 0;
}

int scnprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int i = vscnprintf(buf, size, fmt, args);
  va_end(args);
  return i;
}

int vsprintf(char* buf, const char* fmt, va_list args) { return vsnprintf(buf, __INT_MAX__, fmt, args); }

int sprintf(char* buf, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int i = vsnprintf(buf, __INT_MAX__, fmt, args);
  va_end(args);
  return i;
}

char* kvasprintf(gfp_t gfp, const char* fmt, va_list ap) {
  va_list aq;
  va_copy(aq, ap);
  unsigned first = static_cast<unsigned>(vsnprintf(nullptr, 0, fmt, aq));
  va_end(aq);
  auto* p = static_cast<char*>(kmalloc(first + 1, gfp));
  if (!p) return nullptr;
  unsigned second = static_cast<unsigned>(vsnprintf(p, first + 1, fmt, ap));
  WARN(first != second, "different return values (%u and %u) from vsnprintf(\"%s\", ...)", first,
       second, fmt);
  return p;
}

char* kasprintf(gfp_t gfp, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* p = kvasprintf(gfp, fmt, ap);
  va_end(ap);
  return p;
}

const char* kvasprintf_const(gfp_t gfp, const char* fmt, va_list ap) {
  if (!strchr(fmt, '%')) return kstrdup_const(fmt, gfp);
  if (!strcmp(fmt, "%s")) return kstrdup_const(va_arg(ap, const char*), gfp);
  return kvasprintf(gfp, fmt, ap);
}

int num_to_str(char* buf, int size, unsigned long long num) {
  char tmp[sizeof(num) * 3];
  int len;
  if (num <= 9) {
    tmp[0] = static_cast<char>('0' + num);
    len = 1;
  } else {
    len = static_cast<int>(put_dec(tmp, num) - tmp);
  }
  if (len > size) return 0;
  for (int idx = 0; idx < len; ++idx) buf[idx] = tmp[len - idx - 1];
  return len;
}

}  // namespace krevo
