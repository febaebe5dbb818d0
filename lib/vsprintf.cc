// Formatted printing (interim: the common conversions only).
#include <krevo/printk.h>
#include <krevo/string.h>

namespace krevo {

namespace {

struct Out {
  char* buf;
  size_t size;
  size_t pos = 0;
  void put(char c) {
    if (pos + 1 < size) buf[pos] = c;
    pos++;
  }
};

void put_number(Out& o, unsigned long long v, unsigned base, bool upper, bool neg, int width,
                int prec, bool left, bool zero, char sign_char) {
  char tmp[24];
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  int n = 0;
  do {
    tmp[n++] = digits[v % base];
    v /= base;
  } while (v);
  while (n < prec) tmp[n++] = '0';
  char sign = neg ? '-' : sign_char;
  int len = n + (sign ? 1 : 0);
  if (!left && !zero)
    for (; width > len; width--) o.put(' ');
  if (sign) o.put(sign);
  if (!left && zero)
    for (; width > len; width--) o.put('0');
  while (n) o.put(tmp[--n]);
  for (; width > len; width--) o.put(' ');
}

}  // namespace

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args) {
  Out o{buf, size};
  for (; *fmt; fmt++) {
    if (*fmt != '%') {
      o.put(*fmt);
      continue;
    }
    fmt++;
    bool left = false, zero = false;
    char sign = 0;
    for (;; fmt++) {
      if (*fmt == '-') left = true;
      else if (*fmt == '0') zero = true;
      else if (*fmt == '+') sign = '+';
      else if (*fmt == ' ') { if (!sign) sign = ' '; }
      else break;
    }
    int width = 0, prec = -1;
    if (*fmt == '*') {
      width = va_arg(args, int);
      fmt++;
    } else {
      while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
    }
    if (*fmt == '.') {
      fmt++;
      prec = 0;
      if (*fmt == '*') {
        prec = va_arg(args, int);
        fmt++;
      } else {
        while (*fmt >= '0' && *fmt <= '9') prec = prec * 10 + (*fmt++ - '0');
      }
    }
    int lng = 0;
    while (*fmt == 'l' || *fmt == 'h' || *fmt == 'z' || *fmt == 'L') {
      if (*fmt == 'l' || *fmt == 'L') lng++;
      fmt++;
    }
    switch (*fmt) {
      case 'c': o.put(static_cast<char>(va_arg(args, int))); break;
      case 's': {
        const char* s = va_arg(args, const char*);
        if (!s) s = "(null)";
        int len = static_cast<int>(prec >= 0 ? strnlen(s, static_cast<size_t>(prec)) : strlen(s));
        if (!left) for (int w = width; w > len; w--) o.put(' ');
        for (int i = 0; i < len; i++) o.put(s[i]);
        if (left) for (int w = width; w > len; w--) o.put(' ');
        break;
      }
      case 'd': case 'i': {
        long long v = lng >= 2 ? va_arg(args, long long) : lng ? va_arg(args, long) : va_arg(args, int);
        unsigned long long m = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        put_number(o, m, 10, false, v < 0, width, prec, left, zero && prec < 0, sign);
        break;
      }
      case 'u': case 'x': case 'X': case 'o': {
        unsigned long long v = lng >= 2 ? va_arg(args, unsigned long long)
                               : lng ? va_arg(args, unsigned long) : va_arg(args, unsigned);
        unsigned base = *fmt == 'u' ? 10 : *fmt == 'o' ? 8 : 16;
        put_number(o, v, base, *fmt == 'X', false, width, prec, left, zero && prec < 0, 0);
        break;
      }
      case 'p':
        put_number(o, reinterpret_cast<uintptr_t>(va_arg(args, void*)), 16, false, false, 8, -1,
                   false, true, 0);
        break;
      case '%': o.put('%'); break;
      case 0: fmt--; break;
      default: o.put('%'); o.put(*fmt); break;
    }
  }
  if (size) buf[o.pos < size ? o.pos : size - 1] = 0;
  return static_cast<int>(o.pos);
}

int snprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

int scnprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  if (!size) return 0;
  return n < static_cast<int>(size) ? n : static_cast<int>(size) - 1;
}

int sprintf(char* buf, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, 0x7fffffff, fmt, ap);
  va_end(ap);
  return n;
}

}  // namespace krevo
