// Text helpers: sizes with units, C-style escaping and unescaping, quotable copies.
#pragma once
#include <krevo/gfp.h>
#include <krevo/types.h>

namespace krevo {

struct task_struct;
struct filp;

enum string_size_units { STRING_UNITS_10, STRING_UNITS_2 };

// Writes size x blk_size as "%u%s %s": three significant digits and the unit.
void string_get_size(u64 size, u64 blk_size, string_size_units units, char* buf, int len);

// Classes of string_unescape.
constexpr unsigned UNESCAPE_SPACE = 0x01, UNESCAPE_OCTAL = 0x02, UNESCAPE_HEX = 0x04,
                   UNESCAPE_SPECIAL = 0x08, UNESCAPE_ANY = 0x0F;
// Writes the unescaped src and a NUL into dst (which may be src); returns the length.
int string_unescape(char* src, char* dst, size_t size, unsigned int flags);
inline int string_unescape_inplace(char* buf, unsigned int flags) {
  return string_unescape(buf, buf, 0x7fffffff, flags);
}
inline int string_unescape_any(char* src, char* dst, size_t size) {
  return string_unescape(src, dst, size, UNESCAPE_ANY);
}
inline int string_unescape_any_inplace(char* buf) { return string_unescape_inplace(buf, UNESCAPE_ANY); }

// Classes of string_escape_mem.
constexpr unsigned ESCAPE_SPACE = 0x01, ESCAPE_SPECIAL = 0x02, ESCAPE_NULL = 0x04,
                   ESCAPE_OCTAL = 0x08, ESCAPE_ANY = 0x0F, ESCAPE_NP = 0x10,
                   ESCAPE_ANY_NP = ESCAPE_ANY | ESCAPE_NP, ESCAPE_HEX = 0x20;
// Escapes src into dst, writing only what fits in osz; returns the full escaped length.
// With a non-empty only, just the characters in it are escaped.
int string_escape_mem(const char* src, size_t isz, char* dst, size_t osz, unsigned int flags,
                      const char* only);

// Copies for log messages with quotes, backslashes and control characters as \xhh.
char* kstrdup_quotable(const char* src, gfp_t gfp);
char* kstrdup_quotable_cmdline(task_struct* task, gfp_t gfp);
char* kstrdup_quotable_file(filp* file, gfp_t gfp);

}  // namespace krevo
