// Character classes (ISO 8859-1), from the 256-entry table _ctype.
#pragma once
#include <krevo/types.h>

namespace krevo {

constexpr u8 _U = 0x01, _L = 0x02, _D = 0x04, _C = 0x08, _P = 0x10, _S = 0x20, _X = 0x40, _SP = 0x80;

extern const unsigned char _ctype[256];

inline unsigned char __ismask(int c) { return _ctype[static_cast<unsigned char>(c)]; }
inline bool isalnum(int c) { return __ismask(c) & (_U | _L | _D); }
inline bool isalpha(int c) { return __ismask(c) & (_U | _L); }
inline bool iscntrl(int c) { return __ismask(c) & _C; }
inline bool isdigit(int c) { return static_cast<unsigned>(c - '0') < 10; }
inline bool isgraph(int c) { return __ismask(c) & (_P | _U | _L | _D); }
inline bool islower(int c) { return __ismask(c) & _L; }
inline bool isprint(int c) { return __ismask(c) & (_P | _U | _L | _D | _SP); }
inline bool ispunct(int c) { return __ismask(c) & _P; }
inline bool isspace(int c) { return __ismask(c) & _S; }
inline bool isupper(int c) { return __ismask(c) & _U; }
inline bool isxdigit(int c) { return __ismask(c) & (_D | _X); }
inline bool isascii(int c) { return static_cast<unsigned char>(c) <= 0x7f; }
inline unsigned char tolower(unsigned char c) { return isupper(c) ? c + 32 : c; }

}  // namespace krevo
