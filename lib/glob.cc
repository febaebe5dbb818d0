// Shell-style pattern matching with one remembered '*' for backtracking.
#include <krevo/glob.h>

namespace krevo {

namespace {

// Matches a class at pat (just after '['); sets *end past its ']' and *matched. False
// when the class is malformed (the pattern ends before the ']').
bool match_class(const char* pat, unsigned char c, const char** end, bool* matched) {
  bool inverted = *pat == '!';
  const char* cls = pat + inverted;
  bool match = false;
  unsigned char a = static_cast<unsigned char>(*cls++);
  // The first span may be ']' itself.
  do {
    unsigned char b = a;
    if (a == 0) return false;
    if (cls[0] == '-' && cls[1] != ']') {
      b = static_cast<unsigned char>(cls[1]);
      if (b == 0) return false;
      cls += 2;
    }
    match |= a <= c && c <= b;
  } while ((a = static_cast<unsigned char>(*cls++)) != ']');
  *end = cls;
  *matched = match != inverted;
  return true;
}

}  // namespace

bool glob_match(const char* pat, const char* str) {
  const char* back_pat = nullptr;
  const char* back_str = nullptr;
  for (;;) {
    unsigned char c = static_cast<unsigned char>(*str++);
    unsigned char d = static_cast<unsigned char>(*pat++);
    bool ok;
    if (d == '?') {
      if (c == 0) return false;
      continue;
    }
    if (d == '*') {
      if (*pat == 0) return true;  // the rest of the text at once
      back_pat = pat;
      back_str = --str;
      continue;
    }
    if (d == '[') {
      const char* end;
      bool matched;
      if (match_class(pat, c, &end, &matched)) {
        if (matched) {
          pat = end;
          continue;
        }
        ok = false;
      } else {
        ok = c == d;  // malformed: the '[' is an ordinary character
      }
    } else {
      if (d == '\\') d = static_cast<unsigned char>(*pat++);
      ok = c == d;
    }
    if (ok) {
      if (d == 0) return true;
      continue;
    }
    // Resume after the last '*', one character further into the text.
    if (c == 0 || !back_pat) return false;
    pat = back_pat;
    str = ++back_str;
  }
}

}  // namespace krevo
