// The formatting engine's building blocks, shared with the pointer extensions.
#pragma once
#include <cstdarg>
#include <krevo/types.h>

namespace krevo {

// What format_decode found (values relied upon: U + SIGN = signed form).
enum format_type : u8 {
  FORMAT_TYPE_NONE = 0,       // literal text
  FORMAT_TYPE_WIDTH = 1,      // width comes from the next argument
  FORMAT_TYPE_PRECISION = 2,  // precision comes from the next argument
  FORMAT_TYPE_CHAR = 3,
  FORMAT_TYPE_STR = 4,
  FORMAT_TYPE_PTR = 5,
  FORMAT_TYPE_PERCENT_CHAR = 6,
  FORMAT_TYPE_INVALID = 7,
  FORMAT_TYPE_LONG_LONG = 8,
  FORMAT_TYPE_ULONG = 9,
  FORMAT_TYPE_LONG = 10,
  FORMAT_TYPE_UBYTE = 11,
  FORMAT_TYPE_BYTE = 12,
  FORMAT_TYPE_USHORT = 13,
  FORMAT_TYPE_SHORT = 14,
  FORMAT_TYPE_UINT = 15,
  FORMAT_TYPE_INT = 16,
  FORMAT_TYPE_SIZE_T = 17,
  FORMAT_TYPE_PTRDIFF = 18,
};

// Flag bits (space + zero-pad = '0'; SMALL ORed into 'X' or an upper-case digit gives
// the lower-case one).
constexpr u8 SIGN = 0x01, LEFT = 0x02, PLUS = 0x04, SPACE = 0x08, ZEROPAD = 0x10,
             SMALL = 0x20, SPECIAL = 0x40;

// One conversion, eight bytes, passed by value.
struct printf_spec {
  unsigned int type : 8;
  signed int field_width : 24;  // -1: none
  unsigned int flags : 8;
  unsigned int base : 8;
  signed int precision : 16;    // -1: none
};
static_assert(sizeof(printf_spec) == 8);

constexpr int FIELD_WIDTH_MAX = (1 << 23) - 1;
constexpr int PRECISION_MAX = (1 << 15) - 1;

extern const char hex_asc[];
extern const char hex_asc_upper[];

// Reads the decimal digits at *s (at least one) and moves *s past them.
int skip_atoi(const char** s);

// Output routines: each character is written only below end; the position always
// advances by the full length of the output.
char* number(char* buf, char* end, unsigned long long num, printf_spec spec);
char* string(char* buf, char* end, const char* s, printf_spec spec);
char* widen_string(char* buf, int n, char* end, printf_spec spec);
// %p and its extensions; fmt is the format just after the 'p'.
char* pointer(const char* fmt, char* buf, char* end, void* ptr, printf_spec spec);

}  // namespace krevo
