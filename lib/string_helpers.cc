// Sizes with units, escaping and unescaping, and quotable copies of strings.
#include <krevo/ctype.h>
#include <krevo/fs.h>
#include <krevo/hexdump.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include <krevo/string_helpers.h>

namespace krevo {

void string_get_size(u64 size, u64 blk_size, string_size_units units, char* buf, int len) {
  static const char* const units_10[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  static const char* const units_2[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  static const char* const* const units_str[] = {units_10, units_2};
  static const unsigned int divisor[] = {1000, 1024};
  static const unsigned int rounding[] = {500, 50, 5};
  const unsigned int div = divisor[units];
  unsigned int i = 0, j;
  u32 remainder = 0;
  char tmp[8] = "";

  if (blk_size == 0) size = 0;
  if (size != 0) {
    while (blk_size >> 32) {
      blk_size /= div;
      i++;
    }
    while (size >> 32) {
      size /= div;
      i++;
    }
    size *= blk_size;
    while (size >= div) {
      remainder = static_cast<u32>(size % div);
      size /= div;
      i++;
    }
    // Three significant digits: j fraction digits for an integer part below 100 or 10.
    u32 sf_cap = static_cast<u32>(size);
    for (j = 0; sf_cap * 10 < 1000; j++) sf_cap *= 10;
    if (units == STRING_UNITS_2) remainder = (remainder * 1000) >> 10;
    remainder += rounding[j];
    if (remainder >= 1000) {
      remainder -= 1000;
      size += 1;
    }
    if (j) {
      snprintf(tmp, sizeof(tmp), ".%03u", remainder);
      tmp[j + 1] = 0;
    }
  }
  const char* unit = i >= ARRAY_SIZE(units_10) ? "UNK" : units_str[units][i];
  snprintf(buf, static_cast<size_t>(len), "%u%s %s", static_cast<u32>(size), tmp, unit);
}

// ---- Unescaping ----

namespace {

bool isodigit(char c) { return c >= '0' && c <= '7'; }

bool unescape_space(char** src, char** dst) {
  char c;
  switch (**src) {
    case 'n': c = '\n'; break;
    case 'r': c = '\r'; break;
    case 't': c = '\t'; break;
    case 'v': c = '\v'; break;
    case 'f': c = '\f'; break;
    default: return false;
  }
  *(*dst)++ = c;
  (*src)++;
  return true;
}

// One to three octal digits; a further digit only while the value is below 32.
bool unescape_octal(char** src, char** dst) {
  char* q = *src;
  if (!isodigit(*q)) return false;
  unsigned num = static_cast<unsigned>(*q++ & 7);
  while (num < 32 && isodigit(*q) && q - *src < 3) num = (num << 3) | static_cast<unsigned>(*q++ & 7);
  *(*dst)++ = static_cast<char>(num);
  *src = q;
  return true;
}

// 'x' and one or two hexadecimal digits.
bool unescape_hex(char** src, char** dst) {
  char* q = *src;
  if (*q++ != 'x') return false;
  int num = hex_to_bin(*q);
  if (num < 0) return false;
  q++;
  int digit = hex_to_bin(*q);
  if (digit >= 0) {
    q++;
    num = (num << 4) | digit;
  }
  *(*dst)++ = static_cast<char>(num);
  *src = q;
  return true;
}

bool unescape_special(char** src, char** dst) {
  char c;
  switch (**src) {
    case '"': c = '"'; break;
    case '\\': c = '\\'; break;
    case 'a': c = '\a'; break;
    case 'e': c = '\033'; break;
    default: return false;
  }
  *(*dst)++ = c;
  (*src)++;
  return true;
}

}  // namespace

int string_unescape(char* src, char* dst, size_t size, unsigned int flags) {
  char* out = dst;
  if (!size) return 0;  // no room even for the NUL
  while (*src && --size) {
    if (src[0] == '\\' && src[1] != 0 && size > 1) {
      src++;
      size--;
      if ((flags & UNESCAPE_SPACE) && unescape_space(&src, &out)) continue;
      if ((flags & UNESCAPE_OCTAL) && unescape_octal(&src, &out)) continue;
      if ((flags & UNESCAPE_HEX) && unescape_hex(&src, &out)) continue;
      if ((flags & UNESCAPE_SPECIAL) && unescape_special(&src, &out)) continue;
      *out++ = '\\';
    }
    *out++ = *src++;
  }
  *out = 0;
  return static_cast<int>(out - dst);
}

// ---- Escaping ----

namespace {

// Output clipped at the end; the position always advances.
struct EscOut {
  char* p;
  char* end;
  void put(char c) {
    if (p < end) *p = c;
    p++;
  }
  void put2(char a, char b) {
    put(a);
    put(b);
  }
};

bool escape_space(unsigned char c, EscOut& o) {
  char to;
  switch (c) {
    case '\n': to = 'n'; break;
    case '\r': to = 'r'; break;
    case '\t': to = 't'; break;
    case '\v': to = 'v'; break;
    case '\f': to = 'f'; break;
    default: return false;
  }
  o.put2('\\', to);
  return true;
}

bool escape_special(unsigned char c, EscOut& o) {
  char to;
  switch (c) {
    case '\\': to = '\\'; break;
    case '\a': to = 'a'; break;
    case '\033': to = 'e'; break;
    default: return false;
  }
  o.put2('\\', to);
  return true;
}

void escape_octal(unsigned char c, EscOut& o) {
  o.put('\\');
  o.put(static_cast<char>('0' + ((c >> 6) & 07)));
  o.put(static_cast<char>('0' + ((c >> 3) & 07)));
  o.put(static_cast<char>('0' + (c & 07)));
}

void escape_hex(unsigned char c, EscOut& o) {
  o.put2('\\', 'x');
  o.put2(hex_asc_hi(c), hex_asc_lo(c));
}

}  // namespace

int string_escape_mem(const char* src, size_t isz, char* dst, size_t osz, unsigned int flags,
                      const char* only) {
  EscOut o{dst, dst + osz};
  size_t only_len = only ? strlen(only) : 0;
  while (isz--) {
    unsigned char c = static_cast<unsigned char>(*src++);
    bool pass = ((flags & ESCAPE_NP) && isprint(c)) || (only_len && !memchr(only, c, only_len));
    if (!pass) {
      if ((flags & ESCAPE_SPACE) && escape_space(c, o)) continue;
      if ((flags & ESCAPE_SPECIAL) && escape_special(c, o)) continue;
      if ((flags & ESCAPE_NULL) && c == 0) {
        o.put2('\\', '0');
        continue;
      }
      // Octal and hexadecimal cover every byte, so they come last.
      if (flags & ESCAPE_OCTAL) {
        escape_octal(c, o);
        continue;
      }
      if (flags & ESCAPE_HEX) {
        escape_hex(c, o);
        continue;
      }
    }
    o.put(static_cast<char>(c));
  }
  return static_cast<int>(o.p - dst);
}

// ---- Quotable copies ----

char* kstrdup_quotable(const char* src, gfp_t gfp) {
  static const char esc[] = "\f\n\r\t\v\a\033\\\"";
  if (!src) return nullptr;
  size_t slen = strlen(src);
  size_t dlen = static_cast<size_t>(string_escape_mem(src, slen, nullptr, 0, ESCAPE_HEX, esc));
  char* dst = static_cast<char*>(kmalloc(dlen + 1, gfp));
  if (!dst) return nullptr;
  WARN_ON(static_cast<size_t>(string_escape_mem(src, slen, dst, dlen, ESCAPE_HEX, esc)) != dlen);
  dst[dlen] = 0;
  return dst;
}

char* kstrdup_quotable_cmdline(task_struct* task, gfp_t gfp) {
  constexpr size_t BUF = 4096;
  char* buffer = static_cast<char*>(kmalloc(BUF, GFP_TEMPORARY));
  if (!buffer) return nullptr;
  int res = get_cmdline(task, buffer, BUF - 1);
  buffer[res] = 0;
  // Drop the trailing NULs; the ones between arguments become blanks.
  while (--res >= 0 && buffer[res] == 0) {}
  for (int i = 0; i <= res; i++)
    if (buffer[i] == 0) buffer[i] = ' ';
  char* quoted = kstrdup_quotable(buffer, gfp);
  kfree(buffer);
  return quoted;
}

char* kstrdup_quotable_file(filp* file, gfp_t gfp) {
  if (!file) return kstrdup("<unknown>", gfp);
  // Room for a path and " (deleted)".
  constexpr size_t BUF = PATH_MAX + 11;
  char* temp = static_cast<char*>(kmalloc(BUF, GFP_TEMPORARY));
  if (!temp) return kstrdup("<no_memory>", gfp);
  char* pathname = file_path(file, temp, BUF);
  pathname = IS_ERR(pathname) ? kstrdup("<too_long>", gfp) : kstrdup_quotable(pathname, gfp);
  kfree(temp);
  return pathname;
}

}  // namespace krevo
