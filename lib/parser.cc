// Matching option text against token patterns.
#include <krevo/ctype.h>
#include <krevo/kernel.h>
#include <krevo/kstrtox.h>
#include <krevo/parser.h>
#include <krevo/slab.h>
#include <krevo/string.h>

namespace krevo {

namespace {

// Whether the whole text s matches pattern p; fills args with the conversions.
bool match_one(char* s, const char* p, substring_t args[]) {
  int argc = 0;
  if (!p) return true;
  for (;;) {
    long len = -1;
    const char* meta = strchr(p, '%');
    if (!meta) return strcmp(p, s) == 0;
    if (strncmp(p, s, static_cast<size_t>(meta - p))) return false;
    s += meta - p;
    p = meta + 1;

    if (isdigit(*p)) {
      char* after;
      len = static_cast<long>(simple_strtoul(p, &after, 10));
      p = after;
    } else if (*p == '%') {
      if (*s++ != '%') return false;
      p++;
      continue;
    }

    if (argc >= MAX_OPT_ARGS) return false;

    args[argc].from = s;
    switch (*p++) {
      case 's': {
        size_t str_len = strlen(s);
        if (str_len == 0) return false;
        if (len == -1 || static_cast<size_t>(len) > str_len) len = static_cast<long>(str_len);
        args[argc].to = s + len;
        break;
      }
      case 'd':
        simple_strtol(s, &args[argc].to, 0);
        goto num;
      case 'u':
        simple_strtoul(s, &args[argc].to, 0);
        goto num;
      case 'o':
        simple_strtoul(s, &args[argc].to, 8);
        goto num;
      case 'x':
        simple_strtoul(s, &args[argc].to, 16);
      num:
        if (args[argc].to == args[argc].from) return false;
        break;
      default:
        return false;
    }
    s = args[argc].to;
    argc++;
  }
}

int match_number(substring_t* s, int* result, unsigned base) {
  char* buf = match_strdup(s);
  if (!buf) return -ENOMEM;
  char* endp;
  int ret = 0;
  long val = simple_strtol(buf, &endp, base);
  if (endp == buf)
    ret = -EINVAL;
  else
    *result = static_cast<int>(val);
  kfree(buf);
  return ret;
}

}  // namespace

int match_token(char* s, const struct match_token* table, substring_t args[]) {
  const struct match_token* p;
  for (p = table; !match_one(s, p->pattern, args); p++) {}
  return p->token;
}

int match_int(substring_t* s, int* result) { return match_number(s, result, 0); }
int match_octal(substring_t* s, int* result) { return match_number(s, result, 8); }
int match_hex(substring_t* s, int* result) { return match_number(s, result, 16); }

int match_u64(substring_t* s, u64* result) {
  char* buf = match_strdup(s);
  if (!buf) return -ENOMEM;
  unsigned long long v;
  int ret = kstrtoull(buf, 0, &v);
  kfree(buf);
  if (!ret) *result = v;
  return ret;
}

bool match_wildcard(const char* pattern, const char* str) {
  const char* s = str;
  const char* p = pattern;
  bool star = false;
  while (*s) {
    switch (*p) {
      case '?':
        s++;
        p++;
        break;
      case '*':
        star = true;
        str = s;
        if (!*++p) return true;
        pattern = p;
        break;
      default:
        if (*s == *p) {
          s++;
          p++;
        } else {
          if (!star) return false;
          str++;
          s = str;
          p = pattern;
        }
        break;
    }
  }
  if (*p == '*') ++p;
  return !*p;
}

size_t match_strlcpy(char* dest, const substring_t* src, size_t size) {
  size_t ret = static_cast<size_t>(src->to - src->from);
  if (size) {
    size_t len = ret >= size ? size - 1 : ret;
    memcpy(dest, src->from, len);
    dest[len] = '\0';
  }
  return ret;
}

char* match_strdup(const substring_t* s) {
  return kmemdup_nul(s->from, static_cast<size_t>(s->to - s->from), GFP_KERNEL);
}

}  // namespace krevo
