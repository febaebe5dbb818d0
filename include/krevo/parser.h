// The token matcher for keyword=value option strings (mount options and the like).
#pragma once
#include <krevo/types.h>

namespace krevo {

// One table entry: the token and its pattern ("%s", "%10s", "%d", "%u", "%o", "%x",
// "%%"; at most three conversions). The last entry has no pattern and gives the token
// returned when nothing matched.
struct match_token {
  int token;
  const char* pattern;
};
using match_table_t = const struct match_token[];

constexpr int MAX_OPT_ARGS = 3;

// A piece of the text being matched: [from, to).
struct substring_t {
  char* from;
  char* to;
};

int match_token(char* s, const struct match_token* table, substring_t args[]);
[[nodiscard]] int match_int(substring_t* s, int* result);
[[nodiscard]] int match_octal(substring_t* s, int* result);
[[nodiscard]] int match_hex(substring_t* s, int* result);
[[nodiscard]] int match_u64(substring_t* s, u64* result);
bool match_wildcard(const char* pattern, const char* str);
size_t match_strlcpy(char* dest, const substring_t* src, size_t size);
char* match_strdup(const substring_t* s);

}  // namespace krevo
