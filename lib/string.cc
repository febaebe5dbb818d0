// The portable string routines. The copy and fill routines (memcpy, memmove, memset)
// live with the user-memory copies in arch/mips/lib/.
#include <krevo/ctype.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/string.h>

namespace krevo {

int strcasecmp(const char* s1, const char* s2) {
  int c1, c2;
  do {
    c1 = tolower(*s1++);
    c2 = tolower(*s2++);
  } while (c1 == c2 && c1 != 0);
  return c1 - c2;
}

int strncasecmp(const char* s1, const char* s2, size_t len) {
  if (!len) return 0;
  unsigned char c1, c2;
  do {
    c1 = static_cast<unsigned char>(*s1++);
    c2 = static_cast<unsigned char>(*s2++);
    if (!c1 || !c2) break;
    if (c1 == c2) continue;
    c1 = __tolower(c1);
    c2 = __tolower(c2);
    if (c1 != c2) break;
  } while (--len);
  return static_cast<int>(c1) - static_cast<int>(c2);
}

namespace {
// A word of little-endian bytes: which bytes are zero, and where the first one is.
constexpr u32 ONES = 0x01010101u, HIGHS = 0x80808080u;
inline u32 zero_bytes(u32 w) { return (w - ONES) & ~w & HIGHS; }
inline unsigned first_zero(u32 z) { return static_cast<unsigned>(__builtin_ctz(z)) >> 3; }
}  // namespace

// Reads whole aligned words, which may run past the NUL but never past the word (nor
// so the page) that holds it: kept out of the address checker's sight.
__attribute__((no_sanitize_address)) ssize_t strscpy(char* dest, const char* src, size_t count) {
  if (count == 0) return -E2BIG;
  size_t max = count;
  size_t res = 0;
  if (((reinterpret_cast<uintptr_t>(dest) | reinterpret_cast<uintptr_t>(src)) & 3) == 0) {
    while (max >= 4) {
      u32 c = *reinterpret_cast<const u32*>(src + res);
      u32 z = zero_bytes(c);
      if (z) {
        unsigned at = first_zero(z);
        // Keep the bytes before the NUL; the NUL and everything after it become 0.
        u32 keep = at ? (0xFFFFFFFFu >> (32 - 8 * at)) : 0;
        *reinterpret_cast<u32*>(dest + res) = c & keep;
        return static_cast<ssize_t>(res + at);
      }
      *reinterpret_cast<u32*>(dest + res) = c;
      res += 4;
      max -= 4;
    }
  }
  while (max) {
    char c = src[res];
    dest[res] = c;
    if (!c) return static_cast<ssize_t>(res);
    res++;
    max--;
  }
  // Not enough room: keep what fits and terminate it.
  dest[res - 1] = '\0';
  return -E2BIG;
}

size_t strlcpy(char* dest, const char* src, size_t size) {
  size_t ret = strlen(src);
  if (size) {
    size_t len = ret >= size ? size - 1 : ret;
    memcpy(dest, src, len);
    dest[len] = '\0';
  }
  return ret;
}

size_t strlcat(char* dest, const char* src, size_t count) {
  size_t dsize = strlen(dest);
  size_t len = strlen(src);
  size_t res = dsize + len;
  BUG_ON(dsize >= count);
  dest += dsize;
  count -= dsize;
  if (len >= count) len = count - 1;
  memcpy(dest, src, len);
  dest[len] = 0;
  return res;
}

char* strcat(char* dest, const char* src) {
  char* tmp = dest;
  while (*dest) dest++;
  while ((*dest++ = *src++) != '\0') {}
  return tmp;
}

char* strncat(char* dest, const char* src, size_t count) {
  char* tmp = dest;
  if (count) {
    while (*dest) dest++;
    while ((*dest++ = *src++) != 0) {
      if (--count == 0) {
        *dest = '\0';
        break;
      }
    }
  }
  return tmp;
}

char* strchr(const char* s, int c) {
  for (; *s != static_cast<char>(c); ++s)
    if (*s == '\0') return nullptr;
  return const_cast<char*>(s);
}

char* strchrnul(const char* s, int c) {
  while (*s && *s != static_cast<char>(c)) s++;
  return const_cast<char*>(s);
}

char* strrchr(const char* s, int c) {
  const char* last = nullptr;
  do {
    if (*s == static_cast<char>(c)) last = s;
  } while (*s++);
  return const_cast<char*>(last);
}

char* strnchr(const char* s, size_t count, int c) {
  for (; count-- && *s != '\0'; ++s)
    if (*s == static_cast<char>(c)) return const_cast<char*>(s);
  return nullptr;
}

char* skip_spaces(const char* str) {
  while (isspace(*str)) ++str;
  return const_cast<char*>(str);
}

char* strim(char* s) {
  size_t size = strlen(s);
  if (!size) return s;
  char* end = s + size - 1;
  while (end >= s && isspace(*end)) end--;
  *(end + 1) = '\0';
  return skip_spaces(s);
}

size_t strlen(const char* s) {
  const char* sc = s;
  while (*sc) ++sc;
  return static_cast<size_t>(sc - s);
}

size_t strnlen(const char* s, size_t count) {
  const char* sc = s;
  while (count-- && *sc) ++sc;
  return static_cast<size_t>(sc - s);
}

size_t strspn(const char* s, const char* accept) {
  size_t count = 0;
  for (const char* p = s; *p; ++p) {
    const char* a = accept;
    for (; *a; ++a)
      if (*p == *a) break;
    if (!*a) return count;
    ++count;
  }
  return count;
}

size_t strcspn(const char* s, const char* reject) {
  size_t count = 0;
  for (const char* p = s; *p; ++p) {
    for (const char* r = reject; *r; ++r)
      if (*p == *r) return count;
    ++count;
  }
  return count;
}

char* strpbrk(const char* cs, const char* ct) {
  for (const char* s1 = cs; *s1; ++s1)
    for (const char* s2 = ct; *s2; ++s2)
      if (*s1 == *s2) return const_cast<char*>(s1);
  return nullptr;
}

char* strsep(char** s, const char* ct) {
  char* sbegin = *s;
  if (!sbegin) return nullptr;
  char* end = strpbrk(sbegin, ct);
  if (end) *end++ = '\0';
  *s = end;
  return sbegin;
}

bool sysfs_streq(const char* s1, const char* s2) {
  while (*s1 && *s1 == *s2) {
    s1++;
    s2++;
  }
  if (*s1 == *s2) return true;
  if (!*s1 && *s2 == '\n' && !s2[1]) return true;
  if (*s1 == '\n' && !s1[1] && !*s2) return true;
  return false;
}

int match_string(const char* const* array, size_t n, const char* string) {
  for (size_t index = 0; index < n; index++) {
    const char* item = array[index];
    if (!item) break;
    if (!strcmp(item, string)) return static_cast<int>(index);
  }
  return -EINVAL;
}

int memcmp(const void* cs, const void* ct, size_t count) {
  auto* a = static_cast<const unsigned char*>(cs);
  auto* b = static_cast<const unsigned char*>(ct);
  for (; count; count--, a++, b++)
    if (*a != *b) return *a - *b;
  return 0;
}

void* memscan(void* addr, int c, size_t size) {
  auto* p = static_cast<unsigned char*>(addr);
  for (; size; size--, p++)
    if (*p == static_cast<unsigned char>(c)) return p;
  return p;
}

void* memchr(const void* s, int c, size_t n) {
  auto* p = static_cast<const unsigned char*>(s);
  for (; n; n--, p++)
    if (*p == static_cast<unsigned char>(c)) return const_cast<unsigned char*>(p);
  return nullptr;
}

namespace {
void* check_bytes8(const u8* start, u8 value, size_t bytes) {
  for (; bytes; bytes--, start++)
    if (*start != value) return const_cast<u8*>(start);
  return nullptr;
}
}  // namespace

void* memchr_inv(const void* start, int c, size_t bytes) {
  u8 value = static_cast<u8>(c);
  auto* p = static_cast<const u8*>(start);
  if (bytes <= 16) return check_bytes8(p, value, bytes);

  u32 w = value * ONES;
  u64 value64 = (static_cast<u64>(w) << 32) | w;
  size_t prefix = reinterpret_cast<uintptr_t>(p) & 7;
  if (prefix) {
    prefix = 8 - prefix;
    if (void* r = check_bytes8(p, value, prefix)) return r;
    p += prefix;
    bytes -= prefix;
  }
  for (size_t words = bytes / 8; words; words--, p += 8)
    if (*reinterpret_cast<const u64*>(p) != value64) return check_bytes8(p, value, 8);
  return check_bytes8(p, value, bytes % 8);
}

char* strstr(const char* s1, const char* s2) {
  size_t l2 = strlen(s2);
  if (!l2) return const_cast<char*>(s1);
  size_t l1 = strlen(s1);
  while (l1 >= l2) {
    l1--;
    if (!memcmp(s1, s2, l2)) return const_cast<char*>(s1);
    s1++;
  }
  return nullptr;
}

char* strnstr(const char* s1, const char* s2, size_t len) {
  size_t l2 = strlen(s2);
  if (!l2) return const_cast<char*>(s1);
  while (len >= l2) {
    len--;
    if (!memcmp(s1, s2, l2)) return const_cast<char*>(s1);
    s1++;
  }
  return nullptr;
}

char* strreplace(char* s, char old, char new_) {
  for (; *s; ++s)
    if (*s == old) *s = new_;
  return s;
}

void memzero_explicit(void* s, size_t count) {
  memset(s, 0, count);
  asm volatile("" : : "r"(s) : "memory");
}

}  // namespace krevo
