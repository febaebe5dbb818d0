// String and memory routines.
#include <krevo/string.h>

namespace krevo {

void* memcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  while (n--) *d++ = *s++;
  return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  auto* s = static_cast<const unsigned char*>(src);
  if (d <= s || d >= s + n) return memcpy(dst, src, n);
  while (n--) d[n] = s[n];
  return dst;
}

void* memset(void* s, int c, size_t n) {
  auto* p = static_cast<unsigned char*>(s);
  while (n--) *p++ = static_cast<unsigned char>(c);
  return s;
}

int memcmp(const void* a, const void* b, size_t n) {
  auto* x = static_cast<const unsigned char*>(a);
  auto* y = static_cast<const unsigned char*>(b);
  for (; n; n--, x++, y++)
    if (*x != *y) return *x - *y;
  return 0;
}

void* memchr(const void* s, int c, size_t n) {
  auto* p = static_cast<const unsigned char*>(s);
  for (; n; n--, p++)
    if (*p == static_cast<unsigned char>(c)) return const_cast<unsigned char*>(p);
  return nullptr;
}

size_t strlen(const char* s) {
  const char* p = s;
  while (*p) p++;
  return static_cast<size_t>(p - s);
}

size_t strnlen(const char* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) n++;
  return n;
}

int strcmp(const char* a, const char* b) {
  for (;; a++, b++) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}

int strncmp(const char* a, const char* b, size_t n) {
  for (; n; n--, a++, b++) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
  return 0;
}

char* strcpy(char* dst, const char* src) {
  char* d = dst;
  while ((*d++ = *src++)) {}
  return dst;
}

char* strncpy(char* dst, const char* src, size_t n) {
  char* d = dst;
  for (; n; n--) {
    *d++ = *src;
    if (*src) src++;
  }
  return dst;
}

size_t strlcpy(char* dst, const char* src, size_t size) {
  size_t len = strlen(src);
  if (size) {
    size_t n = len >= size ? size - 1 : len;
    memcpy(dst, src, n);
    dst[n] = 0;
  }
  return len;
}

size_t strlcat(char* dst, const char* src, size_t size) {
  size_t d = strlen(dst);
  size_t s = strlen(src);
  if (d >= size) return d + s;
  size_t n = s >= size - d ? size - d - 1 : s;
  memcpy(dst + d, src, n);
  dst[d + n] = 0;
  return d + s;
}

char* strcat(char* dst, const char* src) {
  strcpy(dst + strlen(dst), src);
  return dst;
}

char* strchr(const char* s, int c) {
  for (; *s != static_cast<char>(c); s++)
    if (!*s) return nullptr;
  return const_cast<char*>(s);
}

char* strrchr(const char* s, int c) {
  const char* last = nullptr;
  do {
    if (*s == static_cast<char>(c)) last = s;
  } while (*s++);
  return const_cast<char*>(last);
}

char* strstr(const char* haystack, const char* needle) {
  size_t n = strlen(needle);
  if (!n) return const_cast<char*>(haystack);
  for (; *haystack; haystack++)
    if (*haystack == *needle && !strncmp(haystack, needle, n)) return const_cast<char*>(haystack);
  return nullptr;
}

}  // namespace krevo
