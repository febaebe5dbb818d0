// String and memory routines.
#pragma once
#include <krevo/gfp.h>
#include <krevo/types.h>

namespace krevo {

// Copy and fill (tuned; their bodies are shared with the user-memory routines).
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* s, int c, size_t n);
// The overlapping copy behind memmove: forwards when dst <= src, else backwards.
void* __rmemcpy(void* dst, const void* src, size_t n);

int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);
void* memscan(void* addr, int c, size_t size);
void* memchr_inv(const void* start, int c, size_t bytes);
void memzero_explicit(void* s, size_t count);

size_t strlen(const char* s);
size_t strnlen(const char* s, size_t count);
int strcasecmp(const char* s1, const char* s2);
int strncasecmp(const char* s1, const char* s2, size_t len);
ssize_t strscpy(char* dest, const char* src, size_t count);
size_t strlcpy(char* dest, const char* src, size_t size);
size_t strlcat(char* dest, const char* src, size_t count);
char* strcat(char* dest, const char* src);
char* strncat(char* dest, const char* src, size_t count);
char* strchr(const char* s, int c);
char* strchrnul(const char* s, int c);
char* strrchr(const char* s, int c);
char* strnchr(const char* s, size_t count, int c);
char* skip_spaces(const char* str);
char* strim(char* s);
inline char* strstrip(char* s) { return strim(s); }
size_t strspn(const char* s, const char* accept);
size_t strcspn(const char* s, const char* reject);
char* strpbrk(const char* cs, const char* ct);
char* strsep(char** s, const char* ct);
bool sysfs_streq(const char* s1, const char* s2);
int match_string(const char* const* array, size_t n, const char* string);
char* strstr(const char* s1, const char* s2);
char* strnstr(const char* s1, const char* s2, size_t len);
char* strreplace(char* s, char old, char new_);

// Whole-string copy and comparison have no out-of-line routine: each caller expands
// the short loop in place. Comparisons use unsigned bytes and return the difference
// of the first unequal pair.
__attribute__((always_inline)) inline char* strcpy(char* dest, const char* src) {
  char* d = dest;
  while ((*d++ = *src++) != 0) {}
  return dest;
}

__attribute__((always_inline)) inline char* strncpy(char* dest, const char* src, size_t count) {
  char* d = dest;
  for (; count; count--) {
    *d++ = *src;
    if (*src) src++;
  }
  return dest;
}

__attribute__((always_inline)) inline int strcmp(const char* cs, const char* ct) {
  for (;; cs++, ct++) {
    int a = static_cast<unsigned char>(*cs), b = static_cast<unsigned char>(*ct);
    if (a != b || !a) return a - b;
  }
}

__attribute__((always_inline)) inline int strncmp(const char* cs, const char* ct, size_t count) {
  for (; count; count--, cs++, ct++) {
    int a = static_cast<unsigned char>(*cs), b = static_cast<unsigned char>(*ct);
    if (a != b || !a) return a - b;
  }
  return 0;
}

// Allocating copies (kernel allocator).
char* kstrdup(const char* s, gfp_t gfp);
char* kstrndup(const char* s, size_t max, gfp_t gfp);
const char* kstrdup_const(const char* s, gfp_t gfp);
void kfree_const(const void* p);
void* kmemdup(const void* src, size_t len, gfp_t gfp);
char* kmemdup_nul(const char* s, size_t len, gfp_t gfp);

// A command string split at white space into an argument vector (freed with argv_free).
char** argv_split(gfp_t gfp, const char* str, int* argcp);
void argv_free(char** argv);

}  // namespace krevo
