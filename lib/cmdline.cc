// Boot-option readers: one integer, a list of integers with ranges, a size with a
// power-of-1024 suffix, and membership in a comma-separated list. Unreadable text
// simply ends the list or yields 0.
#include <krevo/kernel.h>
#include <krevo/string.h>

namespace krevo {

namespace {

// After "lo-": stores lo, lo + 1, ... below the upper bound, at most n of them; returns
// the distance hi - lo (negative: the range is reversed).
int get_range(char** str, int* pint, int n) {
  (*str)++;
  int upper_range = static_cast<int>(simple_strtol(*str, nullptr, 0));
  int inc_counter = upper_range - *pint;
  for (int x = *pint; n && x < upper_range; x++, n--) *pint++ = x;
  return inc_counter;
}

}  // namespace

int get_option(char** str, int* pint) {
  char* cur = *str;
  if (!cur || !*cur) return 0;
  *pint = static_cast<int>(simple_strtol(cur, str, 0));
  if (cur == *str) return 0;
  if (**str == ',') {
    (*str)++;
    return 2;
  }
  if (**str == '-') return 3;
  return 1;
}

char* get_options(const char* str, int nints, int* ints) {
  char* s = const_cast<char*>(str);
  int i = 1;
  while (i < nints) {
    int res = get_option(&s, ints + i);
    if (res == 0) break;
    if (res == 3) {
      int room = nints - i;
      int range_nums = get_range(&s, ints + i, room);
      if (range_nums < 0) break;
      if (range_nums >= room) {
        // The range filled the array: the list ends there.
        i = nints;
        break;
      }
      // The upper bound is read as the next element.
      i += range_nums - 1;
    }
    i++;
    if (res == 1) break;
  }
  ints[0] = i - 1;
  return s;
}

unsigned long long memparse(const char* ptr, char** retptr) {
  char* endptr;
  unsigned long long ret = simple_strtoull(ptr, &endptr, 0);
  unsigned shift = 0;
  switch (*endptr) {
    case 'E': case 'e': shift = 60; break;
    case 'P': case 'p': shift = 50; break;
    case 'T': case 't': shift = 40; break;
    case 'G': case 'g': shift = 30; break;
    case 'M': case 'm': shift = 20; break;
    case 'K': case 'k': shift = 10; break;
    default: break;
  }
  if (shift) {
    ret <<= shift;
    endptr++;
  }
  if (retptr) *retptr = endptr;
  return ret;
}

bool parse_option_str(const char* str, const char* option) {
  size_t len = strlen(option);
  while (*str) {
    if (!strncmp(str, option, len)) {
      str += len;
      if (!*str || *str == ',') return true;
    }
    while (*str && *str != ',') str++;
    if (*str == ',') str++;
  }
  return false;
}

}  // namespace krevo
